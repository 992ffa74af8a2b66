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
#include "quarle/utility.h"
#include "tests/objectapi/image_fixture.h"

namespace
{
using image_fixture::MakeHandle;
using image_fixture::MakeUniform;
using image_fixture::PixelText;
using Quarle::Color;
using Quarle::Geometry;

// 3x2: red green blue / white black gray.
Quarle::Image SixColours()
{
  // The bytes are red, green and blue per pixel, row after row, so 3 x 2 pixels need 18 of them.
  // All six colours differ, so a pixel that ends up in the wrong place shows in the comparison.
  return MakeHandle(3, 2, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 128, 128, 128});
}

// Every pixel's text is followed by a space, the last one too, which is why the expected strings
// end in a space. The width comes from the image itself, so a row of the wrong length also fails
// the comparison.
std::string Row(const Quarle::Image &image, long y)
{
  std::string row;
  for (long x = 0; x < static_cast<long>(image.constImage()->columns); x++)
    row += PixelText(image, x, y) + " ";
  return row;
}

TEST(ImageOperationsTest, FlipFlopAndRotateMoveEveryPixel)
{
  // A flip swaps the rows and keeps the order inside each one, so the white, black and grey row
  // comes out on top unchanged.
  Quarle::Image flipped = SixColours();
  flipped.flip();
  EXPECT_EQ(Row(flipped, 0), "#FFFFFF #000000 #808080 ");
  EXPECT_EQ(Row(flipped, 1), "#FF0000 #00FF00 #0000FF ");

  // A flop reverses each row and leaves the rows where they are.
  Quarle::Image flopped = SixColours();
  flopped.flop();
  EXPECT_EQ(Row(flopped, 0), "#0000FF #00FF00 #FF0000 ");
  EXPECT_EQ(Row(flopped, 1), "#808080 #000000 #FFFFFF ");

  // The quarter turn is clockwise: the left column read from the bottom up, white then red,
  // becomes the top row. The size goes from 3x2 to 2x3, and the two ASSERT checks end the test
  // before pixels of a wrongly sized image are read.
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
  // Copying a handle shares the core image until one side changes. A turn by 0 moves no pixel, but
  // it still has to give the second handle an image of its own and leave the first handle's
  // pointer as it was.
  Quarle::Image first = SixColours();
  Quarle::Image second = first;
  const ::Image *shared = first.constImage();
  second.rotate(0);
  EXPECT_EQ(first.constImage(), shared);
  EXPECT_NE(second.constImage(), shared);
  EXPECT_EQ(Row(first, 0), Row(second, 0));
  // A real change to the second handle must not reach the first, whose row still reads red, green,
  // blue.
  second.flop();
  EXPECT_EQ(Row(first, 0), "#FF0000 #00FF00 #0000FF ");
}
// Where the composite's top-left pixel lands: the one red pixel it carries.
std::pair<long, long> RedPixel(const Quarle::Image &image)
{
  // Rows are scanned from the top and each from the left, so the first match wins if there are
  // several. Without a red pixel the result is -1,-1, which equals none of the positions expected
  // here and so fails the check.
  for (long y = 0; y < static_cast<long>(image.constImage()->rows); y++)
    for (long x = 0; x < static_cast<long>(image.constImage()->columns); x++)
      if (PixelText(image, x, y) == "#FF0000")
        return {x, y};
  return {-1, -1};
}

TEST(ImageOperationsTest, GravityPlacesTheComposite)
{
  // Inside this test the struct hides the Row function above, so the name stands for a table entry
  // here.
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
  // The composite is black but for the red byte of its first pixel, so finding red on the canvas
  // gives the place of its top-left corner. The free space is 10 - 3 = 7 columns and 9 - 4 = 5
  // rows. East and south use all of it, the centres half in whole numbers: 3 and 2.
  std::vector<unsigned char> marked(3 * 4 * 3, 0);
  marked[0] = 255;
  const Quarle::Image composite = MakeHandle(3, 4, marked);
  for (const Row &row : rows)
  {
    // Each gravity gets a new white canvas. On a reused one, red left by an earlier row of the
    // table could be found first.
    Quarle::Image image = MakeUniform(10, 9, 255, 255, 255);
    image.composite(composite, row.gravity, CopyComposite);
    EXPECT_EQ(RedPixel(image), std::make_pair(row.x, row.y)) << row.gravity;
  }
  // A larger composite starts outside: 20x20 centred on 10x10 sits at -5,-5,
  // so its pixel 5,5 is the image's 0,0.
  std::vector<unsigned char> large(20 * 20 * 3, 0);
  // The offset is row times width plus column, times three bytes: (5 * 20 + 5) * 3 = 315, the red
  // byte of pixel 5,5.
  large[(5 * 20 + 5) * 3] = 255;
  Quarle::Image image = MakeUniform(10, 10, 255, 255, 255);
  // Half of 10 - 20 is -5 in both directions. The part of the composite that falls outside the
  // image is cut off, and the image keeps its size.
  image.composite(MakeHandle(20, 20, large), CenterGravity, CopyComposite);
  EXPECT_EQ(RedPixel(image), std::make_pair(0L, 0L));
}

TEST(ImageOperationsTest, TheDefaultFrameAddsTwentyFiveOnEachSide)
{
  // The sides add up to 50 in each direction: 100 + 50 = 150 columns and 80 + 50 = 130 rows.
  Quarle::Image framed = MakeUniform(100, 80, 10, 200, 30);
  framed.frame();
  EXPECT_EQ(framed.constImage()->columns, 150u);
  EXPECT_EQ(framed.constImage()->rows, 130u);
  // The geometry's y offset is the inner bevel and its x offset the outer.
  Quarle::Image explicitly = MakeUniform(100, 80, 10, 200, 30);
  // Comparing signatures covers all the pixels, so the default bevels must match 6 and 6 as well
  // as the size.
  explicitly.frame(25, 25, 6, 6);
  EXPECT_EQ(framed.signature(), explicitly.signature());
  // The first comparison would not notice inner and outer being swapped, as both are 6. Here they
  // differ: x 1 and y 3 in the geometry must draw the same frame as inner 3 and outer 1 given as
  // numbers.
  Quarle::Image inner = MakeUniform(20, 20, 10, 200, 30);
  inner.frame(Geometry(5, 5, 1, 3));
  Quarle::Image numbers = MakeUniform(20, 20, 10, 200, 30);
  numbers.frame(5, 5, 3, 1);
  EXPECT_EQ(inner.signature(), numbers.signature());
  Quarle::Image applied = MakeUniform(20, 20, 10, 200, 30);
  // The function object must read the same geometry in the same way as the member function.
  Quarle::ApplyFrame(Geometry(5, 5, 1, 3))(applied);
  EXPECT_EQ(applied.signature(), numbers.signature());
}

TEST(ImageOperationsTest, AnnotateTurnsTheTextAndLeavesTheTransformAsItWas)
{
  Quarle::Image image = MakeUniform(120, 120, 255, 255, 255);
  image.fillColor(Color("#000000"));
  image.fontPointsize(18);
  // The two scales differ from 1 and from each other, so a transform that was reset or had its
  // axes mixed up would not compare equal afterwards.
  image.transformScale(1.5, 1.25);
  // This is a copy of the matrix by value, not a reference into the options, so it still holds the
  // old numbers after the annotation.
  AffineMatrix before = image.constOptions()->drawInfo()->affine;
  try
  {
    // Drawing text needs a font, which a machine may lack. The skip in the handler leaves the test
    // at once, so the comparisons further down run only where text can be drawn.
    image.annotate("LLLL", Geometry("+60+60"), NorthWestGravity, 90);
  }
  catch (const Quarle::Exception &e)
  {
    GTEST_SKIP() << "no font to draw with: " << e.what();
  }
  const AffineMatrix after = image.constOptions()->drawInfo()->affine;
  // The matrix must come back bit for bit, not just nearly equal, so turning the text and then
  // undoing the turn by calculation would risk failing here.
  EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
  // The text belongs to the one call and must not stay behind in the options.
  EXPECT_EQ(image.constOptions()->drawInfo()->text, nullptr);

  // The annotation turns the other way from the options' own rotation: a
  // turn by 90 draws what the options' rotation by -90 draws.
  const auto draw = [](double annotateDegrees, double transformDegrees)
  {
    // Each call draws on a new canvas with new options, so two signatures can differ only through
    // the two angles.
    Quarle::Image canvas = MakeUniform(120, 120, 255, 255, 255);
    canvas.fillColor(Color("#000000"));
    canvas.fontPointsize(18);
    canvas.transformRotation(transformDegrees);
    canvas.annotate("LLLL", Geometry("+60+60"), NorthWestGravity, annotateDegrees);
    return canvas.signature();
  };
  EXPECT_EQ(draw(90, 0), draw(0, -90));
  // This also guards the check before it. If no text were drawn at all, every canvas would be the
  // same blank white, and the equality alone would pass.
  EXPECT_NE(draw(90, 0), draw(0, 90));
}

TEST(ImageOperationsTest, ADrawableThatFailsStopsTheListAndDrawsNothing)
{
  Quarle::Image image = MakeUniform(8, 8, 255, 255, 255);
  const std::string before = image.signature();
  // The fill colour and a rectangle over the whole 8x8 image come before the pattern with its
  // width of -5. Had the list been drawn up to the failure, the image would be red, so the
  // unchanged signature shows that the earlier entries left no trace either.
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
  // Where an operation takes two colours, only one of them is the invalid Color(), so the message
  // shows which argument was refused. The entry with 10, 20 and 30 covers the second form of
  // colorize.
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
    // The second handle keeps the core image shared. If the operation made its private copy before
    // checking the colour, the two pointers would differ at the end, even with equal pixels.
    Quarle::Image other = image;
    const std::string before = image.signature();
    try
    {
      row.operation(image);
      // This is reached only when the operation returned normally. The failure is recorded without
      // leaving the loop, so the checks below and the remaining entries still run.
      ADD_FAILURE() << row.text << ": nothing thrown";
    }
    catch (const Quarle::ErrorOption &e)
    {
      // The whole message is compared: the client name, a colon and a space, then the text from
      // the table.
      EXPECT_EQ(e.what(), std::string(SetClientName(nullptr)) + ": " + row.text);
    }
    EXPECT_EQ(image.signature(), before) << row.text;
    EXPECT_FALSE(image.matte()) << row.text;
    EXPECT_EQ(image.constImage(), other.constImage()) << row.text;
  }
}
TEST(ImageOperationsTest, EachFamilyGivesTheSizeItShould)
{
  struct Row
  {
    const char *name;
    std::function<void(Quarle::Image &)> operation;
    unsigned int columns;
    unsigned int rows;
  };
  // All sizes start from 20x10. The default border adds 6 on each side: 20 + 12 = 32 and 10 + 12 =
  // 22. Chop takes 5 columns and 2 rows out, while shave takes 2 and 1 from both sides, giving
  // 16x8. A wave of amplitude 2 needs 2 more rows above and below, so 14. The "!" forces 30x30,
  // but zoom to 40x40 keeps the proportions and stops at 40x20.
  const Row rows[] = {
      {"adaptiveThreshold", [](Quarle::Image &i) { i.adaptiveThreshold(3, 3); }, 20, 10},
      {"addNoise", [](Quarle::Image &i) { i.addNoise(UniformNoise); }, 20, 10},
      {"blur", [](Quarle::Image &i) { i.blur(1, 0.5); }, 20, 10},
      {"border", [](Quarle::Image &i) { i.border(); }, 32, 22},
      {"charcoal", [](Quarle::Image &i) { i.charcoal(1, 0.5); }, 20, 10},
      {"chop", [](Quarle::Image &i) { i.chop(Geometry(5, 2, 1, 1)); }, 15, 8},
      {"crop", [](Quarle::Image &i) { i.crop(Geometry(5, 4, 2, 3)); }, 5, 4},
      {"despeckle", [](Quarle::Image &i) { i.despeckle(); }, 20, 10},
      {"edge", [](Quarle::Image &i) { i.edge(1); }, 20, 10},
      {"emboss", [](Quarle::Image &i) { i.emboss(1, 0.5); }, 20, 10},
      {"enhance", [](Quarle::Image &i) { i.enhance(); }, 20, 10},
      {"gaussianBlur", [](Quarle::Image &i) { i.gaussianBlur(1, 0.5); }, 20, 10},
      {"implode", [](Quarle::Image &i) { i.implode(0.5); }, 20, 10},
      {"magnify", [](Quarle::Image &i) { i.magnify(); }, 40, 20},
      {"medianFilter", [](Quarle::Image &i) { i.medianFilter(1); }, 20, 10},
      {"minify", [](Quarle::Image &i) { i.minify(); }, 10, 5},
      {"oilPaint", [](Quarle::Image &i) { i.oilPaint(1); }, 20, 10},
      {"reduceNoise", [](Quarle::Image &i) { i.reduceNoise(1); }, 20, 10},
      {"rotate 90", [](Quarle::Image &i) { i.rotate(90); }, 10, 20},
      {"sample 50%", [](Quarle::Image &i) { i.sample(Geometry("50%")); }, 10, 5},
      {"scale 30x30!", [](Quarle::Image &i) { i.scale(Geometry("30x30!")); }, 30, 30},
      {"zoom 40x40", [](Quarle::Image &i) { i.zoom(Geometry("40x40")); }, 40, 20},
      {"shade", [](Quarle::Image &i) { i.shade(); }, 20, 10},
      {"sharpen", [](Quarle::Image &i) { i.sharpen(1, 0.5); }, 20, 10},
      {"shave", [](Quarle::Image &i) { i.shave(Geometry(2, 1)); }, 16, 8},
      {"spread", [](Quarle::Image &i) { i.spread(1); }, 20, 10},
      {"swirl", [](Quarle::Image &i) { i.swirl(30); }, 20, 10},
      {"unsharpmask", [](Quarle::Image &i) { i.unsharpmask(1, 0.5, 1, 0.05); }, 20, 10},
      {"wave", [](Quarle::Image &i) { i.wave(2, 10); }, 20, 14},
      {"transform", [](Quarle::Image &i) { i.transform(Geometry("10x5")); }, 10, 5},
      {"transform with a crop",
       [](Quarle::Image &i) { i.transform(Geometry("4x4!"), Geometry("8x8+1+1")); }, 4, 4},
      {"stereo", [](Quarle::Image &i) { i.stereo(MakeUniform(20, 10, 0, 0, 0)); }, 20, 10},
      {"stegano", [](Quarle::Image &i) { i.stegano(MakeUniform(4, 4, 0, 0, 0)); }, 20, 10},
      {"convolve",
       [](Quarle::Image &i)
       {
         // An order of 3 needs 3 x 3 = 9 values. Only the centre counts, so each pixel keeps its
         // own colour.
         const double kernel[9] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
         i.convolve(3, kernel);
       },
       20, 10},
      {"equalize", [](Quarle::Image &i) { i.equalize(); }, 20, 10},
      {"normalize", [](Quarle::Image &i) { i.normalize(); }, 20, 10},
      {"negate", [](Quarle::Image &i) { i.negate(); }, 20, 10},
      {"contrast", [](Quarle::Image &i) { i.contrast(1); }, 20, 10},
      {"modulate", [](Quarle::Image &i) { i.modulate(100, 50, 100); }, 20, 10},
      {"gamma", [](Quarle::Image &i) { i.gamma(1.2, 1.0, 0.8); }, 20, 10},
      {"solarize", [](Quarle::Image &i) { i.solarize(); }, 20, 10},
      {"threshold", [](Quarle::Image &i) { i.threshold(100); }, 20, 10},
      {"channel", [](Quarle::Image &i) { i.channel(RedChannel); }, 20, 10},
      {"raise", [](Quarle::Image &i) { i.raise(Geometry(2, 2)); }, 20, 10},
      {"quantize", [](Quarle::Image &i) { i.quantize(true); }, 20, 10},
      {"segment", [](Quarle::Image &i) { i.segment(); }, 20, 10},
      {"erase", [](Quarle::Image &i) { i.erase(); }, 20, 10},
      {"texture", [](Quarle::Image &i) { i.texture(MakeUniform(3, 3, 1, 2, 3)); }, 20, 10},
      {"map", [](Quarle::Image &i) { i.map(MakeUniform(2, 2, 0, 0, 0)); }, 20, 10},
  };
  std::vector<unsigned char> rgb;
  // Pixel i gets i, 3i and 255 - i, which makes neighbours differ. The cast keeps 3i within a byte
  // by wrapping: i = 86 gives 258, stored as 2.
  for (int i = 0; i < 20 * 10; i++)
    rgb.insert(rgb.end(), {static_cast<unsigned char>(i), static_cast<unsigned char>(3 * i),
                           static_cast<unsigned char>(255 - i)});
  const Quarle::Image original = MakeHandle(20, 10, rgb);
  for (const Row &row : rows)
  {
    // The copy shares the original's image, so each operation starts from the same pixels and must
    // separate itself before it writes.
    Quarle::Image image = original;
    try
    {
      row.operation(image);
    }
    catch (const Quarle::Exception &e)
    {
      // An operation that throws is recorded by name and its size checks are skipped, so one
      // failure does not hide the results of the others.
      ADD_FAILURE() << row.name << ": " << e.what();
      continue;
    }
    EXPECT_EQ(image.constImage()->columns, row.columns) << row.name;
    EXPECT_EQ(image.constImage()->rows, row.rows) << row.name;
    // The operation changed this handle's image, never the one it shared.
    EXPECT_EQ(original.constImage()->columns, 20u) << row.name;
    // Pixel 1 was made as 1, 3 and 254, which reads 01, 03 and FE.
    EXPECT_EQ(PixelText(original, 1, 0), "#0103FE") << row.name;
  }
}

TEST(ImageOperationsTest, PixelSpotChecks)
{
  Quarle::Image image = MakeUniform(4, 4, 100, 150, 200);
  image.negate();
  // Each channel becomes 255 minus itself: 155, 105 and 55, or 9B, 69 and 37 in hex.
  EXPECT_EQ(PixelText(image, 2, 2), "#9B6937");
  image.threshold(128);
  // Erasing paints the background colour over everything, so the result must be white whatever the
  // threshold left.
  image.erase();
  EXPECT_EQ(PixelText(image, 0, 0), PixelText(MakeUniform(1, 1, 255, 255, 255), 0, 0));

  Quarle::Image bordered = MakeUniform(4, 4, 0, 0, 0);
  bordered.borderColor(Color("#00ff00"));
  // One pixel on each side makes the image 6x6. Its corner is border, and the old corner has moved
  // to 1,1.
  bordered.border(Geometry(1, 1));
  EXPECT_EQ(PixelText(bordered, 0, 0), "#00FF00");
  EXPECT_EQ(PixelText(bordered, 1, 1), "#000000");

  Quarle::Image opaque = MakeUniform(3, 3, 255, 255, 255);
  // The black centre is a pixel that neither replacement may touch. The order matters: opaque
  // first turns white into blue, and only then is there any blue for transparent to find.
  opaque.pixelColor(1, 1, Color("#000000"));
  opaque.opaque(Color("#ffffff"), Color("#0000ff"));
  EXPECT_EQ(PixelText(opaque, 0, 0), "#0000FF");
  EXPECT_EQ(PixelText(opaque, 1, 1), "#000000");
  opaque.transparent(Color("#0000ff"));
  EXPECT_EQ(opaque.pixelColor(0, 0).opacityQuantum(), FullyTransparent);
  EXPECT_EQ(opaque.pixelColor(1, 1).opacityQuantum(), FullyOpaque);

  Quarle::Image colorized = MakeUniform(2, 2, 0, 0, 0);
  // At 100 percent nothing of the black below remains.
  colorized.colorize(100, Color("#ff0000"));
  EXPECT_EQ(PixelText(colorized, 0, 0), "#FF0000");
}

TEST(ImageOperationsTest, TrimCutsAUniformBorderAway)
{
  Quarle::Image image = MakeUniform(10, 8, 255, 255, 255);
  // The border colour is set to the white of the surroundings before trimming. The red block spans
  // columns 3 to 6 and rows 2 to 4, so 4x3 pixels remain, with red in the new top-left corner.
  image.borderColor(Color("#ffffff"));
  for (long y = 2; y <= 4; y++)
    for (long x = 3; x <= 6; x++)
      image.pixelColor(x, y, Color("#ff0000"));
  image.trim();
  EXPECT_EQ(image.constImage()->columns, 4u);
  EXPECT_EQ(image.constImage()->rows, 3u);
  EXPECT_EQ(PixelText(image, 0, 0), "#FF0000");
}

TEST(ImageOperationsTest, RollByOffsetsOrBySize)
{
  std::vector<unsigned char> rgb(30 * 30 * 3, 0);
  rgb[0] = 255;
  const Quarle::Image marked = MakeHandle(30, 30, rgb);
  Quarle::Image byFunction = marked;
  // The function object takes the geometry's width and height as the distance and ignores its
  // offsets, so the mark goes to 10,20. The member function given the same geometry uses the
  // offsets and moves it to 3,4.
  Quarle::ApplyRoll(Geometry("10x20+3+4"))(byFunction);
  EXPECT_EQ(RedPixel(byFunction), std::make_pair(10L, 20L));
  Quarle::Image byOffsets = marked;
  byOffsets.roll(Geometry("10x20+3+4"));
  EXPECT_EQ(RedPixel(byOffsets), std::make_pair(3L, 4L));
  Quarle::Image negative = marked;
  // A negative roll wraps round the edges: 30 - 3 = 27 and 30 - 4 = 26.
  negative.roll(Geometry("1x1-3-4"));
  EXPECT_EQ(RedPixel(negative), std::make_pair(27L, 26L));
}

TEST(ImageOperationsTest, FloodFillsWithAndWithoutABorder)
{
  // Two white regions split by a black column at x 3; a grey spot at 1,1.
  const auto make = []
  {
    Quarle::Image image = MakeUniform(7, 3, 255, 255, 255);
    for (long y = 0; y < 3; y++)
      image.pixelColor(3, y, Color("#000000"));
    image.pixelColor(1, 1, Color("#808080"));
    return image;
  };
  Quarle::Image region = make();
  // Without a border colour the fill covers only pixels matching the one it starts on. It goes
  // round the grey spot and stops at the black column.
  Quarle::ApplyFloodFillColor(0, 0, Color("#ff0000"))(region);
  EXPECT_EQ(Row(region, 0), "#FF0000 #FF0000 #FF0000 #000000 #FFFFFF #FFFFFF #FFFFFF ");
  EXPECT_EQ(PixelText(region, 1, 1), "#808080");

  Quarle::Image toBorder = make();
  // With a border colour the fill runs over anything that is not black, so the grey spot at 1,1
  // turns red too.
  Quarle::ApplyFloodFillColor(Geometry("+0+0"), Color("#ff0000"), Color("#000000"))(toBorder);
  EXPECT_EQ(Row(toBorder, 1), "#FF0000 #FF0000 #FF0000 #000000 #FFFFFF #FFFFFF #FFFFFF ");

  Quarle::Image textured = make();
  textured.floodFillTexture(Geometry("+6+2"), MakeUniform(1, 1, 0, 0, 255));
  EXPECT_EQ(Row(textured, 2), "#FFFFFF #FFFFFF #FFFFFF #000000 #0000FF #0000FF #0000FF ");

  Quarle::Image opacity = make();
  // The pixel checked at 6,2 is not the starting point, so the fill must have spread there. The
  // region left of the black column stays opaque.
  opacity.floodFillOpacity(5, 0, FullyTransparent, FloodfillMethod);
  EXPECT_EQ(opacity.pixelColor(6, 2).opacityQuantum(), FullyTransparent);
  EXPECT_EQ(opacity.pixelColor(0, 0).opacityQuantum(), FullyOpaque);
}

TEST(ImageOperationsTest, ApplyingAnInvalidTransparentColourStopsAtTheFirstFrame)
{
  std::vector<Quarle::Image> frames{MakeUniform(2, 2, 1, 1, 1), MakeUniform(2, 2, 2, 2, 2),
                                    MakeUniform(2, 2, 3, 3, 3)};
  // The exception leaves for_each at the first frame. The second must keep the very same core
  // image, which shows it was not even copied for a change.
  const ::Image *second = frames[1].constImage();
  EXPECT_THROW(std::for_each(frames.begin(), frames.end(), Quarle::ApplyTransparent(Color())),
               Quarle::ErrorOption);
  EXPECT_EQ(frames[1].constImage(), second);
  for (const Quarle::Image &frame : frames)
    EXPECT_FALSE(frame.matte());
}

TEST(ImageOperationsTest, FindingsAreThrownByTheCallThatMadeThem)
{
  Quarle::Image image = MakeUniform(4, 4, 10, 20, 30);
  EXPECT_TRUE(image.compare(MakeUniform(4, 4, 10, 20, 30)));
  EXPECT_EQ(image.meanErrorPerPixel(), 0.0);
  // Only blue differs, 40 against 30, which is enough for false and an error above zero.
  EXPECT_FALSE(image.compare(MakeUniform(4, 4, 10, 20, 40)));
  EXPECT_GT(image.meanErrorPerPixel(), 0.0);
  // Images of different sizes are an error, not merely unequal.
  EXPECT_THROW(image.compare(MakeUniform(5, 4, 10, 20, 30)), Quarle::Error);
  EXPECT_THROW(image.display(), Quarle::Exception);
  // Nothing is left behind for the next, unrelated operation.
  image.negate();
  // These calls have no checks of their own: an exception kept from the two throwing calls would
  // come out here and fail the test.
  image.opacity(128);
  image.gamma(1.5);
  image.flip();
}

TEST(ImageOperationsTest, ParameterlessFunctionObjectsAndSettersApply)
{
  Quarle::Image image = SixColours();
  Quarle::ApplyFlop()(image);
  Quarle::SetAnimationDelay(12)(image);
  Quarle::SetLabel("label")(image);
  // The pixel is set before shading and the grey check reads 1,1 afterwards. Delay and label are
  // also set before it, so they must survive an operation that changes the pixels.
  Quarle::SetPixelColor(0, 0, Color("#123456"))(image);
  Quarle::ApplyShade(30, 30)(image);
  EXPECT_EQ(image.animationDelay(), 12u);
  EXPECT_EQ(image.label(), "label");
  // Shading without colour gives grey.
  const Color shaded = image.pixelColor(1, 1);
  // Only the equality of the channels is checked, so the test does not depend on how bright the
  // shading makes the pixel.
  EXPECT_EQ(shaded.redQuantum(), shaded.greenQuantum());
  EXPECT_EQ(shaded.greenQuantum(), shaded.blueQuantum());
}
} // namespace
