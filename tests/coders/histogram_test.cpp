// HISTOGRAM writer: the bars of a pure-red image and an all-zero histogram.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/common/coder_fixtures.h"
#include "tests/common/long_names.h"
#include "tests/common/scoped_env.h"

namespace
{
ImageListPtr ReadBack(const std::string &path)
{
  ScopedException exception;
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->filename, path);
  return ImageListPtr(ReadImage(info.get(), exception.get()));
}

TEST(HistogramWriter, PureRedBars)
{
  ScratchFolder folder;
  ImageListPtr image(AllocateImage(nullptr));
  image->columns = 300;
  image->rows = 10;
  image->background_color = PixelPacket{0, 0, 255, 0};
  ASSERT_TRUE(SetImage(image.get(), FullyOpaque));
  ImageInfoPtr info(CloneImageInfo(nullptr));
  const std::string target = "histogram:" + (folder / "h.qiff");
  CopyFixedText(info->filename, target);
  CopyFixedText(image->filename, target);
  ASSERT_TRUE(WriteImage(info.get(), image.get())) << image->exception.reason;
  ImageListPtr histogram = ReadBack(folder / "h.qiff");
  ASSERT_NE(histogram, nullptr);
  // 256x200 fitted to 300x10 keeps the aspect: 256 wide.
  ASSERT_EQ(histogram->columns, 256U);
  const unsigned long rows = histogram->rows;
  ScopedException exception;
  auto at = [&](long x, long y) { return AcquireOnePixel(histogram.get(), x, y, exception.get()); };
  for (long y : {0L, static_cast<long>(rows) - 1})
  {
    EXPECT_EQ(at(0, y).green, 255);
    EXPECT_EQ(at(0, y).blue, 255);
    EXPECT_EQ(at(0, y).red, 0);
    EXPECT_EQ(at(255, y).red, 255);
    EXPECT_EQ(at(255, y).green, 0);
    EXPECT_EQ(at(100, y).red + at(100, y).green + at(100, y).blue, 0);
  }
  const ImageAttribute *comment = GetImageAttribute(histogram.get(), "comment");
  ASSERT_NE(comment, nullptr);
  EXPECT_NE(std::string(comment->value).find("255,  0,  0"), std::string::npos) << comment->value;
}

// Counts only beyond the picture's width: no bars, and no division by zero.
TEST(HistogramWriter, NarrowHistogramOfBrightImage)
{
  ScratchFolder folder;
  ImageListPtr image(AllocateImage(nullptr));
  image->columns = image->rows = 4;
  image->background_color = PixelPacket{250, 250, 250, 0};
  ASSERT_TRUE(SetImage(image.get(), FullyOpaque));
  ImageInfoPtr info(CloneImageInfo(nullptr));
  (void)CloneString(&info->density, "16x16!");
  const std::string target = "histogram:" + (folder / "h.qiff");
  CopyFixedText(info->filename, target);
  CopyFixedText(image->filename, target);
  ASSERT_TRUE(WriteImage(info.get(), image.get()));
  ImageListPtr histogram = ReadBack(folder / "h.qiff");
  ASSERT_NE(histogram, nullptr);
  EXPECT_EQ(histogram->columns, 16U);
  ScopedException exception;
  EXPECT_EQ(AcquireOnePixel(histogram.get(), 3, 15, exception.get()).red, 0);
}
// The writers that write their picture as "qiff:NAME" (HISTOGRAM, MATTE,
// VID, PREVIEW) write it under the whole name: one of 1100 characters is
// written there (before, cut to 1024 characters, which replaced the file of
// the cut name and made none under the name), and one the prefix takes past
// the 2052 characters of the fields is refused with FileNameTooLong.
TEST(QiffWriters, LongNamesAreWrittenWholeOrRefusedNeverCut)
{
  const std::string kept = "kept";
  for (const char *tag : {"HISTOGRAM", "MATTE", "VID", "PREVIEW"})
    for (const std::size_t length : {std::size_t{1100}, MaxTextSize - 1})
    {
      SCOPED_TRACE(std::string(tag) + ", " + std::to_string(length) + " characters");
      long_names::LongNameFolder names(1024, "/victim");
      const std::string name = names.Longer(length);
      std::ofstream(names.victim(), std::ios::binary) << kept;
      ImageListPtr image = coder_fixtures::MakeImage(
          6, 4,
          [](unsigned long x, unsigned long y) {
            return coder_fixtures::Rgb(static_cast<int>(x * 40), 9, static_cast<int>(y * 50), 7);
          });
      image->matte = 1;
      ImageInfoPtr info(CloneImageInfo(nullptr));
      CopyFixedText(info->format, tag);
      info->affirm = 1;
      ASSERT_TRUE(CopyFileName(info->filename, name, nullptr));
      ASSERT_TRUE(CopyFileName(image->filename, name, nullptr));
      CopyFixedText(image->format, tag);
      const bool written = WriteImage(info.get(), image.get());
      EXPECT_EQ(coder_fixtures::ReadBytes(names.victim()).text(), kept);
      if (length < MaxTextSize - 1)
      {
        EXPECT_TRUE(written) << image->exception.reason;
        ImageListPtr back = ReadBack(name);
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(back->format, "QIFF");
      }
      else
      {
        EXPECT_FALSE(written);
        EXPECT_STREQ(image->exception.reason, "FileNameTooLong");
        EXPECT_FALSE(long_names::LongNameFolder::Exists(name));
      }
    }
}
} // namespace
