// Object API pixel views: writes reach the handle's image, reads may reach
// past its edges, the last region is recorded, palette indexes.
#include <gtest/gtest.h>

#include "objectapi/Exception.h"
#include "objectapi/Pixels.h"
#include "tests/objectapi/image_fixture.h"

namespace
{
using image_fixture::MakeHandle;
using image_fixture::MakeUniform;
using image_fixture::PixelText;

TEST(ObjectApiPixels, WritesReachTheHandleAndItsLaterCopies)
{
  Quarle::Image image = MakeUniform(10, 10, 0, 0, 0);
  // This copy is taken before any view exists. Opening the view must detach the image from it, so
  // it keeps its black pixels, while a copy made with the view open sees the write.
  Quarle::Image before = image;
  {
    Quarle::Pixels view(image);
    Quarle::Image after = image;
    PixelPacket *pixels = view.get(0, 0, 10, 10);
    ASSERT_NE(pixels, nullptr);
    // The region is stored row by row, 10 pixels to a row, so x 4, y 3 is index 34.
    pixels[3 * 10 + 4].red = 255;
    view.sync();
    EXPECT_EQ(PixelText(image, 4, 3), "#FF0000");
    EXPECT_EQ(PixelText(after, 4, 3), "#FF0000");
  }
  EXPECT_EQ(PixelText(image, 4, 3), "#FF0000");
  EXPECT_EQ(PixelText(before, 4, 3), "#000000");

  // Several views on one image, each with its own region.
  Quarle::Pixels first(image);
  Quarle::Pixels second(image);
  ASSERT_NE(first.getConst(0, 0, 1, 1), nullptr);
  PixelPacket *q = second.set(9, 9, 1, 1);
  ASSERT_NE(q, nullptr);
  *q = PixelPacket{255, 0, 0, 0};
  second.sync();
  // The first view fetches its region again after the sync and sees the other view's pixel. Blue
  // is the first member of PixelPacket, hence the leading 255.
  EXPECT_EQ(first.getConst(9, 9, 1, 1)->blue, 255);
}

TEST(ObjectApiPixels, ReadsMayReachPastTheEdgesAndTheRegionIsRecorded)
{
  Quarle::Image image = MakeUniform(4, 4, 8, 8, 8);
  Quarle::Pixels view(image);
  // The region spans columns -2 to 5 and rows 2 to 5 of a 4x4 image. Index 2 is therefore column
  // 0, the first pixel inside it.
  const PixelPacket *pixels = view.getConst(-2, 2, 8, 4);
  ASSERT_NE(pixels, nullptr);
  EXPECT_EQ(pixels[2].red, 8);
  EXPECT_EQ(view.x(), -2);
  EXPECT_EQ(view.y(), 2);
  EXPECT_EQ(view.columns(), 8u);
  EXPECT_EQ(view.rows(), 4u);

  // A writable region outside the image fails; it is still the one recorded.
  PixelPacket *outside = nullptr;
  // Failure may show as an exception or as a null result; the pointer starts null, so either
  // passes.
  try
  {
    outside = view.get(3, 3, 5, 5);
  }
  catch (const Quarle::Exception &)
  {
  }
  EXPECT_EQ(outside, nullptr);
  EXPECT_EQ(view.x(), 3);
  EXPECT_EQ(view.columns(), 5u);
}

TEST(ObjectApiPixels, IndexesOfAPaletteImage)
{
  // The pixels are red, blue, red: after the change to a palette, the outer two must share an
  // index.
  Quarle::Image image = MakeHandle(3, 1, {255, 0, 0, 0, 0, 255, 255, 0, 0});
  image.classType(PseudoClass);
  ASSERT_EQ(image.classType(), PseudoClass);
  Quarle::Pixels view(image);
  // indexes() takes no region of its own, so one has to be fetched first.
  ASSERT_NE(view.get(0, 0, 3, 1), nullptr);
  IndexPacket *indexes = view.indexes();
  ASSERT_NE(indexes, nullptr);
  EXPECT_EQ(indexes[0], indexes[2]);
  EXPECT_NE(indexes[0], indexes[1]);
  EXPECT_EQ(std::string(image.colorMap(indexes[1])), "#0000FF");

  // A direct-colour image has no palette indexes, and the view reports that with null.
  Quarle::Image direct = MakeUniform(2, 2, 1, 1, 1);
  Quarle::Pixels directView(direct);
  ASSERT_NE(directView.get(0, 0, 2, 2), nullptr);
  EXPECT_EQ(directView.indexes(), nullptr);
}
} // namespace
