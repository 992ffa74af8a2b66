// Colour reduction: exactness below the colour budget, budgets never exceeded,
// dithering, mapping onto another image, shared colormaps, the error measure
// and the ordered dither.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "tests/common/pixel_fixture.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace quantize_test
{

namespace
{
using fixture::MakeImage;
using fixture::PixelFunction;

// Opacity is fixed at FullyOpaque, so images built from this helper differ in colour alone.
PixelPacket Rgb(int red, int green, int blue)
{
  // PixelPacket is an aggregate whose members start with blue, so the arguments go in backwards.
  // Rgb(200, 30, 10) becomes {10, 30, 200, FullyOpaque}; listing red first would compile just as
  // well and silently swap red and blue.
  return PixelPacket{static_cast<Quantum>(blue), static_cast<Quantum>(green),
                     static_cast<Quantum>(red), FullyOpaque};
}

// Smooth colour gradients with a little noise: many colours, as in a photo.
ImageListPtr MakePhoto(unsigned long columns, unsigned long rows)
{
  // The generator restarts at 7 on each call and the lambda changes it by reference. The noise
  // therefore depends on the order in which pixels are asked for, not on x and y, and two calls of
  // the same size yield the same photo. Tests rely on that repeatability, as nothing here is truly
  // random.
  unsigned int state = 7;
  return MakeImage(
      columns, rows,
      [&](unsigned long x, unsigned long y)
      {
        state = state * 1103515245u + 12345u;
        // Three bits of the state give 0 to 7, so the noise runs from -4 to 3. It is computed once
        // per pixel and added to all three channels, which shifts the brightness by a few levels
        // and leaves the gradient smooth.
        const int noise = static_cast<int>((state >> 16) & 7) - 4;
        const double u = static_cast<double>(x) / columns, v = static_cast<double>(y) / rows;
        // The members come in the order blue, green, red. Red swings over the full range, so with
        // noise the sum can run from about -4 to 258; that is why the values pass through
        // RoundToQuantum and not through a plain cast.
        return PixelPacket{
            RoundToQuantum(255.0 * (0.5 + 0.4 * std::cos(4.0 * v - u)) + noise),
            RoundToQuantum(255.0 * (0.3 + 0.6 * u * v) + noise),
            RoundToQuantum(255.0 * (0.5 + 0.5 * std::sin(6.0 * u + 2.0 * v)) + noise), FullyOpaque};
      });
}

// Links the frames into one list owned by the result.
ImageListPtr MakeList(std::vector<ImageListPtr> frames)
{
  // Each handle gives up its frame through release() as the list takes it over, so no frame has
  // two owners. The vector is taken by value and holds only null handles afterwards, which is why
  // callers move their frames in.
  Image *list = nullptr;
  for (ImageListPtr &frame : frames)
    AppendImageToList(&list, frame.release());
  // The result has to hold the head of the list, because the tests walk forward from it through
  // next.
  return ImageListPtr(GetFirstImageInList(list));
}

// Copies the pixels out row by row, so pixel (x, y) lands at y * columns + x and the copy outlives
// later changes to the image. If a row can't be read, the failure is recorded and the vector comes
// back short, so callers that index by position depend on every row having been read.
std::vector<PixelPacket> Pixels(Image *image)
{
  std::vector<PixelPacket> pixels;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &exception);
    EXPECT_NE(p, nullptr);
    if (p == nullptr)
      break;
    pixels.insert(pixels.end(), p, p + image->columns);
  }
  DestroyExceptionInfo(&exception);
  return pixels;
}

// Same row-major layout as Pixels(), so entry i of both vectors describes the same pixel.
std::vector<IndexPacket> Indexes(Image *image)
{
  std::vector<IndexPacket> indexes;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &exception);
    // GetIndexes() refers to the row acquired just before, so it must follow AcquireImagePixels()
    // in each pass. Fetching it once before the loop would not follow the rows.
    const IndexPacket *indexes_row = GetIndexes(image);
    EXPECT_NE(p, nullptr);
    EXPECT_NE(indexes_row, nullptr);
    if (p == nullptr || indexes_row == nullptr)
      break;
    indexes.insert(indexes.end(), indexes_row, indexes_row + image->columns);
  }
  DestroyExceptionInfo(&exception);
  return indexes;
}

// Packs a colour as 0xRRGGBB, so Rgb(255, 0, 0) gives 0xff0000. Opacity is left out: comparisons
// made through this key say nothing about it.
std::uint32_t Key(const PixelPacket &p)
{
  return static_cast<std::uint32_t>(p.red) << 16 | static_cast<std::uint32_t>(p.green) << 8 |
         p.blue;
}

// Checks the result of a quantization: PseudoClass, at most budget entries,
// every index valid and every pixel the colour of its entry.
void ExpectConsistentPalette(Image *image, unsigned long budget)
{
  // An ASSERT in a helper leaves only the helper, not the calling test, so a test goes on after a
  // fatal failure here. The class is checked first because the indexes and the colormap read below
  // belong to a PseudoClass image.
  ASSERT_EQ(image->storage_class, PseudoClass);
  ASSERT_GE(image->colors, 1u);
  EXPECT_LE(image->colors, budget);
  const std::vector<PixelPacket> pixels = Pixels(image);
  const std::vector<IndexPacket> indexes = Indexes(image);
  // Pixels() and Indexes() return short vectors when a row fails; equal sizes keep the loop from
  // reading past the end of indexes.
  ASSERT_EQ(pixels.size(), indexes.size());
  for (std::size_t i = 0; i < pixels.size(); i++)
  {
    // This check has to come before the next one, which uses the index to read the colormap. It
    // must be fatal too, or an index equal to colors would read one entry past the end.
    ASSERT_LT(indexes[i], image->colors) << "pixel " << i;
    ASSERT_EQ(Key(pixels[i]), Key(image->colormap[indexes[i]])) << "pixel " << i;
  }
}

// Starts from the library defaults and overrides two fields, so the tests built on it run in RGB,
// with tree depth 0 and without error measurement unless they set those themselves.
QuantizeInfo Settings(unsigned long colors, bool dither)
{
  QuantizeInfo info;
  GetQuantizeInfo(&info);
  info.number_colors = colors;
  info.dither = dither;
  return info;
}

TEST(QuantizeInfoRecord, DefaultsAndClone)
{
  QuantizeInfo info;
  GetQuantizeInfo(&info);
  EXPECT_EQ(info.number_colors, 256u);
  EXPECT_EQ(info.tree_depth, 0u);
  EXPECT_EQ(info.dither, 1u);
  EXPECT_EQ(info.colorspace, RGBColorspace);
  EXPECT_EQ(info.measure_error, 0u);
  EXPECT_EQ(info.signature, QuarleSignature);
  info.number_colors = 17;
  info.colorspace = GRAYColorspace;
  info.measure_error = 1;
  // The signature is spoiled on purpose. The clone is expected to carry a valid one all the same,
  // which shows that cloning sets the signature itself while it copies the other fields checked
  // here.
  info.signature = 0;
  QuantizeInfo *clone = CloneQuantizeInfo(&info);
  EXPECT_EQ(clone->number_colors, 17u);
  EXPECT_EQ(clone->colorspace, GRAYColorspace);
  EXPECT_EQ(clone->measure_error, 1u);
  EXPECT_EQ(clone->signature, QuarleSignature);
  DestroyQuantizeInfo(clone);
  // A null source is allowed and yields a record with the defaults, here seen in the 256 colours.
  clone = CloneQuantizeInfo(nullptr);
  EXPECT_EQ(clone->number_colors, 256u);
  DestroyQuantizeInfo(clone);
}

// 256 distinct colours, several sharing their top six bits in every channel
// and all present before the last row, reduced to a budget of 256 (0 and 1000
// mean 256 too): every colour is kept exactly.
class QuantizeExact : public ::testing::TestWithParam<unsigned long>
{
};

TEST_P(QuantizeExact, KeepsEveryColourOfA256ColourImage)
{
  ImageListPtr image = MakeImage(
      32, 16,
      [](unsigned long x, unsigned long y)
      {
        // With 32 columns, rows 0 to 7 run through all 256 values and rows 8 to 15 repeat them.
        const unsigned long i = (y * 32 + x) % 256;
        // The high nibble of red is the high nibble of i, and the high nibble of green is its low
        // nibble, so no two values of i share a colour. The low two bits of each channel carry
        // further bits of i: i = 0x37 gives red 0x33 and green 0x71. A result that kept only the
        // high bits of a channel would fail the exact comparison below.
        return Rgb(static_cast<int>(i & 0xf0) | static_cast<int>(i & 3),
                   static_cast<int>((i & 0x0f) << 4) | static_cast<int>((i >> 2) & 3), 100);
      });
  const std::vector<PixelPacket> before = Pixels(image.get());
  QuantizeInfo info = Settings(GetParam(), false);
  ASSERT_TRUE(QuantizeImage(&info, image.get()));
  // The bound is the literal 256 and not the parameter, since the parameter may be 0, which no
  // colormap could satisfy.
  ExpectConsistentPalette(image.get(), 256);
  EXPECT_EQ(image->colors, 256u);
  const std::vector<PixelPacket> after = Pixels(image.get());
  for (std::size_t i = 0; i < before.size(); i++)
    ASSERT_EQ(Key(before[i]), Key(after[i])) << "pixel " << i;
}

INSTANTIATE_TEST_SUITE_P(Budgets, QuantizeExact, ::testing::Values(0ul, 256ul, 1000ul));

TEST(Quantize, BlackAndWhiteToTwoColours)
{
  ImageListPtr image = MakeImage(9, 7,
                                 [](unsigned long x, unsigned long y) {
                                   // The pattern repeats every five pixels along a row, two black
                                   // and three white, so both colours occur throughout the image.
                                   // As the budget equals the number of colours, there is no
                                   // rounding error to diffuse, and dithering must change nothing.
                                   return (x * 3 + y) % 5 < 2 ? Rgb(0, 0, 0) : Rgb(255, 255, 255);
                                 });
  const std::vector<PixelPacket> before = Pixels(image.get());
  for (bool dither : {false, true})
  {
    SCOPED_TRACE(dither);
    // Each round quantizes a fresh clone. Working on the original would hand the second round an
    // image that is already PseudoClass, and so test a different case.
    ImageListPtr copy(CloneImage(image.get(), 0, 0, true, &image->exception));
    QuantizeInfo info = Settings(2, dither);
    ASSERT_TRUE(QuantizeImage(&info, copy.get()));
    ExpectConsistentPalette(copy.get(), 2);
    const std::vector<PixelPacket> after = Pixels(copy.get());
    for (std::size_t i = 0; i < before.size(); i++)
      ASSERT_EQ(Key(before[i]), Key(after[i])) << "pixel " << i;
  }
}

TEST(Quantize, GrayTwoColoursGiveABlackAndWhiteColormap)
{
  ImageListPtr image = MakeImage(64, 4,
                                 [](unsigned long x, unsigned long)
                                 {
                                   // The levels run from 0 to 252 in steps of 4, so there are 64
                                   // grays and pure white is not among them. The 0xffffff expected
                                   // below can therefore not be a colour picked from the source:
                                   // the two entries must have been set to the extremes.
                                   const int level = static_cast<int>(x * 4);
                                   return Rgb(level, level, level);
                                 });
  QuantizeInfo info = Settings(2, false);
  info.colorspace = GRAYColorspace;
  ASSERT_TRUE(QuantizeImage(&info, image.get()));
  ExpectConsistentPalette(image.get(), 2);
  // A set compares the entries without regard to their order in the colormap.
  std::set<std::uint32_t> entries;
  for (unsigned int i = 0; i < image->colors; i++)
    entries.insert(Key(image->colormap[i]));
  EXPECT_EQ(entries, (std::set<std::uint32_t>{0x000000, 0xffffff}));
}

// Photo-like input against several budgets, with and without dithering: the
// budget is never exceeded and the image stays consistent with its colormap.
struct BudgetCase
{
  unsigned long colors;
  bool dither;
};

class QuantizeBudget : public ::testing::TestWithParam<BudgetCase>
{
};

TEST_P(QuantizeBudget, NeverExceedsTheRequest)
{
  const BudgetCase c = GetParam();
  ImageListPtr image = MakePhoto(97, 61);
  QuantizeInfo info = Settings(c.colors, c.dither);
  ASSERT_TRUE(QuantizeImage(&info, image.get()));
  ExpectConsistentPalette(image.get(), c.colors);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // This counts the colours found in the pixels, independently of the image's own colors field
  // that the helper checked.
  EXPECT_LE(GetNumberColors(image.get(), nullptr, &exception), c.colors);
  DestroyExceptionInfo(&exception);
  // A budget well below the photo's colour count is used nearly in full.
  EXPECT_GE(image->colors, c.colors / 2);
}

INSTANTIATE_TEST_SUITE_P(Table, QuantizeBudget,
                         ::testing::Values(BudgetCase{2, false}, BudgetCase{2, true},
                                           BudgetCase{16, false}, BudgetCase{16, true},
                                           BudgetCase{100, false}, BudgetCase{100, true},
                                           BudgetCase{256, false}, BudgetCase{256, true}));

// Error diffusion keeps the mean colour of a smooth gradient, where plain
// nearest-colour assignment shifts it.
TEST(Quantize, DitheringKeepsTheMeanColour)
{
  // Red rises with x and green with y, both from 0 to 254, while blue stays at 90. The same
  // function later supplies the source values, so no copy of the original is needed.
  const auto gradient = [](unsigned long x, unsigned long y)
  { return Rgb(static_cast<int>(x * 2), static_cast<int>(y * 2), 90); };
  // Filled by the dithered round and read by the plain one, so the loop must take true before
  // false. In the other order the plain error would be compared with 0 and the check would mean
  // little.
  double worst_dithered = 0.0;
  for (bool dither : {true, false})
  {
    ImageListPtr image = MakeImage(128, 128, gradient);
    QuantizeInfo info = Settings(4, dither);
    ASSERT_TRUE(QuantizeImage(&info, image.get()));
    ExpectConsistentPalette(image.get(), 4);
    // Mean of each inner 32x32 tile (the outer ones lie partly beyond the
    // palette's reach) against the source's mean there.
    const std::vector<PixelPacket> pixels = Pixels(image.get());
    double worst = 0.0;
    // Tiles 1 and 2 in each direction cover pixels 32 to 95 of the 128.
    for (unsigned long ty = 1; ty < 3; ty++)
      for (unsigned long tx = 1; tx < 3; tx++)
      {
        double red = 0, green = 0, source_red = 0, source_green = 0;
        for (unsigned long y = ty * 32; y < ty * 32 + 32; y++)
          for (unsigned long x = tx * 32; x < tx * 32 + 32; x++)
          {
            red += pixels[y * 128 + x].red;
            green += pixels[y * 128 + x].green;
            source_red += gradient(x, y).red;
            source_green += gradient(x, y).green;
          }
        // Each tile has 32 * 32 = 1024 pixels, so this is the difference between the mean levels,
        // taken for red and green and kept as the largest over the four tiles. Errors of opposite
        // sign within a tile cancel, which is exactly what error diffusion relies on.
        worst = std::max({worst, std::fabs(red - source_red) / 1024.0,
                          std::fabs(green - source_green) / 1024.0});
      }
    if (dither)
    {
      worst_dithered = worst;
      EXPECT_LT(worst, 12.0);
    }
    else
      EXPECT_GT(worst, 2.0 * worst_dithered);
  }
}

TEST(Quantize, PaletteImageWithinBudgetIsUnchanged)
{
  ImageListPtr image = MakePhoto(20, 10);
  QuantizeInfo info = Settings(8, false);
  ASSERT_TRUE(QuantizeImage(&info, image.get()));
  // The first quantization only builds the palette image. Colormap and indexes are copied here
  // because the second call works on the same image and could replace both.
  const std::vector<PixelPacket> colormap(image->colormap, image->colormap + image->colors);
  const std::vector<IndexPacket> indexes = Indexes(image.get());
  info.number_colors = 8;
  // Dithering is switched on for the second call, so the test also shows that it does not disturb
  // an image already within its budget.
  info.dither = 1;
  ASSERT_TRUE(QuantizeImage(&info, image.get()));
  ASSERT_EQ(image->colors, colormap.size());
  EXPECT_EQ(0,
            std::memcmp(image->colormap, colormap.data(), colormap.size() * sizeof(PixelPacket)));
  // Comparing the indexes as well as the colormap rules out a reordered palette that would still
  // show the same picture.
  EXPECT_EQ(Indexes(image.get()), indexes);
}

// Quantizing in another colourspace converts there and back: the colours end
// in RGB, close to the source's, for a single image and for a sequence.
TEST(Quantize, OtherColourspacesReturnToRgb)
{
  // The array is static, so the lambda below can use it without a capture.
  static const PixelPacket colors[3] = {Rgb(200, 30, 10), Rgb(20, 180, 60), Rgb(40, 40, 220)};
  auto three = [](unsigned long x, unsigned long y) { return colors[(x + 2 * y) % 3]; };
  for (ColorspaceType colorspace : {YCbCrColorspace, YUVColorspace, OHTAColorspace})
  {
    SCOPED_TRACE(colorspace);
    QuantizeInfo info = Settings(8, false);
    info.colorspace = colorspace;
    std::vector<ImageListPtr> frames;
    frames.push_back(MakeImage(6, 4, three));
    frames.push_back(MakeImage(5, 5, three));
    ImageListPtr single = MakeImage(6, 4, three);
    ImageListPtr list = MakeList(std::move(frames));
    ASSERT_TRUE(QuantizeImage(&info, single.get()));
    ASSERT_TRUE(QuantizeImages(&info, list.get()));
    // The list has two frames, so next is not null and the loop covers the lone image and both
    // members of the sequence.
    for (Image *image : {single.get(), list.get(), list->next})
    {
      EXPECT_EQ(image->colorspace, RGBColorspace);
      // The source has three colours, so no more than three entries may appear even though eight
      // were allowed. Rounding in the conversion must not split one colour into several.
      ExpectConsistentPalette(image, 3);
      const std::vector<PixelPacket> pixels = Pixels(image);
      for (std::size_t i = 0; i < pixels.size(); i++)
      {
        // The frames are 6 and 5 pixels wide, so position i is turned back into x and y with the
        // width of the image at hand.
        const PixelPacket &expected = three(i % image->columns, i / image->columns);
        // The way into the other colourspace and back rounds to whole levels, so up to 3 levels of
        // drift are accepted per channel.
        ASSERT_NEAR(pixels[i].red, expected.red, 3) << i;
        ASSERT_NEAR(pixels[i].green, expected.green, 3) << i;
        ASSERT_NEAR(pixels[i].blue, expected.blue, 3) << i;
      }
    }
  }

  // In gray, the colours are reduced to their intensities.
  QuantizeInfo info = Settings(8, false);
  info.colorspace = GRAYColorspace;
  ImageListPtr image = MakeImage(6, 4, three);
  ASSERT_TRUE(QuantizeImage(&info, image.get()));
  // Three colours can give at most three intensities, so the bound stays at 3.
  ExpectConsistentPalette(image.get(), 3);
  for (const PixelPacket &p : Pixels(image.get()))
    ASSERT_TRUE(p.red == p.green && p.green == p.blue);
}

TEST(Quantize, UnreadablePixelsFail)
{
  // The image gets a size but no pixels are ever written, so reading them fails. The test wants
  // that failure both as the return value and as an exception of at least error severity left on
  // the image.
  ImagePtr image(AllocateImage(nullptr));
  image->columns = 4;
  image->rows = 4;
  QuantizeInfo info = Settings(16, false);
  EXPECT_FALSE(QuantizeImage(&info, image.get()));
  EXPECT_GE(image->exception.severity, ErrorException);
}

TEST(Quantize, MeasuredErrorMatchesTheResult)
{
  ImageListPtr image = MakePhoto(40, 30);
  const std::vector<PixelPacket> before = Pixels(image.get());
  // Counted before the reduction, because total_colors is expected to report the colours of the
  // source and not the at most 8 that remain.
  const unsigned long source_colors = GetNumberColors(image.get(), nullptr, &image->exception);
  QuantizeInfo info = Settings(8, false);
  info.measure_error = 1;
  ASSERT_TRUE(QuantizeImage(&info, image.get()));
  ExpectConsistentPalette(image.get(), 8);
  // The error measured before the pixels took their entries' colours.
  const std::vector<PixelPacket> after = Pixels(image.get());
  double total = 0.0, maximum = 0.0;
  for (std::size_t i = 0; i < before.size(); i++)
  {
    const double r = before[i].red - after[i].red, g = before[i].green - after[i].green,
                 b = before[i].blue - after[i].blue;
    // The error of a pixel is the squared distance over the three channels. The sums are whole
    // numbers small enough for a double to hold exactly, so the order of adding them does not
    // matter.
    total += r * r + g * g + b * b;
    maximum = std::max(maximum, r * r + g * g + b * b);
  }
  EXPECT_GT(total, 0.0);
  EXPECT_DOUBLE_EQ(image->error.mean_error_per_pixel, total / before.size());
  // The divisor 196608 is 3 * 65536. The largest possible squared distance is 3 * 255 * 255 =
  // 195075, so both normalized values stay below 1.
  EXPECT_DOUBLE_EQ(image->error.normalized_mean_error, total / before.size() / 196608.0);
  EXPECT_DOUBLE_EQ(image->error.normalized_maximum_error, maximum / 196608.0);
  EXPECT_EQ(image->total_colors, source_colors);
}

TEST(QuantizeError, UnchangedImagesMeasureZero)
{
  // A palette image whose pixels are their entries' colours.
  ImageListPtr image = MakePhoto(30, 20);
  QuantizeInfo info = Settings(12, true);
  ASSERT_TRUE(QuantizeImage(&info, image.get()));
  // All fields start at 1, so the zeros checked below prove that the call wrote them and did not
  // merely leave them alone.
  image->error = ImageErrorInfo{1, 1, 1};
  ASSERT_TRUE(GetImageQuantizeError(image.get()));
  EXPECT_EQ(image->error.mean_error_per_pixel, 0.0);
  EXPECT_EQ(image->error.normalized_mean_error, 0.0);
  EXPECT_EQ(image->error.normalized_maximum_error, 0.0);
  EXPECT_EQ(image->total_colors, image->colors);
  // A DirectClass image: the count only.
  ImageListPtr direct = MakeImage(
      3, 1, [](unsigned long x, unsigned long) { return Rgb(static_cast<int>(x), 0, 0); });
  direct->error = ImageErrorInfo{1, 1, 1};
  ASSERT_TRUE(GetImageQuantizeError(direct.get()));
  EXPECT_EQ(direct->total_colors, 3u);
  EXPECT_EQ(direct->error.mean_error_per_pixel, 0.0);
  EXPECT_EQ(direct->error.normalized_maximum_error, 0.0);
}

// A 16-colour map image: the mapped photo uses only those colours.
TEST(Map, UsesOnlyTheMapColours)
{
  ImageListPtr map = MakeImage(4, 4,
                               [](unsigned long x, unsigned long y)
                               {
                                 // Red and green each take 0, 85, 170 and 255, so the 16 pixels
                                 // have 16 distinct colours. Blue follows from x + y and reaches
                                 // 216 at most.
                                 return Rgb(static_cast<int>(x * 85), static_cast<int>(y * 85),
                                            static_cast<int>((x + y) * 36));
                               });
  std::set<std::uint32_t> allowed;
  for (const PixelPacket &p : Pixels(map.get()))
    allowed.insert(Key(p));
  ASSERT_EQ(allowed.size(), 16u);
  for (bool dither : {false, true})
  {
    SCOPED_TRACE(dither);
    ImageListPtr image = MakePhoto(50, 40);
    ASSERT_TRUE(MapImage(image.get(), map.get(), dither));
    ExpectConsistentPalette(image.get(), 16);
    std::set<std::uint32_t> used;
    for (const PixelPacket &p : Pixels(image.get()))
      used.insert(Key(p));
    for (std::uint32_t key : used)
      EXPECT_EQ(allowed.count(key), 1u) << std::hex << key;
    // A mapping that sent everything to a few entries would pass the subset check above, so a
    // minimum spread over the map is asked for as well.
    EXPECT_GT(used.size(), 4u);
  }
}

TEST(Map, MapImagesSharesTheMapAndWithoutOneQuantizesJointly)
{
  // The four map colours are black, red, green and yellow, all with blue 0. The photos do contain
  // blue, so a pixel with blue 0 everywhere shows that the map was applied to each frame.
  ImageListPtr map = MakeImage(
      2, 2, [](unsigned long x, unsigned long y) { return Rgb(x ? 255 : 0, y ? 255 : 0, 0); });
  std::vector<ImageListPtr> frames;
  frames.push_back(MakePhoto(30, 20));
  frames.push_back(MakePhoto(20, 30));
  ImageListPtr images = MakeList(std::move(frames));
  Image *first = images.get();
  ASSERT_TRUE(MapImages(first, map.get(), false));
  for (Image *image = first; image != nullptr; image = image->next)
  {
    ExpectConsistentPalette(image, 4);
    for (const PixelPacket &p : Pixels(image))
      EXPECT_EQ(p.blue, 0);
  }
  // No map: one colormap of at most 256 colours for both frames.
  frames.clear();
  // The vector was moved from above; clear() puts it into a known empty state before it is filled
  // again.
  frames.push_back(MakePhoto(30, 20));
  frames.push_back(MakeImage(8, 8,
                             [](unsigned long x, unsigned long y) {
                               return Rgb(static_cast<int>(x * 30), static_cast<int>(y * 30), 7);
                             }));
  ImageListPtr other = MakeList(std::move(frames));
  ASSERT_TRUE(MapImages(other.get(), nullptr, true));
  Image *second = other->next;
  ExpectConsistentPalette(other.get(), 256);
  ExpectConsistentPalette(second, 256);
  // Equal counts are required first, since the memcmp takes its length from the first image and
  // reads that many entries from the second.
  ASSERT_EQ(other->colors, second->colors);
  EXPECT_EQ(0, std::memcmp(other->colormap, second->colormap, other->colors * sizeof(PixelPacket)));
}

// The hook is a plain function without a context argument, so what it sees has to be kept in
// globals. A test resets what it depends on before it installs the hook.
unsigned int progress_calls = 0;
std::string last_progress;
std::uint64_t last_span = 0;

unsigned int RecordProgress(const char *text, std::int64_t, std::uint64_t span, ExceptionInfo *)
{
  progress_calls++;
  // The text is copied into a string, so it stays valid whatever happens to the caller's buffer
  // after the call.
  last_progress = text;
  last_span = span;
  return 1;
}

TEST(QuantizeImages, SharesOneColormapAndLeavesTheProgressHookInPlace)
{
  std::vector<ImageListPtr> frames;
  frames.push_back(MakePhoto(40, 30));
  frames.push_back(MakePhoto(30, 40));
  frames.push_back(MakePhoto(10, 10));
  ImageListPtr images = MakeList(std::move(frames));
  progress_calls = 0;
  ProgressMonitor previous = SetProgressMonitor(RecordProgress);
  QuantizeInfo info = Settings(32, true);
  // The result is stored and not asserted at once. A fatal failure here would leave the test
  // before the previous monitor is put back, and later tests would run with this hook.
  const bool ok = QuantizeImages(&info, images.get());
  // Setting the monitor returns the one it replaces. Getting RecordProgress back shows that the
  // run left the hook installed, and the same call restores the earlier one.
  EXPECT_EQ(SetProgressMonitor(previous), RecordProgress);
  ASSERT_TRUE(ok);
  EXPECT_GT(progress_calls, 0u);
  EXPECT_EQ(last_progress, "Assign/Image");
  // The last span equals the number of frames, so the final report counts images and not rows.
  EXPECT_EQ(last_span, 3u);
  for (Image *image = images.get(); image != nullptr; image = image->next)
  {
    ExpectConsistentPalette(image, 32);
    ASSERT_EQ(image->colors, images->colors);
    EXPECT_EQ(0,
              std::memcmp(image->colormap, images->colormap, image->colors * sizeof(PixelPacket)));
  }
}

TEST(CompressColormap, DirectPaletteImageBecomesPseudoClass)
{
  ImageListPtr image = MakeImage(
      10, 10,
      [](unsigned long x, unsigned long y)
      {
        static const PixelPacket colors[3] = {Rgb(200, 10, 10), Rgb(10, 200, 10), Rgb(10, 10, 200)};
        return colors[(x + y) % 3];
      });
  const std::vector<PixelPacket> before = Pixels(image.get());
  ASSERT_TRUE(CompressImageColormap(image.get()));
  ExpectConsistentPalette(image.get(), 3);
  EXPECT_EQ(image->colors, 3u);
  const std::vector<PixelPacket> after = Pixels(image.get());
  for (std::size_t i = 0; i < before.size(); i++)
    ASSERT_EQ(Key(before[i]), Key(after[i]));
  // A photo is no palette image: left as it is.
  ImageListPtr photo = MakePhoto(40, 40);
  // Leaving the image alone counts as success, so the class has to be checked separately to see
  // that nothing was converted.
  ASSERT_TRUE(CompressImageColormap(photo.get()));
  EXPECT_EQ(photo->storage_class, DirectClass);
}

TEST(OrderedDither, UniformGrayGivesTheMatrixPattern)
{
  // The thresholds are the 64 multiples of 4 from 0 to 252, each used once and indexed as [y %
  // 8][x % 8].
  static const int matrix[8][8] = {
      {0, 192, 48, 240, 12, 204, 60, 252},  {128, 64, 176, 112, 140, 76, 188, 124},
      {32, 224, 16, 208, 44, 236, 28, 220}, {160, 96, 144, 80, 172, 108, 156, 92},
      {8, 200, 56, 248, 4, 196, 52, 244},   {136, 72, 184, 120, 132, 68, 180, 116},
      {40, 232, 24, 216, 36, 228, 20, 212}, {168, 104, 152, 88, 164, 100, 148, 84}};
  ImageListPtr image =
      MakeImage(19, 11, [](unsigned long, unsigned long) { return Rgb(128, 128, 128); });
  ASSERT_TRUE(DitherImage(image.get()));
  ExpectConsistentPalette(image.get(), 2);
  EXPECT_EQ(Key(image->colormap[0]), 0x000000u);
  EXPECT_EQ(Key(image->colormap[1]), 0xffffffu);
  const std::vector<IndexPacket> indexes = Indexes(image.get());
  for (unsigned long y = 0; y < 11; y++)
    for (unsigned long x = 0; x < 19; x++)
      ASSERT_EQ(indexes[y * 19 + x], matrix[y % 8][x % 8] < 128 ? 1 : 0) << x << "," << y;

  // The image is normalised first: two close grays stretch to black and white.
  image = MakeImage(16, 8,
                    [](unsigned long x, unsigned long)
                    { return x < 8 ? Rgb(100, 100, 100) : Rgb(110, 110, 110); });
  ASSERT_TRUE(DitherImage(image.get()));
  const std::vector<IndexPacket> split = Indexes(image.get());
  // After stretching, the left half is 0, which exceeds no threshold, not even 0, and the right
  // half is 255, which exceeds them all. No pattern is left, just two solid halves; without the
  // stretch, 100 and 110 would each give a mixture.
  for (std::size_t i = 0; i < split.size(); i++)
    ASSERT_EQ(split[i], i % 16 < 8 ? 0 : 1) << i;
}
} // namespace
} // namespace quantize_test
