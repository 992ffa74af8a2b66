// TTF: a font file read as its sample sheet.
#include <gtest/gtest.h>

#include "text_coder_fixture.h"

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
