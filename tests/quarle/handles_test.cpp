// Tests of the shared owners and of the bounded copy into fixed text fields.
#include "quarle/handles.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "quarle/quarle.h"

namespace
{
// Checks the bounded text copy and the owners that free exceptions, temporary files and images at
// the end of their scope. The outcome is read from outside the owners: string lengths, files on
// disk and the FileResource count. That count is shared by the process, so it is compared with its
// value at the start and must return to it. Frames join an image list through a raw head pointer,
// taken out of the owner and put back afterwards.
TEST(CopyFixedText, CutsAt2052CharactersAndMayCopyWithinTheField)
{
  char field[MaxTextSize];
  struct Case
  {
    std::size_t length, kept;
  } cases[] = {{0, 0},
               {5, 5},
               {MaxTextSize - 1, MaxTextSize - 1},
               {MaxTextSize, MaxTextSize - 1},
               {3 * MaxTextSize, MaxTextSize - 1}};
  for (const Case &c : cases)
  {
    const std::string text(c.length, 'a');
    CopyFixedText(field, text);
    EXPECT_EQ(std::strlen(field), c.kept) << c.length;
  }
  CopyFixedText(field, "frame.png");
  // The source lies inside the destination: skipping the six characters of "frame." leaves "png",
  // which must survive being moved to the front of its own buffer.
  CopyFixedText(field, field + 6);
  EXPECT_STREQ(field, "png");
}

TEST(ScopedException, RecordsAndFreesItsReason)
{
  ScopedException exception;
  EXPECT_EQ(exception.reason(), "");
  ThrowException(exception.get(), CorruptImageError, "ImproperImageHeader", "a.sgi");
  EXPECT_EQ(exception.record.severity, CorruptImageError);
  EXPECT_EQ(exception.reason(), "ImproperImageHeader");
  EXPECT_EQ(exception.description(), "a.sgi");
}

TEST(TemporaryFile, IsRelinquishedOnEveryWayOut)
{
  const SignedSize before = GetQuarleResource(FileResource);
  std::string path;
  {
    TemporaryFile file;
    EXPECT_TRUE(file.empty());
    const int descriptor = file.Create();
    ASSERT_NE(descriptor, -1);
    // Closing the descriptor does not end ownership: the file stays on disk and stays counted
    // until the owner goes.
    close(descriptor);
    path = file.path();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(GetQuarleResource(FileResource), before + 1);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(GetQuarleResource(FileResource), before);

  // Adopting a second file lets the first go; adopting the same one again
  // keeps it.
  char first[MaxTextSize], second[MaxTextSize];
  // Only the names are needed; the files remain after their descriptors are closed.
  close(AcquireTemporaryFileDescriptor(first));
  close(AcquireTemporaryFileDescriptor(second));
  {
    TemporaryFile held;
    held.Adopt(first);
    // If adopting simply dropped the held file first, this call would delete the file it is about
    // to keep.
    held.Adopt(first);
    EXPECT_TRUE(std::filesystem::exists(first));
    held.Adopt(second);
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_STREQ(held.path(), second);
  }
  EXPECT_FALSE(std::filesystem::exists(second));

  // A released file stays until it is relinquished by name.
  {
    TemporaryFile kept;
    close(kept.Create());
    path = kept.path();
    // After this the destructor no longer deletes the file, so the name must be saved beforehand.
    kept.Release();
    EXPECT_TRUE(kept.empty());
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  RelinquishTemporaryFile(path.c_str());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(GetQuarleResource(FileResource), before);
}

TEST(ImageListPtr, DestroysEveryFrame)
{
  ImageListPtr list(NewImageList());
  for (int i = 0; i < 3; i++)
  {
    Image *frame = AllocateImage(nullptr);
    // Appending takes the address of the head and may change it, so the owner lets go first and
    // takes the resulting head back.
    Image *head = list.release();
    AppendImageToList(&head, frame);
    list.reset(head);
  }
  EXPECT_EQ(GetImageListLength(list.get()), 3u);
  ImageInfoPtr info(CloneImageInfo(nullptr));
  ImagePtr single(AllocateImage(info.get()));
  EXPECT_NE(single, nullptr);
}
} // namespace
