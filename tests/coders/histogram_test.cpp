// HISTOGRAM writer: the bars of a pure-red image and an all-zero histogram.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/coder_fixtures.h"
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
} // namespace
