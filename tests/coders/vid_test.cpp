// VID: a directory of thumbnails read from file patterns and "@" lists, and
// written from a list.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/common/coder_fixtures.h"
#include "tests/common/long_names.h"
#include "tests/common/scoped_env.h"

namespace
{
void WriteImages(const ScratchFolder &folder, int count)
{
  for (int i = 0; i < count; i++)
  {
    ImageListPtr image = coder_fixtures::MakeImage(
        40, 30, [i](unsigned long, unsigned long) { return coder_fixtures::Rgb(i * 60, 10, 10); });
    ASSERT_TRUE(coder_fixtures::EncodeToFile("PPM", image.get(),
                                             folder / ("img" + std::to_string(i) + ".ppm")));
  }
}

ImageListPtr Read(const std::string &name, ScopedException &exception)
{
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->filename, name);
  return ImageListPtr(ReadImage(info.get(), exception.get()));
}

TEST(VIDReader, PatternGivesAMontageOfThumbnails)
{
  ScratchFolder folder;
  WriteImages(folder, 3);
  ScopedException exception;
  ImageListPtr montage = Read("vid:" + (folder / "img*.ppm"), exception);
  ASSERT_NE(montage, nullptr) << exception.reason();
  ASSERT_NE(montage->directory, nullptr);
  const std::string directory = montage->directory;
  for (int i = 0; i < 3; i++)
    EXPECT_NE(directory.find("img" + std::to_string(i) + ".ppm\n"), std::string::npos);
  // Two by two tiles of at most 120x120 plus spacing.
  EXPECT_GE(montage->columns, 2U * 120);
}

TEST(VIDReader, ListNamesNeverRunCommands)
{
  ScratchFolder folder;
  WriteImages(folder, 1);
  const std::string inner = folder.Write("inner.txt", folder / "img0.ppm");
  // Commands behind format prefixes as well, and a list that names a list.
  const std::string list =
      folder.Write("list.txt", (folder / "img0.ppm") + "\n|touch " + (folder / "ran1") +
                                   "\npng:|touch " + (folder / "ran2") + "\nppm:gif:|touch " +
                                   (folder / "ran3") + "\n@" + inner + "\nppm:@" + inner + "\n");
  ScopedException exception;
  ImageListPtr montage = Read("vid:@" + list, exception);
  ASSERT_NE(montage, nullptr) << exception.reason();
  for (const char *marker : {"ran1", "ran2", "ran3"})
    EXPECT_FALSE(std::filesystem::exists(folder / marker)) << marker;
  EXPECT_EQ(std::string(montage->directory), (folder / "img0.ppm") + "\n");
}

TEST(VIDReader, NothingReadableFails)
{
  ScratchFolder folder;
  ScopedException exception;
  EXPECT_EQ(Read("vid:" + (folder / "none.ppm"), exception), nullptr);
  EXPECT_EQ(exception.reason(), "UnableToReadVIDImage");
}

// A pattern as long as the name fields hold is read (before, one of more
// than 1025 characters failed with "MemoryAllocationFailed"), and a folder
// whose entries' names are too long for the fields fails with the limit's
// reason, its names never cut.
TEST(VIDReader, LongPatternsAndFoldersOverTheLimit)
{
  {
    long_names::LongNameFolder names(1100, "/img0.ppm");
    ImageListPtr image = coder_fixtures::MakeImage(
        40, 30, [](unsigned long, unsigned long) { return coder_fixtures::Rgb(60, 10, 10); });
    ASSERT_TRUE(coder_fixtures::EncodeToFile("PPM", image.get(), names.victim()));
    ScopedException exception;
    ImageListPtr montage = Read("vid:" + names.victim(), exception);
    ASSERT_NE(montage, nullptr) << exception.reason();
    EXPECT_NE(montage->directory, nullptr);
  }
  {
    // "vid:" and the pattern fill the field; the entry's name does not fit.
    long_names::LongNameFolder names(MaxTextSize - 5, "/*.ppm");
    const std::string entry = names.folder() + "/a-picture-whose-name-is-long.ppm";
    ASSERT_GT(entry.size(), MaxTextSize - 1);
    std::ofstream(entry, std::ios::binary) << "P6\n2 1\n255\n" << std::string(6, '\x40');
    ScopedException exception;
    EXPECT_EQ(Read("vid:" + names.victim(), exception), nullptr);
    EXPECT_EQ(exception.reason(), "FileNameTooLong");
  }
}

TEST(VIDWriter, WritesTheMontageAsQiff)
{
  ScratchFolder folder;
  ImageListPtr list = coder_fixtures::MakeList(20, 10, 3, coder_fixtures::Kind::Direct);
  ImageInfoPtr info(CloneImageInfo(nullptr));
  const std::string target = "vid:" + (folder / "dir.qiff");
  CopyFixedText(info->filename, target);
  for (Image *p = list.get(); p != nullptr; p = p->next)
    CopyFixedText(p->filename, target);
  ASSERT_TRUE(WriteImage(info.get(), list.get())) << list->exception.reason;
  ScopedException exception;
  ImageListPtr back = Read(folder / "dir.qiff", exception);
  ASSERT_NE(back, nullptr) << exception.reason();
  EXPECT_NE(back->montage, nullptr);
  // The caller's images keep their attributes.
  EXPECT_EQ(GetImageAttribute(list.get(), "label"), nullptr);
}
} // namespace
