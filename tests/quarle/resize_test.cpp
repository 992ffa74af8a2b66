// Resizing: the filter table and its contribution weights, the choice of the
// undefined filter, point passes that keep a palette, area averaging, fixed
// doubling and halving, thumbnails, and Pillow as an independent resizer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quarle/cpu.h"
#include "tests/common/raster_oracle.h"
#include "tests/common/pixel_fixture.h"
#include "quarle/quarle.h"

namespace
{
using fixture::MakeImage;
using fixture::ReadIndexes;
using fixture::ReadPixels;
using fixture::Rgba;

using Exception = ScopedException;

// A gray ramp that repeats on every row: sample value at column x.
std::vector<PixelPacket> RowPattern(unsigned long columns, unsigned long rows, int (*value)(int))
{
  std::vector<PixelPacket> pixels;
  for (unsigned long y = 0; y < rows; y++)
    for (unsigned long x = 0; x < columns; x++)
    {
      const int v = value(static_cast<int>(x));
      // Green falls as red rises and blue wraps at 256, so swapped channels or a filter applied to
      // only one of them would show.
      pixels.push_back(Rgba(v, 255 - v, (v * 7) & 0xff));
    }
  return pixels;
}

// Since 37 is odd, 256 neighbouring columns all get different values. The row starts 11, 48, 85,
// 122, 159, 196, 233, 14: steep steps that make a wrong weight or a shifted column visible.
int Zigzag(int x)
{
  return (x * 37 + 11) % 256;
}

// A palette image of four colours whose pixels take index (x + y) % 4.
ImagePtr MakePalette(unsigned long columns, unsigned long rows)
{
  // The raw pointer is handed to an ImagePtr only at the end. The checks before that are EXPECT,
  // not ASSERT, so a failed one does not leave the function early.
  Image *image = AllocateImage(nullptr);
  image->columns = columns;
  image->rows = rows;
  EXPECT_TRUE(AllocateImageColormap(image, 4));
  const PixelPacket colors[4] = {Rgba(10, 20, 30), Rgba(200, 0, 50), Rgba(0, 255, 0),
                                 Rgba(90, 90, 250)};
  for (int i = 0; i < 4; i++)
    image->colormap[i] = colors[i];
  image->storage_class = PseudoClass;
  for (unsigned long y = 0; y < rows; y++)
  {
    // Each row is set, filled and synced before the next. The index pointer is fetched after
    // SetImagePixels because it belongs to the row just opened.
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), columns, 1);
    IndexPacket *indexes = GetIndexes(image);
    for (unsigned long x = 0; x < columns; x++)
    {
      indexes[x] = static_cast<IndexPacket>((x + y) % 4);
      // The colour is written along with the index, so the direct pixels and the palette agree.
      q[x] = colors[indexes[x]];
    }
    EXPECT_TRUE(SyncImagePixels(image));
  }
  return ImagePtr(image);
}

// A photo-like picture: smooth shading, fine grain and a few hard edges.
std::vector<PixelPacket> Photo(unsigned long columns, unsigned long rows)
{
  std::vector<PixelPacket> pixels;
  // The state of this xorshift generator must not be zero, since zero would stay zero. The fixed
  // seed gives the same picture on each run.
  std::uint32_t noise = 2463534242u;
  for (unsigned long y = 0; y < rows; y++)
    for (unsigned long x = 0; x < columns; x++)
    {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      const double u = x / 40.0, v = y / 30.0;
      double base[3] = {128 + 90 * std::sin(u) * std::cos(v), 120 + 80 * std::cos(u * 0.7 + v),
                        110 + 70 * std::sin(u * 0.3 - v * 1.3)};
      // The picture is cut into tiles of 50 x 40 pixels, and every third one along a row or column
      // gets a fixed red and green. Blue keeps its shading, so the hard edges appear in two
      // channels only.
      if ((x / 50 + y / 40) % 3 == 0)
        base[0] = 240, base[1] = 30;
      int s[3];
      for (int c = 0; c < 3; c++)
      {
        // Each channel takes four bits from its own byte of the noise, 0 to 15, which shifts the
        // value by -7.5 to +7.5.
        const double value = base[c] + static_cast<int>((noise >> (8 * c)) & 15) - 7.5;
        // With these amplitudes the values stay between 22.5 and 247.5, so the clamp only matters
        // if the shading or the grain is made stronger.
        s[c] = value < 0 ? 0 : (value > 255 ? 255 : static_cast<int>(value));
      }
      pixels.push_back(Rgba(s[0], s[1], s[2]));
    }
  return pixels;
}

// Packs the pixels as red, green, blue in row order, three bytes each and without opacity. This is
// the layout Pillow's 'RGB' mode reads and writes, so both sides can be compared byte by byte.
std::string RgbBytes(const std::vector<PixelPacket> &pixels)
{
  std::string bytes;
  for (const PixelPacket &p : pixels)
  {
    bytes += static_cast<char>(p.red);
    bytes += static_cast<char>(p.green);
    bytes += static_cast<char>(p.blue);
  }
  return bytes;
}

TEST(ResizeTest, TriangleHalvingUsesQuarterWeightsInsideAndRenormalisedEdges)
{
  ImagePtr image = MakeImage(100, 100, RowPattern(100, 100, Zigzag));
  Exception exception;
  ImagePtr result(ResizeImage(image.get(), 50, 50, TriangleFilter, 1.0, exception.get()));
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(result->columns, 50u);
  ASSERT_EQ(result->rows, 50u);
  const std::vector<PixelPacket> pixels = ReadPixels(result.get());
  auto red = [](int x) { return Zigzag(x); };
  // Columns 0 and 49 are left out because their filter window is cut off at the border. For x = 1
  // the sum is 48 + 3 * 85 + 3 * 122 + 159 = 828, and 828 / 8 = 103.5 must round up to 104, which
  // is what adding 4 before the integer division gives.
  for (int x = 1; x < 49; x++)
  {
    // 1/8, 3/8, 3/8, 1/8 are exact in binary: the sum is exactly S / 8.
    const int sum = red(2 * x - 1) + 3 * red(2 * x) + 3 * red(2 * x + 1) + red(2 * x + 2);
    EXPECT_EQ(pixels[static_cast<std::size_t>(x)].red, (sum + 4) / 8) << "column " << x;
    // All source rows are alike, so the vertical pass must leave the last row with the same
    // values, even though its window is cut off too.
    EXPECT_EQ(pixels[49 * 50 + static_cast<std::size_t>(x)].red, (sum + 4) / 8);
  }
  // The edges take three columns with weights 3/4, 3/4, 1/4 scaled to sum 1.
  const double first = 0.75 / 1.75 * red(0) + 0.75 / 1.75 * red(1) + 0.25 / 1.75 * red(2);
  const double last = 0.25 / 1.75 * red(97) + 0.75 / 1.75 * red(98) + 0.75 / 1.75 * red(99);
  // The sevenths are not exact in binary, so no integer formula is used here: about 37.43 is
  // expected at the left edge, and rounding may move it by up to a half.
  EXPECT_NEAR(pixels[0].red, first, 0.5 + 1e-9);
  EXPECT_NEAR(pixels[49].red, last, 0.5 + 1e-9);
}

// Each case is resized three times: with the undefined filter, with the filter it should stand
// for, and with the other candidate. The last must differ, or the equality would prove nothing
// about the choice. The source has 1600 pixels: 60 x 41 = 2460 counts as enlarged, while 60 x 10 =
// 600 counts as shrunk although it is wider. The palette and matte cases shrink as well, so only
// their image kind can lead to Mitchell.
TEST(ResizeTest, UndefinedFilterChoosesMitchellOrLanczos)
{
  struct Case
  {
    const char *name;
    bool palette, matte;
    unsigned long columns, rows;
    FilterType expected;
  } cases[] = {
      {"palette image", true, false, 30, 20, MitchellFilter},
      {"matte image", false, true, 30, 20, MitchellFilter},
      {"enlarged by area", false, false, 60, 41, MitchellFilter},
      {"shrunk", false, false, 30, 20, LanczosFilter},
      {"wider but smaller by area", false, false, 60, 10, LanczosFilter},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ImagePtr image =
        c.palette ? MakePalette(40, 40) : MakeImage(40, 40, RowPattern(40, 40, Zigzag), c.matte);
    Exception exception;
    ImagePtr chosen(
        ResizeImage(image.get(), c.columns, c.rows, UndefinedFilter, 1.0, exception.get()));
    ImagePtr expected(
        ResizeImage(image.get(), c.columns, c.rows, c.expected, 1.0, exception.get()));
    ImagePtr other(ResizeImage(image.get(), c.columns, c.rows,
                               c.expected == MitchellFilter ? LanczosFilter : MitchellFilter, 1.0,
                               exception.get()));
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(ReadPixels(chosen.get()), ReadPixels(expected.get()));
    EXPECT_NE(ReadPixels(chosen.get()), ReadPixels(other.get()));
  }
}

TEST(ResizeTest, PointPassesCopyPixelsAndKeepThePalette)
{
  // Doubling leaves both filters with a window of about one source pixel, so nothing is blended
  // and the indexes can be carried over.
  for (FilterType filter : {PointFilter, BoxFilter})
  {
    SCOPED_TRACE(filter);
    ImagePtr image = MakePalette(5, 4);
    Exception exception;
    ImagePtr result(ResizeImage(image.get(), 10, 8, filter, 1.0, exception.get()));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->storage_class, PseudoClass);
    const std::vector<IndexPacket> indexes = ReadIndexes(result.get());
    const std::vector<PixelPacket> pixels = ReadPixels(result.get());
    ASSERT_EQ(indexes.size(), 80u);
    for (unsigned long y = 0; y < 8; y++)
      for (unsigned long x = 0; x < 10; x++)
      {
        const std::size_t i = y * 10 + x;
        // Each source pixel becomes a 2 x 2 block: output (3, 2) comes from source (1, 1) and has
        // index 2.
        EXPECT_EQ(indexes[i], (x / 2 + y / 2) % 4) << x << "," << y;
        // The colour is looked up in the result's own colormap, so a result with the right indexes
        // but a damaged palette fails.
        EXPECT_EQ(pixels[i], result->colormap[indexes[i]]);
      }
  }
  // Shrinking with a box widens the support past one half: direct colours.
  ImagePtr image = MakePalette(8, 8);
  Exception exception;
  ImagePtr shrunk(ResizeImage(image.get(), 4, 4, BoxFilter, 1.0, exception.get()));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(shrunk->storage_class, DirectClass);
}

TEST(ResizeTest, SameSizeCopiesOnlyWithUnitBlur)
{
  ImagePtr image = MakeImage(16, 16, fixture::TestColors());
  Exception exception;
  ImagePtr copy(ResizeImage(image.get(), 16, 16, LanczosFilter, 1.0, exception.get()));
  // A blur of 2 widens the filter even at an unchanged size, so the shortcut for equal sizes must
  // look at the blur as well.
  ImagePtr blurred(ResizeImage(image.get(), 16, 16, LanczosFilter, 2.0, exception.get()));
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(blurred, nullptr);
  EXPECT_EQ(ReadPixels(copy.get()), ReadPixels(image.get()));
  EXPECT_NE(ReadPixels(blurred.get()), ReadPixels(image.get()));
}

// A flat image stays flat only if the weights of each output pixel sum to one, also at the borders
// where the window is cut off. One target shrinks both directions and the other enlarges both.
TEST(ResizeTest, EveryFilterKeepsAFlatImageFlat)
{
  // Opacity has a value of its own and the image is made with matte on, so the fourth channel is
  // checked with the colours.
  const std::vector<PixelPacket> flat(24 * 18, Rgba(77, 140, 201, 30));
  ImagePtr image = MakeImage(24, 18, flat, true);
  // Starts at UndefinedFilter, so the automatic choice is covered too. The loop relies on the
  // filter values being consecutive up to SincFilter.
  for (int f = UndefinedFilter; f <= SincFilter; f++)
    for (auto [columns, rows] : {std::pair{9ul, 7ul}, std::pair{50ul, 31ul}})
    {
      SCOPED_TRACE(testing::Message() << "filter " << f << " to " << columns << "x" << rows);
      Exception exception;
      ImagePtr result(ResizeImage(image.get(), columns, rows, static_cast<FilterType>(f), 1.0,
                                  exception.get()));
      ASSERT_NE(result, nullptr);
      for (const PixelPacket &p : ReadPixels(result.get()))
        ASSERT_EQ(p, Rgba(77, 140, 201, 30));
    }
}

TEST(ResizeTest, ZeroSizesAreRefusedWithOneReason)
{
  ImagePtr image = MakeImage(4, 4, std::vector<PixelPacket>(16, Rgba(1, 2, 3)));
  using Operation = Image *(*)(const Image *, unsigned long, unsigned long, ExceptionInfo *);
  // ResizeImage takes two more arguments, so a lambda without captures adapts it to the common
  // function pointer type; the other four fit as they are.
  const Operation operations[] = {
      [](const Image *i, unsigned long c, unsigned long r, ExceptionInfo *e)
      { return ResizeImage(i, c, r, TriangleFilter, 1.0, e); },
      SampleImage, ScaleImage, ZoomImage, ThumbnailImage};
  for (Operation operation : operations)
    for (auto [columns, rows] : {std::pair{0ul, 4ul}, std::pair{4ul, 0ul}})
    {
      Exception exception;
      EXPECT_EQ(operation(image.get(), columns, rows, exception.get()), nullptr);
      EXPECT_EQ(exception.record.severity, ImageError);
      EXPECT_STREQ(exception.record.reason, "UnableToResizeImage");
      EXPECT_STREQ(exception.record.description, "NegativeOrZeroImageSize");
    }
}

// The plans and row buffers of a huge target size are charged as working
// memory before they are made: the operation fails at once, and gives back
// all it took.
TEST(ResizeTest, HugeTargetsFailBeforeTheirPlansAreMade)
{
  ImagePtr image = MakeImage(16, 16, fixture::TestColors());
  // The limit is global to the process and is put back at the end. The loop uses EXPECT only,
  // because an ASSERT would return early and leave the small limit to the tests that follow.
  const unsigned long saved = GetQuarleResourceLimit(MemoryResource);
  SetQuarleResourceLimit(MemoryResource, 256);
  // Taken after the source image exists, so the later comparison covers just what the operations
  // themselves charge and release.
  const SignedSize before = GetWorkingMemory();
  using Operation = Image *(*)(const Image *, unsigned long, unsigned long, ExceptionInfo *);
  const std::pair<Operation, const char *> operations[] = {
      {[](const Image *i, unsigned long c, unsigned long r, ExceptionInfo *e)
       { return ResizeImage(i, c, r, LanczosFilter, 1.0, e); },
       "UnableToResizeImage"},
      {SampleImage, "UnableToSampleImage"},
      {ScaleImage, "UnableToScaleImage"}};
  for (const auto &[operation, description] : operations)
  {
    SCOPED_TRACE(description);
    Exception exception;
    EXPECT_EQ(operation(image.get(), 99999999, 99999999, exception.get()), nullptr);
    EXPECT_EQ(exception.record.severity, ResourceLimitError);
    EXPECT_STREQ(exception.record.reason, "MemoryAllocationFailed");
    EXPECT_STREQ(exception.record.description, description);
    EXPECT_EQ(GetWorkingMemory(), before);
  }
  SetQuarleResourceLimit(MemoryResource, saved);
}

TEST(ResizeTest, AStoppedPassIsAFailure)
{
  ImagePtr image = MakeImage(16, 16, fixture::TestColors());
  // The monitor is declared after the image is built and stays in place until the test ends, so
  // the resize runs under it.
  fixture::ScopedProgressMonitor stop(fixture::StopProgress);
  Exception exception;
  EXPECT_EQ(ResizeImage(image.get(), 8, 8, LanczosFilter, 1.0, exception.get()), nullptr);
  // The stop is the reason, not a lack of memory.
  EXPECT_EQ(exception.record.severity, MonitorError);
  EXPECT_STREQ(exception.record.reason, "OperationCancelled");
  EXPECT_STREQ(exception.record.description, "Resize/Image");
}

// Reference values from mpmath's besselj(1, x).
TEST(ResizeTest, BesselOrderOneMatchesReferenceValues)
{
  // The function is odd, so the negative arguments must give the sign-reversed value. 7.9 and 8.0
  // lie close together and would show a jump between them, and 100 tests the far oscillating
  // range.
  const struct
  {
    double x, j1;
  } cases[] = {{0.0, 0.0},
               {0.5, 0.24226845767487389},
               {1.0, 0.44005058574493352},
               {2.5, 0.49709410246427405},
               {-3.0, -0.33905895852593646},
               {7.9, 0.2191793999217512},
               {8.0, 0.23463634685391462},
               {10.0, 0.043472746168861437},
               {-20.0, -0.066833124175850046},
               {100.0, -0.077145352014112158}};
  for (const auto &c : cases)
    EXPECT_NEAR(BesselOrderOne(c.x), c.j1, 1e-9) << c.x;
}

TEST(ResizeTest, FilterTableRows)
{
  EXPECT_EQ(GetFilterInfo(PointFilter).support, 0.0);
  EXPECT_EQ(GetFilterInfo(LanczosFilter).support, 3.0);
  EXPECT_EQ(GetFilterInfo(BesselFilter).support, 3.2383);
  // A value outside the table must still give a usable row, here one with support 0 like the point
  // filter's.
  EXPECT_EQ(GetFilterInfo(static_cast<FilterType>(99)).support, 0.0);
  const FilterInfo &bessel = GetFilterInfo(BesselFilter);
  // pi / 4 is the limit of J1(pi x) / (2 x) as x goes to 0, where the quotient itself would be 0 /
  // 0.
  EXPECT_DOUBLE_EQ(bessel.function(0.0, bessel.support), 3.141592653589793 / 4.0);
  const FilterInfo &mitchell = GetFilterInfo(MitchellFilter);
  // These are the cubic's values for B = C = 1/3: (6 - 2B) / 6 = 8/9 at the centre and B / 6 =
  // 1/18 at distance one. With both neighbours the sum is 8/9 + 2/18 = 1.
  EXPECT_DOUBLE_EQ(mitchell.function(0.0, 2.0), 8.0 / 9.0);
  EXPECT_NEAR(mitchell.function(1.0, 2.0), 1.0 / 18.0, 1e-12);
  EXPECT_EQ(mitchell.function(2.0, 2.0), 0.0);
  const FilterInfo &triangle = GetFilterInfo(TriangleFilter);
  // The end of the support already has weight zero, and the argument is signed: the distance may
  // be negative.
  EXPECT_EQ(triangle.function(-1.0, 1.0), 0.0);
  EXPECT_EQ(triangle.function(0.25, 1.0), 0.75);
}

TEST(ScaleTest, ThreeColumnsToTwoAverageByArea)
{
  // The samples are chosen so that each average is a whole number, for example 60 / 3 + 2 * 90 / 3
  // = 80 in red, and rounding plays no part in the result.
  ImagePtr image = MakeImage(3, 1, {Rgba(30, 0, 255), Rgba(60, 3, 255), Rgba(90, 9, 0)});
  Exception exception;
  ImagePtr result(ScaleImage(image.get(), 2, 1, exception.get()));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->storage_class, DirectClass);
  // (2/3) s0 + (1/3) s1 and (1/3) s1 + (2/3) s2.
  EXPECT_EQ(ReadPixels(result.get()),
            (std::vector<PixelPacket>{Rgba(40, 1, 255), Rgba(80, 7, 85)}));
}

TEST(ScaleTest, RowsAndColumnsAverageByArea)
{
  std::vector<PixelPacket> pixels;
  for (int i = 0; i < 16; i++)
    pixels.push_back(Rgba(i * 16, 255 - i * 16, 100));
  ImagePtr image = MakeImage(4, 4, pixels);
  Exception exception;
  ImagePtr half(ScaleImage(image.get(), 2, 2, exception.get()));
  ASSERT_NE(half, nullptr);
  // Each output is the mean of a 2 x 2 block: red 16 (i) averaged.
  const std::vector<PixelPacket> got = ReadPixels(half.get());
  EXPECT_EQ(got[0].red, 40);  // (0 + 16 + 64 + 80) / 4
  EXPECT_EQ(got[1].red, 72);  // (32 + 48 + 96 + 112) / 4
  EXPECT_EQ(got[2].red, 168); // (128 + 144 + 192 + 208) / 4
  // (160 + 176 + 224 + 240) / 4
  EXPECT_EQ(got[3].red, 200);
  // Growing by odd factors never writes past a row and keeps a flat image flat.
  ImagePtr flat = MakeImage(7, 5, std::vector<PixelPacket>(35, Rgba(9, 99, 199)));
  // The sizes mix shrinking and growing, reduce the whole image to one pixel, and include two that
  // change a single direction: 7 x 9 keeps the columns and 20 x 5 keeps the rows.
  for (auto [columns, rows] : {std::pair{3ul, 2ul}, std::pair{11ul, 13ul}, std::pair{1ul, 1ul},
                               std::pair{7ul, 9ul}, std::pair{20ul, 5ul}})
  {
    ImagePtr scaled(ScaleImage(flat.get(), columns, rows, exception.get()));
    ASSERT_NE(scaled, nullptr);
    for (const PixelPacket &p : ReadPixels(scaled.get()))
      ASSERT_EQ(p, Rgba(9, 99, 199)) << columns << "x" << rows;
  }
}

TEST(SampleTest, PicksSourcePixelsAndKeepsThePalette)
{
  ImagePtr image = MakePalette(6, 6);
  Exception exception;
  ImagePtr result(SampleImage(image.get(), 4, 3, exception.get()));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->storage_class, PseudoClass);
  const std::vector<IndexPacket> indexes = ReadIndexes(result.get());
  ASSERT_EQ(indexes.size(), 12u);
  for (unsigned long y = 0; y < 3; y++)
    for (unsigned long x = 0; x < 4; x++)
    {
      // Integer division picks source columns 0, 1, 3, 4 and rows 0, 2, 4. Output (2, 1) therefore
      // reads source (3, 2), whose index is 5 % 4 = 1.
      const unsigned long sx = x * 6 / 4, sy = y * 6 / 3;
      EXPECT_EQ(indexes[y * 4 + x], (sx + sy) % 4);
    }
}

TEST(MagnifyMinifyTest, SizesAndValues)
{
  Exception exception;
  const struct
  {
    // Minifying halves and rounds down but never below one: 7 rows become 3, and a single row
    // stays.
    unsigned long columns, rows, minified_columns, minified_rows;
  } sizes[] = {{1, 1, 1, 1}, {3, 3, 1, 1}, {10, 7, 5, 3}, {4, 9, 2, 4}};
  for (const auto &s : sizes)
  {
    ImagePtr image = MakeImage(s.columns, s.rows,
                               std::vector<PixelPacket>(s.columns * s.rows, Rgba(50, 60, 70)));
    // A pixel read beyond the border repeats the nearest edge pixel, so the flat colour is
    // expected even where the filter is larger than the image, as with 1 x 1.
    SetImageVirtualPixelMethod(image.get(), EdgeVirtualPixelMethod);
    ImagePtr minified(MinifyImage(image.get(), exception.get()));
    ImagePtr magnified(MagnifyImage(image.get(), exception.get()));
    ASSERT_NE(minified, nullptr);
    ASSERT_NE(magnified, nullptr);
    EXPECT_EQ(minified->columns, s.minified_columns);
    EXPECT_EQ(minified->rows, s.minified_rows);
    EXPECT_EQ(magnified->columns, 2 * s.columns);
    EXPECT_EQ(magnified->rows, 2 * s.rows);
    for (const PixelPacket &p : ReadPixels(minified.get()))
      EXPECT_EQ(p, Rgba(50, 60, 70));
    for (const PixelPacket &p : ReadPixels(magnified.get()))
      EXPECT_EQ(p, Rgba(50, 60, 70));
  }
  // 2 x 3: columns are averaged half up, the middle rows of three.
  ImagePtr image = MakeImage(2, 3,
                             {Rgba(0, 0, 0), Rgba(9, 0, 0), Rgba(100, 0, 0), Rgba(109, 0, 0),
                              Rgba(200, 0, 0), Rgba(209, 0, 0)});
  ImagePtr magnified(MagnifyImage(image.get(), exception.get()));
  ASSERT_NE(magnified, nullptr);
  // Only red varies in the source. Collecting it as int lets a failed comparison print plain
  // numbers.
  std::vector<int> red;
  for (const PixelPacket &p : ReadPixels(magnified.get()))
    red.push_back(p.red);
  // Across a row, 0 and 9 average to 4.5, which becomes 5. The last column has no right neighbour
  // and is repeated, which gives 0, 5, 9, 9.
  EXPECT_EQ(red, (std::vector<int>{0,   5,   9,   9,   // row 0 doubled across
                                   50,  55,  59,  59,  // between rows 0 and 2
                                   100, 105, 109, 109, // row 1 doubled
                                   100, 105, 109, 109, // copy of row 2 (k counts source rows)
                                   200, 205, 209, 209, 200, 205, 209, 209}));
}

TEST(ThumbnailTest, ProfilesGoOnlyOnTheSampledPath)
{
  ImagePtr image = MakeImage(40, 40, std::vector<PixelPacket>(1600, Rgba(5, 6, 7)));
  unsigned char iptc[] = {0x1c, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02};
  unsigned char exif[] = {'E', 'x', 'i', 'f', 0, 0};
  ASSERT_TRUE(ProfileImage(image.get(), "iptc", iptc, sizeof(iptc), true));
  ASSERT_TRUE(ProfileImage(image.get(), "exif", exif, sizeof(exif), true));
  Exception exception;
  // The ratio is that of the pixel counts: 400 / 1600 here and 100 / 1600 below. The two sizes
  // must stay on either side of the point where the thumbnail switches to sampling first.
  ImagePtr large(ThumbnailImage(image.get(), 20, 20, exception.get())); // ratio 0.25
  ImagePtr small(ThumbnailImage(image.get(), 10, 10, exception.get())); // ratio 0.0625
  ASSERT_NE(large, nullptr);
  ASSERT_NE(small, nullptr);
  // The IPTC profile has its own field, while the EXIF one is counted among the generic profiles,
  // so both kinds of storage are checked.
  EXPECT_EQ(large->iptc_profile.length, sizeof(iptc));
  EXPECT_EQ(large->generic_profiles, 1u);
  EXPECT_EQ(small->iptc_profile.length, 0u);
  EXPECT_EQ(small->generic_profiles, 0u);
  EXPECT_EQ(small->columns, 10u);
  for (const PixelPacket &p : ReadPixels(small.get()))
    EXPECT_EQ(p, Rgba(5, 6, 7));
}

// The two passes as the algorithm states them, one destination column (or
// row) at a time in plain double arithmetic, on pixels held in a vector.
struct Plane
{
  unsigned long columns, rows;
  std::vector<PixelPacket> pixels;
};

// Resizes one direction and returns a new plane; a full resize is two calls, the second on the
// result of the first. For each output position it finds the source window, computes and
// normalises the weights, then applies them to all lines. It takes its filter functions from the
// library's own table, so it checks the passes and not the filter formulas.
Plane ReferencePass(const Plane &source, unsigned long size, bool across, FilterType filter,
                    double blur)
{
  const FilterInfo &info = GetFilterInfo(filter);
  const unsigned long source_size = across ? source.columns : source.rows;
  const double factor = static_cast<double>(size) / source_size;
  // When shrinking, the filter is stretched by the reduction so that each source pixel is used;
  // when enlarging, it keeps its natural width.
  double scale = blur * std::max(1.0 / factor, 1.0);
  double support = scale * info.support;
  // A window of half a pixel or less could miss every pixel, so the pass falls back to copying the
  // nearest one. Doubling with x = 3 gives centre 1.75 and a window of source pixel 1 only. The
  // small surplus over one half makes a centre exactly on the border between two pixels take in
  // both.
  if (!(support > 0.5))
  {
    scale = 1.0;
    support = 0.500000000001;
  }
  Plane result{across ? size : source.columns, across ? source.rows : size, {}};
  result.pixels.resize(result.columns * result.rows);
  const unsigned long lines = across ? source.rows : source.columns;
  for (unsigned long x = 0; x < size; x++)
  {
    // The centre is in source coordinates, where pixel j covers j to j + 1 and has its middle at j
    // + 0.5. Halving 100 columns with the triangle filter, x = 1 has centre 3 and support 2, so
    // start is 1 and stop, which is exclusive, is 5.
    const double center = (x + 0.5) / factor;
    const long start = static_cast<long>(std::max(center - support + 0.5, 0.0));
    const long stop = static_cast<long>(std::min(center + support + 0.5, double(source_size)));
    std::vector<double> weights;
    double density = 0.0;
    for (long j = start; j < stop; j++)
    {
      weights.push_back(info.function((j - center + 0.5) / scale, info.support));
      density += weights.back();
    }
    // A density of zero cannot be divided by, and one needs no change. The weights are multiplied
    // by the reciprocal instead of being divided by the density, which can differ in the last bit;
    // the results are compared exactly, so the form matters.
    if (density != 0.0 && density != 1.0)
      for (double &w : weights)
        w *= 1.0 / density;
    for (unsigned long line = 0; line < lines; line++)
    {
      double sum[4] = {0, 0, 0, 0};
      // The products are added in ascending source order. Floating-point sums depend on the order,
      // and a different one could tip a value that lies on a half.
      for (long j = start; j < stop; j++)
      {
        const PixelPacket &p = across ? source.pixels[line * source.columns + j]
                                      : source.pixels[j * source.columns + line];
        const double w = weights[static_cast<std::size_t>(j - start)];
        sum[0] += w * p.red;
        sum[1] += w * p.green;
        sum[2] += w * p.blue;
        sum[3] += w * p.opacity;
      }
      PixelPacket &q = across ? result.pixels[line * result.columns + x]
                              : result.pixels[x * result.columns + line];
      // Each pass rounds to whole samples, so the second pass works on rounded values and not on
      // the exact sums of the first.
      q.red = RoundToQuantum(sum[0]);
      q.green = RoundToQuantum(sum[1]);
      q.blue = RoundToQuantum(sum[2]);
      q.opacity = RoundToQuantum(sum[3]);
    }
  }
  return result;
}

// The fast kernels (vector and single-precision sums with their checks) and
// the plain ones give exactly the values of the passes done the plain way, in
// the same order.
TEST(ResizeTest, MatchesThePassesDoneOneColumnAtATime)
{
  const struct
  {
    unsigned long columns, rows, to_columns, to_rows;
    FilterType filter;
    double blur;
  } cases[] = {{97, 61, 31, 20, LanczosFilter, 1.0},
               {97, 61, 230, 150, LanczosFilter, 1.0},
               {64, 64, 47, 93, MitchellFilter, 1.0},
               {80, 30, 33, 29, TriangleFilter, 1.7},
               {50, 70, 21, 71, CatromFilter, 0.6},
               {45, 45, 100, 17, BesselFilter, 1.0},
               {33, 77, 120, 40, SincFilter, 1.0},
               {60, 40, 59, 39, GaussianFilter, 1.0},
               {40, 60, 17, 61, HanningFilter, 2.5},
               {31, 29, 77, 51, CubicFilter, 1.0},
               // A quarter of the size: dyadic weights put many sums on a half.
               {96, 64, 24, 16, TriangleFilter, 1.0},
               {64, 96, 16, 24, BoxFilter, 1.0},
               // Rows of many samples (several wide blocks and a tail), and
               // dyadic weights whose single-precision sums are exact.
               {203, 90, 51, 23, TriangleFilter, 1.0},
               {190, 70, 95, 35, TriangleFilter, 1.0},
               {150, 40, 300, 80, MitchellFilter, 1.0},
               {130, 50, 43, 17, LanczosFilter, 1.0},
               // Copying passes.
               {40, 30, 80, 60, BoxFilter, 1.0},
               {50, 20, 75, 33, PointFilter, 1.0}};
  // The noise runs on from case to case, so inserting or reordering cases changes the pictures of
  // those after it.
  std::uint32_t noise = 12345;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.filter << ": " << c.to_columns << "x" << c.to_rows);
    Plane source{c.columns, c.rows, {}};
    for (unsigned long i = 0; i < c.columns * c.rows; i++)
    {
      noise = noise * 1103515245u + 12345u;
      // A checkerboard of 9 x 7 tiles in red gives hard edges, where filters with negative lobes
      // overshoot and the result has to be clamped. Green and opacity are noise, and blue is a
      // smooth ramp.
      const int edge = (i % c.columns / 9 + i / c.columns / 7) % 2 ? 230 : 20;
      source.pixels.push_back(Rgba(edge, static_cast<int>(noise >> 24),
                                   static_cast<int>(i % c.columns * 255 / c.columns),
                                   static_cast<int>((noise >> 16) & 0xff)));
    }
    ImagePtr image = MakeImage(c.columns, c.rows, source.pixels, true);
    // The order matters because each pass rounds. The common product cancels out, so columns go
    // first when they keep the larger share of their size. 45 x 45 to 100 x 17 gives 6200 > 2465,
    // columns first; 96 x 64 to 24 x 16 gives 1920 on both sides, and a tie goes to the rows.
    const bool across_first = static_cast<double>(c.to_columns) * (c.rows + c.to_rows) >
                              static_cast<double>(c.to_rows) * (c.columns + c.to_columns);
    const Plane expected =
        across_first ? ReferencePass(ReferencePass(source, c.to_columns, true, c.filter, c.blur),
                                     c.to_rows, false, c.filter, c.blur)
                     : ReferencePass(ReferencePass(source, c.to_rows, false, c.filter, c.blur),
                                     c.to_columns, true, c.filter, c.blur);
    for (const cpu::KernelWidth width : {cpu::KernelWidth::Widest, cpu::KernelWidth::Plain})
    {
      const cpu::KernelWidthLimit limit(width);
      Exception exception;
      ImagePtr ours(
          ResizeImage(image.get(), c.to_columns, c.to_rows, c.filter, c.blur, exception.get()));
      ASSERT_NE(ours, nullptr);
      // The comparison is exact, without any tolerance, and includes opacity because the image is
      // made with matte on.
      EXPECT_EQ(ReadPixels(ours.get()), expected.pixels) << "width " << static_cast<int>(width);
    }
  }
}

// Pillow resizes with the same weight functions scaled by the reduction; it
// rounds its weights to fixed point and runs the horizontal pass first, so a
// sample may differ by a level or two.
TEST(ResizeTest, AgreesWithPillow)
{
  // Pillow is an optional tool, so a machine without it skips the test instead of failing it.
  if (!raster_oracle::HavePillow())
    GTEST_SKIP() << "Pillow is not installed";
  // The same size is written out as (400, 300) in the Python script below; the two must be changed
  // together.
  constexpr unsigned long columns = 400, rows = 300;
  const std::vector<PixelPacket> photo = Photo(columns, rows);
  ImagePtr image = MakeImage(columns, rows, photo);
  coder_fixtures::TempDir folder;
  const std::string source = folder.File("source.rgb");
  coder_fixtures::WriteBytes(source, RgbBytes(photo));
  const struct
  {
    FilterType filter;
    const char *pillow;
    unsigned long columns, rows;
  } cases[] = {{LanczosFilter, "LANCZOS", 100, 75},
               {LanczosFilter, "LANCZOS", 133, 217},
               {TriangleFilter, "BILINEAR", 100, 75},
               {TriangleFilter, "BILINEAR", 170, 90}};
  // One Python run writes every resize.
  std::vector<std::string> outputs;
  for (std::size_t i = 0; i < std::size(cases); i++)
    outputs.push_back(folder.File("out" + std::to_string(i) + ".rgb"));
  // The script uses Image without importing it, so RunPython has to supply that name. The file
  // names go into quoted Python strings unescaped and must not contain quotes or backslashes.
  std::string script =
      "im = Image.frombytes('RGB', (400, 300), open('" + source + "', 'rb').read())\n";
  for (std::size_t i = 0; i < std::size(cases); i++)
    script += "open('" + outputs[i] + "', 'wb').write(im.resize((" +
              std::to_string(cases[i].columns) + ", " + std::to_string(cases[i].rows) +
              "), Image." + cases[i].pillow + ").tobytes())\n";
  ASSERT_TRUE(raster_oracle::RunPython(script));
  for (std::size_t i = 0; i < std::size(cases); i++)
  {
    const auto &c = cases[i];
    SCOPED_TRACE(testing::Message() << c.pillow << " " << c.columns << "x" << c.rows);
    const std::string theirs = coder_fixtures::ReadBytes(outputs[i]).text();
    Exception exception;
    ImagePtr ours(ResizeImage(image.get(), c.columns, c.rows, c.filter, 1.0, exception.get()));
    ASSERT_NE(ours, nullptr);
    const std::string mine = RgbBytes(ReadPixels(ours.get()));
    // The loop below indexes both strings by the length of the first, so a difference in length
    // has to stop the test here.
    ASSERT_EQ(mine.size(), theirs.size());
    int largest = 0;
    double total = 0;
    for (std::size_t i = 0; i < mine.size(); i++)
    {
      // Plain char may be signed, and then 127 and 128 would appear 255 apart instead of 1. The
      // casts restore the range 0 to 255 before the subtraction.
      const int difference =
          std::abs(static_cast<unsigned char>(mine[i]) - static_cast<unsigned char>(theirs[i]));
      largest = std::max(largest, difference);
      total += difference;
    }
    // Printed on success too, so that a slow drift towards the limits can be noticed.
    std::printf("%s %lux%lu: largest difference %d, mean %.4f\n", c.pillow, c.columns, c.rows,
                largest, total / static_cast<double>(mine.size()));
    // The two limits catch different errors. A single bad spot breaks the first but hardly moves
    // the mean, while a shift of one level in every sample passes the first and gives a mean of
    // 1.0, far above 0.25.
    EXPECT_LE(largest, 3);
    EXPECT_LT(total / static_cast<double>(mine.size()), 0.25);
  }
}
} // namespace
