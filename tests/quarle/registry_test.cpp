// Tests of the in-memory image registry.
#include "quarle/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quarle/handles.h"
#include "quarle/quarle.h"

namespace
{
// Builds a one-row image that the caller owns and must destroy. The column count doubles as a
// marker, so a test can tell which image, or which version of it, came back.
Image *NamedImage(const char *name, unsigned long columns)
{
  Image *image = AllocateImage(nullptr);
  std::snprintf(image->filename, MaxTextSize, "%s", name);
  image->columns = columns;
  image->rows = 1;
  return image;
}

// The ids are compared with the first one handed out, not with zero, because the registry is
// shared by the whole process and other tests may have used ids already. If first is 4, the next
// ones are 5, 6 and 7.
TEST(RegistryTest, IdsGrowAndAreNeverReused)
{
  ScopedException exception;
  const long first = SetQuarleRegistry(static_cast<RegistryType>(3), "abc", 3, &exception.record);
  const long second = SetQuarleRegistry(static_cast<RegistryType>(3), "def", 3, &exception.record);
  ASSERT_GE(first, 0);
  EXPECT_EQ(second, first + 1);
  EXPECT_TRUE(DeleteQuarleRegistry(first));
  // The second deletion finds nothing, and the freed id is not handed out again below.
  EXPECT_FALSE(DeleteQuarleRegistry(first));
  EXPECT_EQ(SetQuarleRegistry(static_cast<RegistryType>(3), "ghi", 3, &exception.record),
            first + 2);
  DestroyQuarleRegistry();
  // The teardown drops the records but not the counter, and the registry takes new records without
  // any set-up call.
  EXPECT_EQ(SetQuarleRegistry(static_cast<RegistryType>(3), "jkl", 3, &exception.record),
            first + 3);
  DestroyQuarleRegistry();
}

TEST(RegistryTest, RawBytesComeBackAsACopy)
{
  ScopedException exception;
  // Nine digits and the closing zero make up the ten bytes stored, which is why the copy can be
  // compared as a string.
  char bytes[10] = "012345678";
  const long id = SetQuarleRegistry(static_cast<RegistryType>(3), bytes, 10, &exception.record);
  // Changed after storing: a registry that kept the pointer would give back an X first.
  bytes[0] = 'X';
  RegistryType type;
  std::size_t length;
  char *copy = static_cast<char *>(GetQuarleRegistry(id, &type, &length, &exception.record));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(type, 3);
  EXPECT_EQ(length, 10u);
  EXPECT_STREQ(copy, "012345678");
  ReleaseMemory(&copy);
  DeleteQuarleRegistry(id);
}

TEST(RegistryTest, UnknownIdsAndNames)
{
  ScopedException exception;
  // Both outputs start with values a failed lookup must overwrite, so the checks below cannot pass
  // by chance.
  RegistryType type = ImageRegistryType;
  std::size_t length = 7;
  EXPECT_EQ(GetQuarleRegistry(123456789, &type, &length, &exception.record), nullptr);
  EXPECT_EQ(type, UndefinedRegistryType);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(exception.record.severity, RegistryError);
  EXPECT_EQ(exception.reason(), "UnableToLocateRegistryID");
  EXPECT_EQ(exception.description(), "id=123456789");

  ScopedException missing;
  long id = 5;
  EXPECT_EQ(GetImageFromQuarleRegistry("nowhere.png", &id, &missing.record), nullptr);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(missing.reason(), "UnableToLocateImage");
  EXPECT_EQ(missing.description(), "nowhere.png");
}

TEST(RegistryTest, ImagesAreStoredAsCopies)
{
  ScopedException exception;
  Image *image = NamedImage("Parked.PNG", 7);
  AppendImageToList(&image, NamedImage("second", 8));
  // The registry is given the head, so that both images are stored whichever one the append left
  // in the variable.
  image = GetFirstImageInList(image);
  const long id = SetQuarleRegistry(ImageRegistryType, image, sizeof(Image), &exception.record);
  ASSERT_GE(id, 0);
  // The edits to columns and file name come after storing and must not reach the stored list.
  image->columns = 99;
  std::snprintf(image->filename, MaxTextSize, "changed");

  RegistryType type;
  std::size_t length;
  ImageListPtr copy(static_cast<Image *>(GetQuarleRegistry(id, &type, &length, &exception.record)));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(type, ImageRegistryType);
  EXPECT_EQ(length, sizeof(Image));
  EXPECT_EQ(copy->columns, 7u);
  ASSERT_NE(copy->next, nullptr);
  EXPECT_EQ(copy->next->columns, 8u);
  copy.reset();

  long found = -1;
  // The name differs in case from the stored Parked.PNG, and the caller's image is called
  // "changed" by now, so a match has to ignore case and look at the stored copy.
  ImageListPtr by_name(GetImageFromQuarleRegistry("parked.png", &found, &exception.record));
  ASSERT_NE(by_name, nullptr);
  EXPECT_EQ(found, id);
  by_name.reset();
  DestroyImageList(image);
  EXPECT_TRUE(DeleteQuarleRegistry(id));
}

TEST(RegistryTest, ImageInfosAreStoredAsCopies)
{
  ScopedException exception;
  ImageInfo *info = CloneImageInfo(nullptr);
  std::snprintf(info->filename, MaxTextSize, "options");
  const long id =
      SetQuarleRegistry(ImageInfoRegistryType, info, sizeof(ImageInfo), &exception.record);
  // The original is gone before the lookup, so the file name read below can only come from the
  // registry's own copy.
  DestroyImageInfo(info);
  RegistryType type;
  std::size_t length;
  auto *copy = static_cast<ImageInfo *>(GetQuarleRegistry(id, &type, &length, &exception.record));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(type, ImageInfoRegistryType);
  EXPECT_STREQ(copy->filename, "options");
  DestroyImageInfo(copy);
  DeleteQuarleRegistry(id);
}

TEST(RegistryTest, RecordsAreChecked)
{
  ImagePtr image(NamedImage("x", 1));
  ImageInfo *info = CloneImageInfo(nullptr);
  struct Case
  {
    RegistryType type;
    const void *data;
    std::size_t length;
    const char *description;
  } cases[] = {
      {ImageRegistryType, image.get(), sizeof(Image) - 1, "StructureSizeMismatch"},
      {ImageInfoRegistryType, info, sizeof(ImageInfo) + 1, "StructureSizeMismatch"},
      {ImageRegistryType, nullptr, sizeof(Image), "ImageExpected"},
      {ImageInfoRegistryType, nullptr, sizeof(ImageInfo), "ImageInfoExpected"},
  };
  // A block of the right size whose signature word is wrong.
  std::vector<unsigned char> zeros(sizeof(Image) + sizeof(ImageInfo), 0);
  // The last two rows hold null until here because the zero block is declared after the table. It
  // is as large as both structures together, so reading either one stays inside it.
  cases[2].data = zeros.data();
  cases[3].data = zeros.data();
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.description);
    // A new record for each row keeps an earlier row's error from satisfying the checks of a later
    // one.
    ScopedException exception;
    EXPECT_EQ(SetQuarleRegistry(c.type, c.data, c.length, &exception.record), -1);
    EXPECT_EQ(exception.record.severity, RegistryError);
    EXPECT_EQ(exception.reason(), "UnableToSetRegistry");
    EXPECT_EQ(exception.description(), c.description);
  }
  DestroyImageInfo(info);
}
} // namespace
