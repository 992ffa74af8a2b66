// Object API image operations: the mirror and rotation operations, sizes and
// pixel spot checks per family, colour-argument checks, composite placement,
// frames, annotation, drawing lists, flood fills and the error conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "objectapi/Drawable.h"
#include "objectapi/Exception.h"
#include "objectapi/FunctionObjects.h"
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
// Where the composite's top-left pixel lands: the one red pixel it carries.
std::pair<long, long> RedPixel(const Quarle::Image &image)
{
  for (long y = 0; y < static_cast<long>(image.constImage()->rows); y++)
    for (long x = 0; x < static_cast<long>(image.constImage()->columns); x++)
      if (PixelText(image, x, y) == "#FF0000")
        return {x, y};
  return {-1, -1};
}

TEST(ImageOperationsTest, GravityPlacesTheComposite)
{
  struct Row
  {
    GravityType gravity;
    long x;
    long y;
  };
  // A 3x4 composite on 10x9: the centres round toward the top left.
  const Row rows[] = {{NorthWestGravity, 0, 0}, {NorthGravity, 3, 0},     {NorthEastGravity, 7, 0},
                      {WestGravity, 0, 2},      {EastGravity, 7, 2},      {SouthWestGravity, 0, 5},
                      {SouthGravity, 3, 5},     {SouthEastGravity, 7, 5}, {CenterGravity, 3, 2},
                      {ForgetGravity, 3, 2},    {StaticGravity, 3, 2}};
  std::vector<unsigned char> marked(3 * 4 * 3, 0);
  marked[0] = 255;
  const Quarle::Image composite = MakeImage(3, 4, marked);
  for (const Row &row : rows)
  {
    Quarle::Image image = MakeUniform(10, 9, 255, 255, 255);
    image.composite(composite, row.gravity, CopyComposite);
    EXPECT_EQ(RedPixel(image), std::make_pair(row.x, row.y)) << row.gravity;
  }
  // A larger composite starts outside: 20x20 centred on 10x10 sits at -5,-5,
  // so its pixel 5,5 is the image's 0,0.
  std::vector<unsigned char> large(20 * 20 * 3, 0);
  large[(5 * 20 + 5) * 3] = 255;
  Quarle::Image image = MakeUniform(10, 10, 255, 255, 255);
  image.composite(MakeImage(20, 20, large), CenterGravity, CopyComposite);
  EXPECT_EQ(RedPixel(image), std::make_pair(0L, 0L));
}

TEST(ImageOperationsTest, TheDefaultFrameAddsTwentyFiveOnEachSide)
{
  Quarle::Image framed = MakeUniform(100, 80, 10, 200, 30);
  framed.frame();
  EXPECT_EQ(framed.constImage()->columns, 150u);
  EXPECT_EQ(framed.constImage()->rows, 130u);
  // The geometry's y offset is the inner bevel and its x offset the outer.
  Quarle::Image explicitly = MakeUniform(100, 80, 10, 200, 30);
  explicitly.frame(25, 25, 6, 6);
  EXPECT_EQ(framed.signature(), explicitly.signature());
  Quarle::Image inner = MakeUniform(20, 20, 10, 200, 30);
  inner.frame(Geometry(5, 5, 1, 3));
  Quarle::Image numbers = MakeUniform(20, 20, 10, 200, 30);
  numbers.frame(5, 5, 3, 1);
  EXPECT_EQ(inner.signature(), numbers.signature());
  Quarle::Image applied = MakeUniform(20, 20, 10, 200, 30);
  Quarle::ApplyFrame(Geometry(5, 5, 1, 3))(applied);
  EXPECT_EQ(applied.signature(), numbers.signature());
}

TEST(ImageOperationsTest, AnnotateTurnsTheTextAndLeavesTheTransformAsItWas)
{
  Quarle::Image image = MakeUniform(120, 120, 255, 255, 255);
  image.fillColor(Color("#000000"));
  image.fontPointsize(18);
  image.transformScale(1.5, 1.25);
  AffineMatrix before = image.constOptions()->drawInfo()->affine;
  try
  {
    image.annotate("LLLL", Geometry("+60+60"), NorthWestGravity, 90);
  }
  catch (const Quarle::Exception &e)
  {
    GTEST_SKIP() << "no font to draw with: " << e.what();
  }
  const AffineMatrix after = image.constOptions()->drawInfo()->affine;
  EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
  EXPECT_EQ(image.constOptions()->drawInfo()->text, nullptr);

  // The annotation turns the other way from the options' own rotation: a
  // turn by 90 draws what the options' rotation by -90 draws.
  const auto draw = [](double annotateDegrees, double transformDegrees)
  {
    Quarle::Image canvas = MakeUniform(120, 120, 255, 255, 255);
    canvas.fillColor(Color("#000000"));
    canvas.fontPointsize(18);
    canvas.transformRotation(transformDegrees);
    canvas.annotate("LLLL", Geometry("+60+60"), NorthWestGravity, annotateDegrees);
    return canvas.signature();
  };
  EXPECT_EQ(draw(90, 0), draw(0, -90));
  EXPECT_NE(draw(90, 0), draw(0, 90));
}

TEST(ImageOperationsTest, ADrawableThatFailsStopsTheListAndDrawsNothing)
{
  Quarle::Image image = MakeUniform(8, 8, 255, 255, 255);
  const std::string before = image.signature();
  const Quarle::DrawableList drawables{
      Quarle::DrawableFillColor(Color("#ff0000")), Quarle::DrawableRectangle(0, 0, 7, 7),
      Quarle::DrawablePushPattern("pattern", 0, 0, -5, 4), Quarle::DrawableRectangle(1, 1, 2, 2)};
  EXPECT_THROW(image.draw(drawables), Quarle::ErrorOption);
  EXPECT_EQ(image.signature(), before);
  // The finding was thrown once: the next drawing succeeds.
  image.draw(Quarle::DrawablePoint(1, 1));
}

TEST(ImageOperationsTest, InvalidColourArgumentsThrowBeforeAnythingChanges)
{
  struct Row
  {
    const char *text;
    std::function<void(Quarle::Image &)> operation;
  };
  const Row rows[] = {
      {"Color argument is invalid", [](Quarle::Image &image) { image.transparent(Color()); }},
      {"Opaque color argument is invalid",
       [](Quarle::Image &image) { image.opaque(Color(), Color("#ff0000")); }},
      {"Pen color argument is invalid",
       [](Quarle::Image &image) { image.opaque(Color("#ffffff"), Color()); }},
      {"Pen color argument is invalid", [](Quarle::Image &image) { image.colorize(50, Color()); }},
      {"Pen color argument is invalid",
       [](Quarle::Image &image) { image.colorize(10, 20, 30, Color()); }},
  };
  for (const Row &row : rows)
  {
    Quarle::Image image = MakeUniform(4, 4, 255, 255, 255);
    Quarle::Image other = image;
    const std::string before = image.signature();
    try
    {
      row.operation(image);
      ADD_FAILURE() << row.text << ": nothing thrown";
    }
    catch (const Quarle::ErrorOption &e)
    {
      EXPECT_NE(std::string(e.what()).find(row.text), std::string::npos) << e.what();
    }
    EXPECT_EQ(image.signature(), before) << row.text;
    EXPECT_FALSE(image.matte()) << row.text;
    EXPECT_EQ(image.constImage(), other.constImage()) << row.text;
  }
}
} // namespace
