// TTF: a font file read as its sample sheet.
#include <gtest/gtest.h>

#include "tests/common/coder_fixtures.h"
#include "tests/common/scoped_env.h"
#include "tests/coders/text_coder_fixture.h"

namespace
{
using text_fixture::InkBox;

TEST(TTF, AFontFileGivesItsSampleSheet)
{
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->filename, text_fixture::kFontFile);
  ScopedException exception;
  ImageListPtr image(ReadImage(info.get(), exception.get()));
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_STREQ(image->format, "TTF");
  EXPECT_EQ(image->columns, 800u);
  EXPECT_EQ(image->rows, 480u);
  // The size rows: the 12 point sentence on the baseline 124, the 72 point
  // one on 454, each from x 50 and its size number from x 10.
  const auto small = InkBox(image.get(), 110, 126);
  ASSERT_GE(small.x1, 0);
  EXPECT_LE(small.x1, 14);
  EXPECT_GT(small.x2, 300);
  const auto large = InkBox(image.get(), 390, 460);
  ASSERT_GE(large.x1, 0);
  EXPECT_GE(large.y1, 385);
  EXPECT_GE(large.x2, 700); // the 72 point sentence runs to the edge
  // The sample text starts at the top.
  const auto sample = InkBox(image.get(), 0, 70);
  EXPECT_NEAR(sample.x1, 10, 3);
  EXPECT_LE(sample.y1, 8);
}

// A font handed over in memory goes to a temporary file for the font
// renderer: the sheet is the one the file gives, and the copy is gone after.
TEST(TTF, AFontInMemoryDrawsTheSheetOfItsFile)
{
  struct Case
  {
    const char *file;
    const char *prefix; // "" when the bytes' magic names the format
  } cases[] = {{text_fixture::kFontFile, ""},
               {"/usr/share/fonts/X11/Type1/StandardSymbolsPS.pfb", "PFB:"}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.file);
    const std::string bytes = coder_fixtures::ReadBytes(c.file).text();
    ASSERT_FALSE(bytes.empty());
    ImageInfoPtr file_info(CloneImageInfo(nullptr));
    CopyFixedText(file_info->filename, std::string(c.prefix) + c.file);
    ScopedException exception;
    ImageListPtr from_file(ReadImage(file_info.get(), exception.get()));
    ASSERT_NE(from_file, nullptr) << exception.reason();
    EXPECT_GE(InkBox(from_file.get()).x1, 0);

    ScratchFolder folder;
    ScopedEnv temporary("TMPDIR", folder.path().c_str());
    ImageInfoPtr info(CloneImageInfo(nullptr));
    CopyFixedText(info->filename, c.prefix);
    ImageListPtr from_memory(BlobToImage(info.get(), bytes.data(), bytes.size(), exception.get()));
    ASSERT_NE(from_memory, nullptr) << exception.reason();
    EXPECT_EQ(exception.reason(), "");
    EXPECT_EQ(coder_fixtures::PixelDigest(from_memory.get()),
              coder_fixtures::PixelDigest(from_file.get()));
    ImageListPtr pinged(PingBlob(info.get(), bytes.data(), bytes.size(), exception.get()));
    ASSERT_NE(pinged, nullptr) << exception.reason();
    EXPECT_EQ(pinged->columns, 800u);
    EXPECT_EQ(pinged->rows, 480u);
    EXPECT_TRUE(folder.List().empty());
  }
  // A broken font fails from memory as it does from a file, copy removed.
  ScratchFolder folder;
  ScopedEnv temporary("TMPDIR", folder.path().c_str());
  const std::string broken("\0\1\0\0\0broken", 11);
  ImageInfoPtr info(CloneImageInfo(nullptr));
  for (auto read : {BlobToImage, PingBlob})
  {
    ScopedException exception;
    ImageListPtr none(read(info.get(), broken.data(), broken.size(), exception.get()));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(exception.reason(), "UnableToReadFont");
  }
  EXPECT_TRUE(folder.List().empty());
}

TEST(TTF, MagicTests)
{
  ScopedException exception;
  const QuarleInfo *ttf = GetQuarleInfo("TTF", exception.get());
  const QuarleInfo *pfa = GetQuarleInfo("PFA", exception.get());
  ASSERT_NE(ttf, nullptr);
  ASSERT_NE(pfa, nullptr);
  EXPECT_TRUE(ttf->magic(reinterpret_cast<const unsigned char *>("\0\1\0\0\0"), 5));
  EXPECT_FALSE(ttf->magic(reinterpret_cast<const unsigned char *>("\0\1\0\0"), 4));
  EXPECT_TRUE(pfa->magic(reinterpret_cast<const unsigned char *>("%!PS-AdobeFont-1.0: X"), 21));
  EXPECT_FALSE(pfa->magic(reinterpret_cast<const unsigned char *>("%!PS-Adobe-3.0"), 14));
}
} // namespace
