// Image lists: every query and change on small named lists.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "quarle/handles.h"
#include "quarle/quarle.h"

namespace
{
// Tests image lists by giving each frame a one-letter file name, so that a whole list reads as a
// word. Letters builds a list from such a word and Names turns it back, checking the links on the
// way. The table test hands each change the address of the caller's current frame, because a
// change may move that pointer or clear it. Queries, cloning and blob sharing have tests of their
// own.
Image *Named(const char *name)
{
  Image *image = AllocateImage(nullptr);
  std::strcpy(image->filename, name);
  return image;
}

// A list of one frame per letter.
Image *Letters(const char *letters)
{
  Image *list = NewImageList();
  for (const char *p = letters; *p != '\0'; p++)
  {
    const char name[2] = {*p, '\0'};
    // Appending to a null list makes the new frame current, and later appends leave it so. Letters
    // therefore returns the first frame, or null for an empty word.
    AppendImageToList(&list, Named(name));
  }
  return list;
}

// The names from the first frame on, checking the links both ways.
std::string Names(const Image *image)
{
  std::string names;
  const Image *previous = nullptr;
  for (const Image *p = GetFirstImageInList(image); p != nullptr; p = p->next)
  {
    EXPECT_EQ(p->previous, previous);
    names += p->filename;
    previous = p;
  }
  return names;
}

// One row of the table. The name also becomes part of the test's name, so it must be unique and
// hold only characters that GoogleTest accepts there.
struct ListCase
{
  const char *name;
  const char *start; // frames of the list
  long current;      // index of the caller's current frame
  std::function<void(Image **)> change;
  const char *result; // frames afterwards
  const char *now;    // the caller's current frame afterwards ("" for null)
};

class ListChange : public ::testing::TestWithParam<ListCase>
{
};

TEST_P(ListChange, Table)
{
  const ListCase &c = GetParam();
  Image *list = Letters(c.start);
  Image *current = GetImageFromList(list, c.current);
  c.change(&current);
  EXPECT_EQ(Names(current), c.result);
  EXPECT_STREQ(current != nullptr ? current->filename : "", c.now);
  // The change may have freed or detached the frame that list points to, so only current may be
  // used from here on. The list is freed whole from whichever frame that is.
  DestroyImageList(current);
}

// Deleting the current frame moves the caller to the next one, or to the previous one at the end.
// Splicing replaces up to the given number of frames after the current one: from A in ABC, a count
// of 5 removes just B and C. At the last frame nothing follows, so inserting and splicing both
// append.
INSTANTIATE_TEST_SUITE_P(
    Lists, ListChange,
    ::testing::Values(
        ListCase{"AppendKeepsCurrent", "AB", 0,
                 [](Image **l) { AppendImageToList(l, Letters("XY")); }, "ABXY", "A"},
        ListCase{"AppendToEmpty", "", 0, [](Image **l) { AppendImageToList(l, Named("X")); }, "X",
                 "X"},
        ListCase{"AppendNothing", "A", 0, [](Image **l) { AppendImageToList(l, nullptr); }, "A",
                 "A"},
        ListCase{"Prepend", "AB", 1, [](Image **l) { PrependImageToList(l, Named("X")); }, "XAB",
                 "B"},
        ListCase{"InsertInMiddle", "ABC", 0, [](Image **l) { InsertImageInList(l, Named("X")); },
                 "AXBC", "A"},
        ListCase{"InsertAtLastAppends", "ABC", 2,
                 [](Image **l) { InsertImageInList(l, Named("X")); }, "ABCX", "C"},
        ListCase{"DeleteMiddle", "ABC", 1, [](Image **l) { DeleteImageFromList(l); }, "AC", "C"},
        ListCase{"DeleteLast", "ABC", 2, [](Image **l) { DeleteImageFromList(l); }, "AB", "B"},
        ListCase{"DeleteSingle", "A", 0, [](Image **l) { DeleteImageFromList(l); }, "", ""},
        ListCase{"Replace", "ABC", 1, [](Image **l) { ReplaceImageInList(l, Named("X")); }, "AXC",
                 "X"},
        ListCase{"Reverse", "ABC", 0, [](Image **l) { ReverseImageList(l); }, "CBA", "C"},
        ListCase{"SpliceReplacesOne", "ABC", 0,
                 [](Image **l) { SpliceImageIntoList(l, 1, Named("X")); }, "AXC", "A"},
        ListCase{"SpliceMoreThanThereIs", "ABC", 0,
                 [](Image **l) { SpliceImageIntoList(l, 5, Letters("XY")); }, "AXY", "A"},
        ListCase{"SpliceAtLastAppends", "ABC", 2,
                 [](Image **l) { SpliceImageIntoList(l, 1, Named("X")); }, "ABCX", "C"},
        ListCase{"RemoveFirstAtCurrent", "ABC", 0,
                 [](Image **l)
                 {
                   // The removed frame belongs to the caller and must come out unlinked, or
                   // freeing it would leave its neighbour's links in doubt.
                   ImagePtr first(RemoveFirstImageFromList(l));
                   EXPECT_STREQ(first->filename, "A");
                   EXPECT_EQ(first->next, nullptr);
                 },
                 "BC", "B"},
        ListCase{"RemoveLastElsewhere", "ABC", 0,
                 [](Image **l)
                 {
                   ImagePtr last(RemoveLastImageFromList(l));
                   EXPECT_STREQ(last->filename, "C");
                   EXPECT_EQ(last->previous, nullptr);
                 },
                 "AB", "A"},
        ListCase{"RemoveSingle", "A", 0,
                 [](Image **l) { DestroyImage(RemoveFirstImageFromList(l)); }, "", ""},
        ListCase{"Split", "ABC", 0,
                 [](Image **l)
                 {
                   // The cut falls after the given frame: index 1 is B, so C alone moves to the
                   // new list, which the caller owns.
                   ImageListPtr rest(SplitImageList(GetImageFromList(*l, 1)));
                   EXPECT_EQ(Names(rest.get()), "C");
                   EXPECT_EQ(SplitImageList(rest.get()), nullptr);
                 },
                 "AB", "A"}),
    [](const ::testing::TestParamInfo<ListCase> &info) { return std::string(info.param.name); });

TEST(ImageList, Queries)
{
  Image *list = Letters("ABC");
  Image *last = GetLastImageInList(list);
  EXPECT_EQ(GetImageListLength(last), 3u);
  EXPECT_EQ(GetImageListLength(list->next), 3u);
  EXPECT_EQ(GetImageIndexInList(last), 2);
  EXPECT_EQ(GetFirstImageInList(last), list);
  EXPECT_EQ(GetImageFromList(last, 0), list);
  EXPECT_EQ(GetImageFromList(list, 2), last);
  EXPECT_EQ(GetImageFromList(list, 3), nullptr);
  EXPECT_EQ(GetImageFromList(list, -1), nullptr);
  EXPECT_EQ(GetNextImageInList(last), nullptr);
  EXPECT_EQ(GetPreviousImageInList(last), list->next);
  EXPECT_EQ(NewImageList(), nullptr);
  EXPECT_EQ(GetImageListLength(nullptr), 0u);
  EXPECT_EQ(GetImageIndexInList(nullptr), -1);
  EXPECT_EQ(GetFirstImageInList(nullptr), nullptr);
  EXPECT_EQ(GetLastImageInList(nullptr), nullptr);

  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // Starting from the second frame still gives the whole list in order. The array holds the frames
  // themselves, not copies, so releasing it leaves the list intact.
  Image **array = ImageListToArray(list->next, &exception);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array[0], list);
  EXPECT_EQ(array[2], last);
  ReleaseMemory(&array);
  // An empty list gives null without counting as an error, so the severity stays untouched.
  EXPECT_EQ(ImageListToArray(nullptr, &exception), nullptr);
  EXPECT_EQ(exception.severity, UndefinedException);
  DestroyExceptionInfo(&exception);
  DestroyImageList(list->next);
}

TEST(ImageList, CloneListFromAnyFrame)
{
  ImageListPtr list(Letters("ABC"));
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  ImageListPtr clones(CloneImageList(list->next, &exception));
  EXPECT_EQ(Names(clones.get()), "ABC");
  for (Image *p = clones.get(), *q = list.get(); p != nullptr; p = p->next, q = q->next)
  {
    EXPECT_NE(p, q);
    // A clone shares the pixel cache with its source but gets a blob of its own.
    EXPECT_EQ(p->cache, q->cache);
    EXPECT_NE(p->blob, q->blob);
  }
  DestroyExceptionInfo(&exception);
}

TEST(ImageList, SyncNextSharesTheBlob)
{
  ImageListPtr list(Letters("AB"));
  EXPECT_NE(list->blob, list->next->blob);
  EXPECT_EQ(SyncNextImageInList(list.get()), list->next);
  EXPECT_EQ(list->next->blob, list->blob);
  // Two frames now hold the one blob, so the count must be 2 for it to outlive the first release.
  EXPECT_EQ(list->blob->reference_count, 2);
  EXPECT_EQ(SyncNextImageInList(list->next), nullptr);
}
} // namespace
