// The option walk over a list: per-frame options on every frame first, then
// the list options in argument order, scene numbering, +write's fresh start,
// progress cancellation and missing arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/pixel_fixture.h"
#include "quarle/quarle.h"
#include "tests/quarle/command_driver.h"
#include "tests/common/scoped_env.h"

namespace
{
using command_driver::Words;
using fixture::Rgba;
using fixture::Signature;

// Red rises by 15 per column and green by 20 per row, both shifted by shade, while blue is one
// value per frame. The mask wraps sums past 255: with shade 80, column 15 gives 225 + 80 = 305,
// stored as 49.
ImagePtr ShadedFrame(int shade)
{
  std::vector<PixelPacket> pixels;
  for (int y = 0; y < 12; y++)
    for (int x = 0; x < 16; x++)
      pixels.push_back(Rgba((x * 15 + shade) & 0xff, (y * 20 + shade) & 0xff, (shade * 3) & 0xff));
  return fixture::MakeImage(16, 12, pixels);
}

// Three frames of 16 x 12, the later two placed at page offsets 4,3 and 8,6.
ImageListPtr Sequence()
{
  // Starts as the empty list; the first append sets the head through the pointer's address.
  Image *list = nullptr;
  for (int i = 0; i < 3; i++)
  {
    // Released because the list takes over the frame, and the returned ImageListPtr then owns all
    // three.
    Image *frame = ShadedFrame(40 * i).release();
    frame->page = RectangleInfo{0, 0, 4L * i, 3L * i};
    // Every frame starts with scene 0, so the numbers 5, 6 and 7 in the scene test can only come
    // from the option.
    frame->scene = 0;
    AppendImageToList(&list, frame);
  }
  return ImageListPtr(list);
}

// Runs VarnateImages on the list and takes back whatever head it leaves. An operation may replace
// the head, so ownership is given up before the call and resumed afterwards, on failure too; the
// caller's list then holds the result. The words start with the first option, without a program
// name in front.
bool Varnate(ImageListPtr &list, const std::vector<const char *> &words,
             const ImageInfo *image_info = nullptr)
{
  Image *raw = list.release();
  const bool done = VarnateImages(image_info, static_cast<int>(words.size()), words.data(), &raw);
  list.reset(raw);
  return done;
}

// One command line with the shape it must leave. The sizes follow from three 16 x 12 frames:
// -append stacks to 3 * 12 = 36 rows, +append reaches 3 * 16 = 48 columns, -mosaic spans 16 + 8 by
// 12 + 6 = 24 x 18, and -morph 2 puts two frames into each of the two gaps, 3 + 2 * 2 = 7.
struct ListRow
{
  std::vector<const char *> words;
  unsigned long frames, columns, rows;
  const char *signature; // of the first frame
};

// Recorded once from the library's own list operations on Sequence().
const ListRow kListRows[] = {
    {{"-append"}, 1, 16, 36, "96ae90f8bbb8c028c89b8aa4637b8a43b9c0de47a59cec3a935266701fd321c2"},
    {{"+append"}, 1, 48, 12, "4ee395cf47d7ac3264d52e5cdafcc2ad4b819b5d37ec1b39274dd1d166fa85c3"},
    {{"-average"}, 1, 16, 12, "0b601e48c55d28cea1080cfc41f347f7b2e962ba2decbd62ecb81607cf505d47"},
    {{"-coalesce"}, 3, 16, 12, "0902f8d30509e6b275d4930bd2c4e2de102a5115981fdca08f91e5aaa94bf2e0"},
    {{"-deconstruct"},
     3,
     16,
     12,
     "0902f8d30509e6b275d4930bd2c4e2de102a5115981fdca08f91e5aaa94bf2e0"},
    {{"-flatten"}, 1, 16, 12, "178bbddd42a8359456ff436d7ba8608e55c25c165b754602ebe3bb5f2c0f0532"},
    {{"-morph", "2"},
     7,
     16,
     12,
     "0902f8d30509e6b275d4930bd2c4e2de102a5115981fdca08f91e5aaa94bf2e0"},
    {{"-mosaic"}, 1, 24, 18, "73b1b6875ad209d381d6756195ef6ab69490bbef25810a085c5eedbae24b0b86"},
    {{"+map"}, 3, 16, 12, "5f7482be7833ca07c605cf6de1b1815434fa3c9c9db24a7b82136d63a8abaed6"},
    {{"-negate", "-append", "-flop"},
     1,
     16,
     36,
     "c94a5f215a9c456325be393c3a3aed0661c3b81a15506b22567a2fec970e66a9"},
};

TEST(VarnateImages, EveryListOptionGivesItsRecordedList)
{
  for (const ListRow &row : kListRows)
  {
    // Each row needs its own sequence, since the options change the list they run on.
    ImageListPtr list = Sequence();
    const std::string words = Words(row.words);
    EXPECT_TRUE(Varnate(list, row.words)) << words << ": " << list->exception.reason;
    EXPECT_EQ(GetImageListLength(list.get()), row.frames) << words;
    EXPECT_EQ(list->columns, row.columns) << words;
    EXPECT_EQ(list->rows, row.rows) << words;
    const std::string signature = Signature(list.get());
    // The message prints the computed signature in quotes, as the table spells it.
    EXPECT_EQ(signature, row.signature) << words << " -> \"" << signature << "\"";
  }
}

TEST(VarnateImages, NothingToDo)
{
  ImageListPtr list = Sequence();
  Image *first = list.get();
  // The first call meets a null word ahead of -append and must leave the list alone; the second
  // points straight at -append, so only the count of 0 keeps it from running.
  const char *words[] = {nullptr, "-append"};
  Image *raw = list.release();
  EXPECT_TRUE(VarnateImages(nullptr, 2, words, &raw));
  EXPECT_TRUE(VarnateImages(nullptr, 0, words + 1, &raw));
  list.reset(raw);
  // The same head pointer shows that the list was not even rebuilt.
  EXPECT_EQ(list.get(), first);
  EXPECT_EQ(GetImageListLength(list.get()), 3u);
}

TEST(VarnateImages, SceneNumbersFollowTheFrames)
{
  for (const char *option : {"-scene", "+scene"})
  {
    ImageListPtr list = Sequence();
    ASSERT_TRUE(Varnate(list, {option, "5"}));
    for (unsigned long i = 0; i < 3; i++)
      EXPECT_EQ(GetImageFromList(list.get(), static_cast<long>(i))->scene, 5 + i) << option;
  }
}

TEST(VarnateImages, PerFrameOptionsRunBeforeListOptions)
{
  ScratchFolder folder;
  // The slash binds tighter than the plus, so the path is joined first and the prefix then goes in
  // front of the whole.
  const std::string written = "qiff:" + folder / "a.qiff";
  // The negation is done on every frame before anything is written.
  ImageListPtr list = Sequence();
  ASSERT_TRUE(Varnate(list, {"-write", written.c_str(), "-negate"}));
  ImageListPtr expected = Sequence();
  ASSERT_TRUE(Varnate(expected, {"-negate"}));
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->filename, written);
  ScopedException exception;
  ImageListPtr read(ReadImage(info.get(), exception.get()));
  ASSERT_NE(read, nullptr) << exception.reason();
  // Frame 2 is fetched below, so the count has to hold first. Comparing the last frame shows that
  // the negation had reached the end of the list before the write.
  ASSERT_EQ(GetImageListLength(read.get()), 3u);
  EXPECT_EQ(Signature(GetImageFromList(read.get(), 2)),
            Signature(GetImageFromList(expected.get(), 2)));
}

TEST(VarnateImages, PlusWriteStartsAgainFromTheInput)
{
  ScratchFolder folder;
  const std::string written = "qiff:" + folder / "a.qiff";
  ImageListPtr list = Sequence();
  // The file receives the negated frames, then the list goes back to the input, so -append sees
  // frames that were never negated.
  ASSERT_TRUE(Varnate(list, {"-negate", "+write", written.c_str(), "-append"}));
  // -append worked on the unprocessed input.
  ImageListPtr plain = Sequence();
  ASSERT_TRUE(Varnate(plain, {"-append"}));
  EXPECT_EQ(Signature(list.get()), Signature(plain.get()));
  // The file holds the processed frames.
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->filename, written);
  ScopedException exception;
  ImageListPtr read(ReadImage(info.get(), exception.get()));
  ASSERT_NE(read, nullptr) << exception.reason();
  ImageListPtr negated = Sequence();
  ASSERT_TRUE(Varnate(negated, {"-negate"}));
  EXPECT_EQ(Signature(read.get()), Signature(negated.get()));

  // Each +write of a vector starts from the input again.
  const std::string second = "qiff:" + folder / "b.qiff";
  list = Sequence();
  ASSERT_TRUE(
      Varnate(list, {"+write", written.c_str(), "-append", "+write", second.c_str(), "+append"}));
  // 48 columns means +append joined three fresh frames; continuing from the stacked 16 x 36 frame
  // would have given 16.
  EXPECT_EQ(list->columns, 48u);
}

TEST(VarnateImages, FailuresMakeTheResultFalse)
{
  ImageListPtr list = Sequence();
  // A per-frame error, a list operation that fails, a write that fails.
  EXPECT_FALSE(Varnate(list, {"-convolve", "1 2"}));
  // The failed option still leaves all three frames in the caller's list.
  EXPECT_EQ(GetImageListLength(list.get()), 3u);
  // A list of one frame is what makes -average fail here; the frame itself must survive.
  ImageListPtr one(ShadedFrame(0).release());
  EXPECT_FALSE(Varnate(one, {"-average"}));
  EXPECT_EQ(GetImageListLength(one.get()), 1u);
  list = Sequence();
  EXPECT_FALSE(Varnate(list, {"-write", "/nonexistent-folder/x.qiff"}));
  list = Sequence();
  EXPECT_FALSE(Varnate(list, {"-morph", "-1"}));
  EXPECT_EQ(GetImageListLength(list.get()), 3u);
  // -process runs a module when one is linked; none is, and nothing changes.
  list = Sequence();
  EXPECT_TRUE(Varnate(list, {"-process", "analyze=\"a b\""}));
  EXPECT_EQ(GetImageListLength(list.get()), 3u);
}

TEST(VarnateImages, MissingArgumentOfAListOption)
{
  // Walking the library's own option table covers a newly added list option without touching this
  // test.
  for (const detail::VarnateOptionInfo &option : detail::GetVarnateOptions())
  {
    if (!option.list)
      continue;
    for (const bool plus : {false, true})
    {
      // The two signs have separate argument counts, as with -map, which takes a file name, and
      // +map, which takes nothing; a form without arguments cannot lack one.
      if ((plus ? option.plus_arguments : option.minus_arguments) == 0)
        continue;
      const std::string word = std::string(plus ? "+" : "-") + option.name;
      ImageListPtr list = Sequence();
      // The option is the last word, so nothing is left to serve as its argument.
      EXPECT_FALSE(Varnate(list, {"-negate", word.c_str()})) << word;
      EXPECT_EQ(GetImageListLength(list.get()), 3u) << word;
      // The error is recorded in the exception of the list's head image, which is why the list has
      // to be still valid here.
      EXPECT_STREQ(list->exception.reason, "MissingArgument") << word;
    }
  }
}

// Answers 0, meaning stop, only for the per-frame walk and only from offset 1 on. Offset 0
// continues, so two frames get done, and progress reports with other texts, such as those of a
// list operation, are never cancelled.
unsigned int StopAfterFirstFrame(const char *text, std::int64_t offset, std::uint64_t,
                                 ExceptionInfo *)
{
  return std::string(text) == "Varnate/Image" && offset >= 1 ? 0 : 1;
}

TEST(VarnateImages, CancelledProgressKeepsTheFramesDone)
{
  fixture::ScopedProgressMonitor monitor(StopAfterFirstFrame);
  ImageListPtr list = Sequence();
  // The frames not yet processed are freed (the sanitizers check), and the
  // list options run on the frames done.
  EXPECT_TRUE(Varnate(list, {"-negate", "+append"}));
  EXPECT_EQ(GetImageListLength(list.get()), 1u);
  // Two finished frames side by side: 2 * 16 = 32. Cancelling also counts as success, unlike a
  // failing option.
  EXPECT_EQ(list->columns, 32u);
}

TEST(VarnateImages, MapGivesEveryFrameTheReferenceColours)
{
  ScratchFolder folder;
  ImagePtr reference = fixture::MakeImage(2, 1, {Rgba(200, 30, 30), Rgba(20, 20, 120)});
  const std::string name = "qiff:" + folder / "two.qiff";
  // WriteImage is given no path of its own, so the target name must be set on the image first.
  CopyFixedText(reference->filename, name);
  ImageInfoPtr info(CloneImageInfo(nullptr));
  ASSERT_TRUE(WriteImage(info.get(), reference.get()));
  ImageListPtr list = Sequence();
  ASSERT_TRUE(Varnate(list, {"+dither", "-map", name.c_str()}));
  // The bound is at most 2 because a frame may use just one of the reference colours; the loop
  // visits each frame, since mapping only the head would leave the others with many colours.
  for (Image *frame = list.get(); frame != nullptr; frame = frame->next)
    EXPECT_LE(GetNumberColors(frame, nullptr, &frame->exception), 2u);
}
} // namespace
