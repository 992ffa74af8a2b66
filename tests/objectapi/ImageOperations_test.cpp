// Object API image operations: the mirror and rotation operations, sizes and
// pixel spot checks per family, colour-argument checks, composite placement,
// frames, annotation, drawing lists, flood fills and the error conversions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "objectapi/Drawable.h"
#include "objectapi/Exception.h"
#include "objectapi/Image.h"
#include "tests/objectapi/image_fixture.h"

namespace
{
using image_fixture::MakeImage;
using image_fixture::MakeUniform;
using image_fixture::PixelText;
using Quarle::Color;
using Quarle::Geometry;

// 3x2: red green blue / white black gray.
Quarle::Image SixColours()
{
  return MakeImage(3, 2, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 128, 128, 128});
}

std::string Row(const Quarle::Image &image, long y)
{
  std::string row;
  for (long x = 0; x < static_cast<long>(image.constImage()->columns); x++)
    row += PixelText(image, x, y) + " ";
  return row;
}

TEST(ImageOperationsTest, FlipFlopAndRotateMoveEveryPixel)
{
  Quarle::Image flipped = SixColours();
  flipped.flip();
  EXPECT_EQ(Row(flipped, 0), "#FFFFFF #000000 #808080 ");
  EXPECT_EQ(Row(flipped, 1), "#FF0000 #00FF00 #0000FF ");

  Quarle::Image flopped = SixColours();
  flopped.flop();
  EXPECT_EQ(Row(flopped, 0), "#0000FF #00FF00 #FF0000 ");
  EXPECT_EQ(Row(flopped, 1), "#808080 #000000 #FFFFFF ");

  Quarle::Image rotated = SixColours();
  rotated.rotate(90);
  ASSERT_EQ(rotated.constImage()->columns, 2u);
  ASSERT_EQ(rotated.constImage()->rows, 3u);
  EXPECT_EQ(Row(rotated, 0), "#FFFFFF #FF0000 ");
  EXPECT_EQ(Row(rotated, 1), "#000000 #00FF00 ");
  EXPECT_EQ(Row(rotated, 2), "#808080 #0000FF ");
}

TEST(ImageOperationsTest, RotateByZeroOnASharedHandleLeavesTheOtherAlone)
{
  Quarle::Image first = SixColours();
  Quarle::Image second = first;
  const ::Image *shared = first.constImage();
  second.rotate(0);
  EXPECT_EQ(first.constImage(), shared);
  EXPECT_NE(second.constImage(), shared);
  EXPECT_EQ(Row(first, 0), Row(second, 0));
  second.flop();
  EXPECT_EQ(Row(first, 0), "#FF0000 #00FF00 #0000FF ");
}
} // namespace
