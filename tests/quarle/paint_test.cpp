// Flood fills, colour replacement and transparency, including a region whose
// pending segments far outnumber any fixed stack.
#include <gtest/gtest.h>

#include <vector>

#include "tests/common/draw_fixture.h"
#include "quarle/quarle.h"

namespace
{
using fixture::Canvas;
using fixture::PixelAt;
using fixture::Rgba;

DrawInfoPtr Fill(PixelPacket colour)
{
  DrawInfoPtr draw_info(CloneDrawInfo(nullptr, nullptr));
  draw_info->fill = colour;
  return draw_info;
}

TEST(Paint, FloodfillOfAUniformImageFillsEverything)
{
  auto image = Canvas(13, 7);
  auto draw_info = Fill(Rgba(0, 0, 255));
  ASSERT_TRUE(ColorFloodfillImage(image.get(), draw_info.get(), Rgba(255, 255, 255), 9, 4,
                                  FloodfillMethod));
  for (const PixelPacket &p : fixture::ReadPixels(image.get()))
    ASSERT_EQ(p, Rgba(0, 0, 255));
}

TEST(Paint, FloodfillRefusals)
{
  auto image = Canvas(5, 5);
  auto draw_info = Fill(Rgba(255, 255, 255));
  EXPECT_FALSE(ColorFloodfillImage(image.get(), draw_info.get(), Rgba(255, 255, 255), 1, 1,
                                   FloodfillMethod));
  auto blue = Fill(Rgba(0, 0, 255));
  EXPECT_FALSE(
      ColorFloodfillImage(image.get(), blue.get(), Rgba(255, 255, 255), 5, 1, FloodfillMethod));
  EXPECT_FALSE(
      ColorFloodfillImage(image.get(), blue.get(), Rgba(255, 255, 255), -1, 1, FloodfillMethod));
  EXPECT_EQ(image->exception.severity, UndefinedException);
  EXPECT_EQ(PixelAt(image.get(), 1, 1), Rgba(255, 255, 255));
}

TEST(Paint, FillToBorderStopsAtTheBorderAndTheFillColour)
{
  // A ring of the border colour (red) around the middle; a green pixel inside.
  std::vector<PixelPacket> pixels(49, Rgba(255, 255, 255));
  for (int i = 1; i < 6; i++)
  {
    pixels[1 * 7 + i] = pixels[5 * 7 + i] = Rgba(255, 0, 0);
    pixels[i * 7 + 1] = pixels[i * 7 + 5] = Rgba(255, 0, 0);
  }
  pixels[3 * 7 + 2] = Rgba(0, 255, 0);
  auto image = fixture::MakeImage(7, 7, pixels);
  auto draw_info = Fill(Rgba(0, 255, 0));
  ASSERT_TRUE(
      ColorFloodfillImage(image.get(), draw_info.get(), Rgba(255, 0, 0), 3, 3, FillToBorderMethod));
  EXPECT_EQ(PixelAt(image.get(), 3, 3), Rgba(0, 255, 0));
  EXPECT_EQ(PixelAt(image.get(), 4, 4), Rgba(0, 255, 0));
  EXPECT_EQ(PixelAt(image.get(), 1, 1), Rgba(255, 0, 0));
  EXPECT_EQ(PixelAt(image.get(), 0, 0), Rgba(255, 255, 255));
}

TEST(Paint, FloodfillMatchesWithinTheImagesFuzz)
{
  // A row of three: the start colour, a neighbour that differs, the start
  // colour again. The fill crosses the neighbour only where it matches.
  const PixelPacket base = {100, 100, 100, 0};
  const PixelPacket near = {100, 108, 106, 0}; // distance 10
  const PixelPacket other_black = {100, 100, 100, 90};
  struct Case
  {
    PixelPacket middle;
    double fuzz;
    ColorspaceType colorspace;
    bool crosses;
  };
  const Case cases[] = {{near, 0.0, RGBColorspace, false},
                        {near, 10.0, RGBColorspace, true},
                        {near, 9.9, RGBColorspace, false},
                        {other_black, 0.0, RGBColorspace, true}, // opacity is not compared
                        {other_black, 0.0, CMYKColorspace, false}};
  for (const Case &c : cases)
    for (const PaintMethod method : {FloodfillMethod, FillToBorderMethod})
    {
      auto image = fixture::MakeImage(3, 1, {base, c.middle, base});
      image->fuzz = c.fuzz;
      image->colorspace = c.colorspace;
      auto draw_info = Fill(Rgba(0, 0, 255));
      // With the middle colour as the border, the start pixel is itself
      // border exactly where the plain fill crosses, and nothing is filled.
      const bool plain = method == FloodfillMethod;
      ASSERT_TRUE(
          ColorFloodfillImage(image.get(), draw_info.get(), plain ? base : c.middle, 0, 0, method));
      if (plain)
        EXPECT_EQ(PixelAt(image.get(), 2, 0) == Rgba(0, 0, 255), c.crosses)
            << c.fuzz << " " << c.colorspace;
      else
        EXPECT_EQ(PixelAt(image.get(), 0, 0) == Rgba(0, 0, 255), !c.crosses)
            << c.fuzz << " " << c.colorspace;
    }
}

TEST(Paint, FloodfillWithAPattern)
{
  auto image = Canvas(6, 6);
  DrawInfoPtr draw_info = Fill(Rgba(1, 1, 1));
  draw_info->fill_pattern = fixture::MakeImage(2, 1, {Rgba(255, 0, 0), Rgba(0, 0, 255)}).release();
  ASSERT_TRUE(ColorFloodfillImage(image.get(), draw_info.get(), Rgba(255, 255, 255), 0, 0,
                                  FloodfillMethod));
  EXPECT_EQ(PixelAt(image.get(), 0, 3), Rgba(255, 0, 0));
  EXPECT_EQ(PixelAt(image.get(), 5, 3), Rgba(0, 0, 255));
}

// A comb: row 0 open, then teeth one pixel wide between one-pixel walls. The
// scan of row 1 leaves one pending segment per tooth, 40 000 at once.
TEST(Paint, RaggedRegionIsFilledCompletely)
{
  const unsigned long columns = 80000, rows = 4;
  std::vector<PixelPacket> pixels(columns * rows, Rgba(255, 255, 255));
  for (unsigned long y = 1; y < rows; y++)
    for (unsigned long x = 1; x < columns; x += 2)
      pixels[y * columns + x] = Rgba(0, 0, 0);
  auto image = fixture::MakeImage(columns, rows, pixels);
  auto draw_info = Fill(Rgba(0, 0, 255));
  ASSERT_TRUE(ColorFloodfillImage(image.get(), draw_info.get(), Rgba(255, 255, 255), 0, 0,
                                  FloodfillMethod));
  const auto result = fixture::ReadPixels(image.get());
  std::size_t white = 0;
  for (const PixelPacket &p : result)
    white += p == Rgba(255, 255, 255) ? 1 : 0;
  EXPECT_EQ(white, 0u);
  EXPECT_EQ(result[3 * columns + columns - 2], Rgba(0, 0, 255));

  ASSERT_TRUE(
      MatteFloodfillImage(image.get(), Rgba(0, 0, 255), FullyTransparent, 0, 3, FloodfillMethod));
  std::size_t transparent = 0;
  for (const PixelPacket &p : fixture::ReadPixels(image.get()))
    transparent += p.opacity == FullyTransparent ? 1 : 0;
  EXPECT_EQ(transparent, columns + (rows - 1) * columns / 2);
}

TEST(Paint, MatteFloodfill)
{
  auto image = Canvas(5, 5);
  ASSERT_TRUE(MatteFloodfillImage(image.get(), Rgba(255, 255, 255), 200, 2, 2, FloodfillMethod));
  EXPECT_TRUE(image->matte);
  EXPECT_EQ(PixelAt(image.get(), 4, 4).opacity, 200);
  // The start already has the new opacity.
  EXPECT_FALSE(MatteFloodfillImage(image.get(), Rgba(255, 255, 255), 200, 2, 2, FloodfillMethod));
  // The new opacity equals the target's.
  EXPECT_FALSE(MatteFloodfillImage(image.get(), Rgba(255, 255, 255, 9), 9, 2, 2, FloodfillMethod));
}

TEST(Paint, OpaqueAndTransparent)
{
  auto image = fixture::MakeImage(2, 1, {Rgba(10, 20, 30), Rgba(1, 2, 3)});
  ASSERT_TRUE(OpaqueImage(image.get(), Rgba(10, 20, 30), Rgba(7, 7, 7)));
  EXPECT_EQ(PixelAt(image.get(), 0, 0), Rgba(7, 7, 7));
  EXPECT_EQ(PixelAt(image.get(), 1, 0), Rgba(1, 2, 3));
  ASSERT_TRUE(TransparentImage(image.get(), Rgba(7, 7, 7), 255));
  EXPECT_TRUE(image->matte);
  EXPECT_EQ(PixelAt(image.get(), 0, 0).opacity, 255);
  EXPECT_EQ(PixelAt(image.get(), 1, 0).opacity, 0);
}
} // namespace
