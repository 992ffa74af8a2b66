// Rotation and shearing: exact quarter turns with their page rectangles, the
// angle normalisation, sheared rotations, refused angles, and Pillow's
// transpose as an independent check of the exact turns and mirrors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/common/raster_oracle.h"
#include "quarle/cpu.h"
#include "tests/quarle/kernel_widths.h"
#include "tests/common/pixel_fixture.h"
#include "quarle/quarle.h"

namespace
{
using fixture::MakeImage;
using fixture::ReadIndexes;
using fixture::ReadPixels;
using fixture::Rgba;

using Exception = ScopedException;

// Checks rotations, shears, mirrors and affine transforms in several ways: by a map from result to
// source positions, by comparing two routes to one result, by stored digests and by Pillow's
// output. At and Numbered give pictures whose colours tell where a pixel came from, while Noise
// gives random ones that Digest then reduces to one number for comparison. The disk tests lower
// the library's resource limits and the stop test installs a monitor; the old settings are put
// back before the results are compared, so that later tests run as usual.
PixelPacket At(unsigned long x, unsigned long y)
{
  return Rgba(static_cast<int>(x * 10), static_cast<int>(y * 10), 5);
}

// Pixels go in row by row, x fastest. Up to 26 columns and rows each pixel has a colour of its
// own, as 25 gives 250; beyond that the products pass 255, so a larger picture is compared with
// what is read back from it.
ImagePtr Numbered(unsigned long columns, unsigned long rows)
{
  std::vector<PixelPacket> pixels;
  for (unsigned long y = 0; y < rows; y++)
    for (unsigned long x = 0; x < columns; x++)
      pixels.push_back(At(x, y));
  return MakeImage(columns, rows, pixels);
}

TEST(RotateTest, QuarterTurnsAreExactAndTurnThePage)
{
  // Constants, so that the lambdas below can use them without a capture and still convert to the
  // plain function pointer in the table.
  constexpr unsigned long C = 5, R = 3;
  ImagePtr image = Numbered(C, R);
  // A 5 x 3 picture at (4, 6) on a 30 x 20 page. A clockwise quarter turn makes the page 20 x 30;
  // the picture's new x is the room that lay below it, 20 - 3 - 6 = 11, and its new y is the old
  // x, 4.
  image->page = RectangleInfo{30, 20, 4, 6};
  const struct
  {
    double degrees;
    unsigned long columns, rows;
    RectangleInfo page;
    // Takes a position in the result and gives the source position whose pixel belongs there.
    std::pair<unsigned long, unsigned long> (*source)(unsigned long x, unsigned long y);
  } cases[] = {
      {0,
       C,
       R,
       {30, 20, 4, 6},
       [](unsigned long x, unsigned long y) {
         return std::pair{x, y};
       }},
      {360,
       C,
       R,
       {30, 20, 4, 6},
       [](unsigned long x, unsigned long y) {
         return std::pair{x, y};
       }},
      {90,
       R,
       C,
       {20, 30, 20 - 3 - 6, 4},
       [](unsigned long x, unsigned long y) {
         // The top left of the result, (0, 0), comes from (0, 2), the bottom left of the source.
         return std::pair{y, R - 1 - x};
       }},
      {-270,
       R,
       C,
       {20, 30, 20 - 3 - 6, 4},
       [](unsigned long x, unsigned long y) {
         return std::pair{y, R - 1 - x};
       }},
      {180,
       C,
       R,
       {30, 20, 30 - 5 - 4, 20 - 3 - 6},
       [](unsigned long x, unsigned long y) {
         return std::pair{C - 1 - x, R - 1 - y};
       }},
      {270,
       R,
       C,
       {20, 30, 6, 30 - 5 - 4},
       [](unsigned long x, unsigned long y) {
         // A quarter turn counter-clockwise: (0, 0) comes from (4, 0), the top right of the
         // source. The page offset is the old y, 6, and the room that lay to the right, 30 - 5 - 4
         // = 21.
         return std::pair{C - 1 - y, x};
       }},
      {-90,
       R,
       C,
       {20, 30, 6, 30 - 5 - 4},
       [](unsigned long x, unsigned long y) {
         return std::pair{C - 1 - y, x};
       }},
      {720 + 90,
       R,
       C,
       {20, 30, 20 - 3 - 6, 4},
       [](unsigned long x, unsigned long y) {
         return std::pair{y, R - 1 - x};
       }},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.degrees);
    Exception exception;
    ImagePtr rotated(RotateImage(image.get(), c.degrees, exception.get()));
    ASSERT_NE(rotated, nullptr);
    // The sizes are checked apart from the pixels, as 5 x 3 and 3 x 5 both give a flat list of 15.
    ASSERT_EQ(rotated->columns, c.columns);
    ASSERT_EQ(rotated->rows, c.rows);
    std::vector<PixelPacket> expected;
    for (unsigned long y = 0; y < c.rows; y++)
      for (unsigned long x = 0; x < c.columns; x++)
      {
        const auto [sx, sy] = c.source(x, y);
        expected.push_back(At(sx, sy));
      }
    EXPECT_EQ(ReadPixels(rotated.get()), expected);
    EXPECT_EQ(rotated->page.width, c.page.width);
    EXPECT_EQ(rotated->page.height, c.page.height);
    EXPECT_EQ(rotated->page.x, c.page.x);
    EXPECT_EQ(rotated->page.y, c.page.y);
  }
}

TEST(RotateTest, QuarterTurnsOfLargeImagesAndPalettes)
{
  // Larger than one block of the turn, with a palette whose indexes turn too.
  constexpr unsigned long C = 150, R = 70;
  ImagePtr image = Numbered(C, R);
  ASSERT_TRUE(AllocateImageColormap(image.get(), 256));
  image->storage_class = PseudoClass;
  for (long y = 0; y < static_cast<long>(R); y++)
  {
    GetImagePixels(image.get(), 0, y, C, 1);
    IndexPacket *indexes = GetIndexes(image.get());
    for (unsigned long x = 0; x < C; x++)
      indexes[x] = static_cast<IndexPacket>((x * 3 + static_cast<unsigned long>(y)) & 0xff);
    ASSERT_TRUE(SyncImagePixels(image.get()));
  }
  // Read back after the palette is in place, so the expected values are those the image really
  // holds, whatever colours Numbered asked for.
  const std::vector<PixelPacket> pixels = ReadPixels(image.get());
  const std::vector<IndexPacket> indexes = ReadIndexes(image.get());
  for (long turns : {1L, 2L, 3L})
  {
    Exception exception;
    ImagePtr turned(IntegralRotateImage(image.get(), turns, exception.get()));
    ASSERT_NE(turned, nullptr);
    const std::vector<PixelPacket> got = ReadPixels(turned.get());
    const std::vector<IndexPacket> got_indexes = ReadIndexes(turned.get());
    ASSERT_EQ(got_indexes.size(), C * R);
    const unsigned long columns = turned->columns;
    for (unsigned long y = 0; y < turned->rows; y++)
      for (unsigned long x = 0; x < columns; x++)
      {
        // The same maps as for the small picture, picked by the number of turns. After one turn
        // the result is 70 x 150, and (69, 0) there comes from sx = 0, sy = 70 - 1 - 69 = 0.
        const unsigned long sx = turns == 1 ? y : (turns == 2 ? C - 1 - x : C - 1 - y);
        const unsigned long sy = turns == 1 ? R - 1 - x : (turns == 2 ? R - 1 - y : x);
        ASSERT_EQ(got[y * columns + x], pixels[sy * C + sx]) << turns << ": " << x << "," << y;
        ASSERT_EQ(got_indexes[y * columns + x], indexes[sy * C + sx]);
      }
  }
}

TEST(RotateTest, SmallAnglesAreShearedAndLargerOnesTurnFirst)
{
  ImagePtr image = Numbered(20, 12);
  Exception exception;
  // 45 is not above 45: it stays one sheared rotation, wider than tall.
  ImagePtr rotated45(RotateImage(image.get(), 45, exception.get()));
  ASSERT_NE(rotated45, nullptr);
  EXPECT_GT(rotated45->columns, 20u);
  // The exact turns carry the page along, but a sheared rotation is expected to come back with a
  // page width of 0.
  EXPECT_EQ(rotated45->page.width, 0u);
  // 46 is one quarter turn and then -44.
  ImagePtr rotated46(RotateImage(image.get(), 46, exception.get()));
  // The two steps done by hand, to compare with the single call: 90 - 44 = 46.
  ImagePtr turned(IntegralRotateImage(image.get(), 1, exception.get()));
  ImagePtr then(RotateImage(turned.get(), -44, exception.get()));
  ASSERT_NE(rotated46, nullptr);
  ASSERT_NE(then, nullptr);
  EXPECT_EQ(rotated46->columns, then->columns);
  EXPECT_EQ(rotated46->rows, then->rows);
  EXPECT_EQ(ReadPixels(rotated46.get()), ReadPixels(then.get()));
  // A huge angle is reduced at once: 1e18 is 280 modulo 360.
  ImagePtr huge(RotateImage(image.get(), 1e18, exception.get()));
  // A double holds 1e18 exactly and fmod does not round, so this call gets exactly 280.
  ImagePtr same(RotateImage(image.get(), std::fmod(1e18, 360.0), exception.get()));
  ASSERT_NE(huge, nullptr);
  EXPECT_EQ(ReadPixels(huge.get()), ReadPixels(same.get()));
}

TEST(RotateTest, CornersShowTheBackgroundAndTheMiddleTheImage)
{
  // One colour throughout: blending it with itself leaves it as it is, so the middle can be
  // compared exactly after the shears.
  ImagePtr image = MakeImage(40, 30, std::vector<PixelPacket>(1200, Rgba(200, 100, 50)));
  image->background_color = Rgba(0, 0, 255, 255);
  Exception exception;
  ImagePtr rotated(RotateImage(image.get(), 30, exception.get()));
  ASSERT_NE(rotated, nullptr);
  // The rotated extent of 40 x 30 by 30 degrees is about 49.6 x 46.
  EXPECT_NEAR(static_cast<double>(rotated->columns), 40 * std::cos(M_PI / 6) + 30 * 0.5, 2.0);
  EXPECT_NEAR(static_cast<double>(rotated->rows), 40 * 0.5 + 30 * std::cos(M_PI / 6), 2.0);
  EXPECT_NE(rotated->matte, 0u);
  const std::vector<PixelPacket> pixels = ReadPixels(rotated.get());
  EXPECT_EQ(pixels.front().opacity, 255);
  EXPECT_EQ(pixels.back().opacity, 255);
  const PixelPacket middle = pixels[(rotated->rows / 2) * rotated->columns + rotated->columns / 2];
  EXPECT_EQ(middle, Rgba(200, 100, 50));
}

TEST(ShearTest, AnglesAndTheirErrors)
{
  ImagePtr image = Numbered(8, 6);
  Exception exception;
  ImagePtr copy(ShearImage(image.get(), 0, 0, exception.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(ReadPixels(copy.get()), ReadPixels(image.get()));
  ImagePtr sheared(ShearImage(image.get(), 30, 10, exception.get()));
  ASSERT_NE(sheared, nullptr);
  EXPECT_GT(sheared->columns, 8u);
  EXPECT_GT(sheared->rows, 6u);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 540 is 180 after a whole turn. Either axis alone is enough for a refusal, and a value that is
  // not finite has a description of its own.
  const struct
  {
    double x, y;
    const char *description;
  } refused[] = {{180, 0, "AngleIsDiscontinuous"},  {540, 0, "AngleIsDiscontinuous"},
                 {-180, 0, "AngleIsDiscontinuous"}, {0, 180, "AngleIsDiscontinuous"},
                 {nan, 0, "AngleIsNotFinite"},      {0, inf, "AngleIsNotFinite"}};
  for (const auto &r : refused)
  {
    // A new record for each call, so nothing left from the last refusal can satisfy the checks.
    Exception failure;
    EXPECT_EQ(ShearImage(image.get(), r.x, r.y, failure.get()), nullptr) << r.x << "," << r.y;
    EXPECT_EQ(failure.record.severity, ImageError);
    EXPECT_STREQ(failure.record.reason, "UnableToShearImage");
    EXPECT_STREQ(failure.record.description, r.description);
  }
  for (double angle : {nan, -inf})
  {
    Exception failure;
    EXPECT_EQ(RotateImage(image.get(), angle, failure.get()), nullptr);
    EXPECT_STREQ(failure.record.reason, "UnableToRotateImage");
  }
  // Close to 180 the shear is too wide for any image: refused, not attempted.
  Exception failure;
  EXPECT_EQ(ShearImage(image.get(), 179.99999999999, 10, failure.get()), nullptr);
  // The severity tells this refusal, by size, from the ones above, by angle, which give
  // ImageError.
  EXPECT_EQ(failure.record.severity, ResourceLimitError);
}

// A 64-bit FNV-1a digest of an image's size, page, matte and pixels.
std::uint64_t Digest(const Image *image)
{
  std::uint64_t hash = 14695981039346656037ULL;
  auto add = [&hash](std::uint64_t value)
  {
    // Each value goes in as eight bytes, lowest first, whatever its size. Order counts, so a 3 x 5
    // and a 5 x 3 image are different input even with the same list of pixels.
    for (int i = 0; i < 8; i++, value >>= 8)
      hash = (hash ^ (value & 0xff)) * 1099511628211ULL;
  };
  add(image->columns);
  add(image->rows);
  add(static_cast<std::uint64_t>(image->page.x));
  add(static_cast<std::uint64_t>(image->page.y));
  add(image->page.width);
  add(image->page.height);
  add(image->matte);
  // Opacity is widened before its shift: as an int, 128 << 24 would reach the sign bit and spread
  // ones through the upper half of the 64-bit value.
  for (const PixelPacket &p : ReadPixels(image))
    add(p.red | p.green << 8 | p.blue << 16 | static_cast<std::uint64_t>(p.opacity) << 24);
  return hash;
}

// Random pixels (a fixed sequence), with opacity when matte is asked for.
ImagePtr Noise(unsigned long columns, unsigned long rows, bool matte, std::uint32_t seed)
{
  std::vector<PixelPacket> pixels;
  std::uint32_t state = seed;
  // Steps a 32-bit unsigned state, which wraps the same way everywhere, and takes the top byte, as
  // the low bits of such a sequence repeat soon.
  auto next = [&state]()
  {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>(state >> 24);
  };
  for (unsigned long i = 0; i < columns * rows; i++)
  {
    // Separate initialisers run from left to right, which the arguments of one call need not do,
    // so the sequence reaches the same channels with every compiler. Opacity is drawn even without
    // matte, so the colours do not depend on it.
    const int red = next(), green = next(), blue = next(), opacity = next();
    pixels.push_back(Rgba(red, green, blue, matte ? opacity : 0));
  }
  ImagePtr image = MakeImage(columns, rows, pixels);
  image->matte = matte ? 1 : 0;
  return image;
}

// Rotations and shears of random pictures give the very pixels they gave
// before the shears were made faster: digests of those results, the same with
// every blend kernel.
TEST(RotateTest, ShearedResultsKeepTheirDigests)
{
  const struct
  {
    unsigned long columns, rows;
  } sizes[] = {{64, 48}, {37, 91}, {301, 17}, {5, 240}, {2, 3}, {1, 1}};
  const double angles[] = {30, -30, 7.5, -44.9, 45, 0.3, 100.5, 190, 271, -135.7};
  // In the order of the loops below: 6 sizes by 10 angles, then 6 sizes by 5 shears, 90 in all.
  // Entry 23 is the third size, 301 x 17, at the fourth angle, -44.9. A new size or angle moves
  // the entries after it.
  const std::uint64_t expected[] = {
      0x8ac999d402bb8328ULL, 0x6dd82efa1bcc5a10ULL, 0x1aa1efb8db9f2679ULL, 0x16d0814ddbeaeeedULL,
      0x69e127249d0042a5ULL, 0x0ec617ed1b04dbdcULL, 0xab406fadbab5cc8aULL, 0x3366d648f6ef00e5ULL,
      0x577abf6e9a41ba25ULL, 0x0ac4a3930fc35004ULL, 0xac3d192e89f30672ULL, 0xec7e6263af8974bcULL,
      0x885d7f27bd3ff7fbULL, 0xa43e640bbf7318f0ULL, 0xd8dbdf1c505a31f2ULL, 0xcd6aa27f73eda33cULL,
      0xeada9473543af422ULL, 0xa307a0cd90ce60fdULL, 0xc93995ba29f7a30aULL, 0x3296fa2020809752ULL,
      0xe207b61de8a228c1ULL, 0x9ac4f2015061cc26ULL, 0x321dddd20583f97dULL, 0xdec5f65b6f7c8dcbULL,
      0xeee6bedc40b4e171ULL, 0xbc76b3c52d8ace51ULL, 0x980b2db324bc7140ULL, 0x88d215c38a7fd2e6ULL,
      0xcadf5ed41c074878ULL, 0xe184f35c1ea5d353ULL, 0xdac9109e59fede70ULL, 0x663c86ef86c98ba0ULL,
      0x21e057624c021475ULL, 0x3f572637e9882639ULL, 0xfc07d8d38e06fbc2ULL, 0xa0d4285845e74180ULL,
      0xf7656c8262a45007ULL, 0x6c7f7c1d9f681f5aULL, 0xd9acf0602a1f5ca8ULL, 0x4a58a08ebc2a36e5ULL,
      0x3f512307a1f8d63cULL, 0x860b491f9de8db9aULL, 0x56c6b42294c10cc8ULL, 0xe38943ae50b3d03dULL,
      0x38b894e347123dc5ULL, 0x253435b66209175eULL, 0xa2c58bdc08219dfdULL, 0x631cde4b6a1264aaULL,
      0xcbc205393b1a4bf5ULL, 0x8610e59d0a2ac8d2ULL, 0x4b650296e0202ed0ULL, 0x073e351d3c6342f8ULL,
      0x7d6e4b3f2c229fb9ULL, 0x073e351d3c6342f8ULL, 0x7d6e4b3f2c229fb9ULL, 0x073e351d3c6342f8ULL,
      0x95b1f0a8bf1d6348ULL, 0x65a09ecadb33d248ULL, 0xde52ddcd3619c271ULL, 0xe577add334970c08ULL,
      0x31bf2b653dd07f4fULL, 0xe19be754c87a02f0ULL, 0xaedc5c62ff89a46eULL, 0xfdf9abc891e8b0beULL,
      0xca295af332a91656ULL, 0xd38cef465c78b09aULL, 0xbe3287e3155d297fULL, 0x0a296a4b0fdb625cULL,
      0xed60baea4648f9ffULL, 0x6d18e12b347a207fULL, 0x7bc8297ec039195dULL, 0x925e3a17fa8cd70eULL,
      0x58d7f073f43f4eadULL, 0x8088ddf9407c9009ULL, 0x99a6ca96af13d76cULL, 0xd2fb0f35eb85fa4eULL,
      0xba22bf8c2ba3963fULL, 0xaec3961d605685b5ULL, 0xa1357604b5434a39ULL, 0x3b8609ee4af8d5d1ULL,
      0x1eb0f9c99779e2cdULL, 0x8b8810318c2c8673ULL, 0xe66612df9be23835ULL, 0xe3246ce288530f7bULL,
      0xae34b296f57ec6daULL, 0x073e351d3c6342f8ULL, 0xb443c45ec9c148f9ULL, 0x2da4e61d4b151197ULL,
      0x4b650296e0202ed0ULL, 0x6ffd75b37857e236ULL};
  for (const cpu::KernelWidth kernel : fixture::kKernelWidths)
  {
    SCOPED_TRACE(static_cast<int>(kernel));
    const cpu::KernelWidthLimit limit(kernel);
    std::vector<std::uint64_t> got;
    // Starts again for each kernel, so every pass draws the same pictures and can be held against
    // the one table.
    std::uint32_t seed = 1;
    for (const auto &size : sizes)
      for (double angle : angles)
      {
        const bool matte = seed % 3 == 0;
        // The seed is raised here, after matte was taken from it and before the background is. The
        // first picture is drawn with seed 1 and no matte, and the seed, now 2, picks the first
        // background; another order would change the digests.
        ImagePtr image = Noise(size.columns, size.rows, matte, seed++);
        image->background_color = seed % 2 == 0 ? Rgba(250, 20, 90) : Rgba(10, 200, 30, 128);
        Exception exception;
        ImagePtr rotated(RotateImage(image.get(), angle, exception.get()));
        ASSERT_NE(rotated, nullptr) << size.columns << "x" << size.rows << " " << angle;
        got.push_back(Digest(rotated.get()));
      }
    const struct
    {
      double x, y;
    } shears[] = {{30, 10}, {-25, 40}, {5, -60}, {44, 44}, {-70, 3}};
    for (const auto &size : sizes)
      for (const auto &shear : shears)
      {
        // Here the seed is raised first, so matte and background both come from the new value: the
        // first shear draws with 61 and picks by 62, which gives no matte and the first
        // background.
        const std::uint32_t image_seed = seed++;
        ImagePtr image = Noise(size.columns, size.rows, seed % 3 == 0, image_seed);
        image->background_color = seed % 2 == 0 ? Rgba(250, 20, 90) : Rgba(10, 200, 30, 128);
        Exception exception;
        ImagePtr sheared(ShearImage(image.get(), shear.x, shear.y, exception.get()));
        ASSERT_NE(sheared, nullptr) << size.columns << "x" << size.rows << " " << shear.x;
        got.push_back(Digest(sheared.get()));
      }
    ASSERT_EQ(got.size(), std::size(expected));
    for (std::size_t i = 0; i < got.size(); i++)
      EXPECT_EQ(got[i], expected[i]) << "case " << i << ": 0x" << std::hex << got[i];
  }
}

// Larger pictures with smooth runs, flat runs and runs of the background
// colour itself (inside the picture and on its edges) reach every path of the
// line shears: the vector blends and their tails, the skipped runs of
// background and the column strips. Digests of the results made before those
// paths were made faster, the same with every blend kernel.
TEST(RotateTest, LargerRotationsKeepTheirDigests)
{
  // Draws a base pattern, then background areas over it, then flat stripes over both; the order
  // decides which wins where they overlap.
  auto picture = [](unsigned long columns, unsigned long rows, bool matte, PixelPacket background)
  {
    std::vector<PixelPacket> pixels;
    for (unsigned long y = 0; y < rows; y++)
      for (unsigned long x = 0; x < columns; x++)
      {
        PixelPacket p = Rgba(static_cast<int>((x * 3 + y) & 0xff),
                             static_cast<int>((x * y / 7) & 0xff), static_cast<int>((x ^ y) & 0xff),
                             matte ? static_cast<int>((x + 2 * y) & 0xff) : 0);
        // Tiles of 17 x 13 whose column and row numbers add up to a multiple of 5, such as (0, 0)
        // and (4, 1), then the left 3 columns, the bottom 2 rows and the top 9 rows of the right
        // half. Adding 2 to y, not taking it from rows, keeps the unsigned value from wrapping
        // below zero.
        if ((x / 17 + y / 13) % 5 == 0 || x < 3 || y + 2 >= rows || (x > columns / 2 && y < 9))
          p = background;
        // Stripes 29 wide, once in every 203 columns: 87 to 115, then 290 to 318 in the wider
        // picture.
        if ((x / 29) % 7 == 3)
          p = Rgba(40, 40, 40, matte ? 200 : 0);
        pixels.push_back(p);
      }
    ImagePtr image = MakeImage(columns, rows, pixels);
    image->matte = matte ? 1 : 0;
    return image;
  };
  const struct
  {
    unsigned long columns, rows;
    bool matte;
  } sizes[] = {{523, 391, false}, {250, 613, true}};
  const double angles[] = {30, -12.3, 91.7, 178, 44.99, -3.1};
  // Each size has 6 angles and then 2 shears, so entries 0 to 7 belong to 523 x 391 and 8 to 15 to
  // 250 x 613.
  const std::uint64_t expected[] = {
      0x6dca696a12492966ULL, 0x03239ec73aed5f3eULL, 0x1221ff126e309f6bULL, 0x4844cabd934b6928ULL,
      0x60e697c958180c30ULL, 0xbb862be6d7be9401ULL, 0x877e38b392438306ULL, 0xf043c41f5787cd1cULL,
      0x0a7fa25f7e00f634ULL, 0x0c49bc6b76cb2535ULL, 0xc17422e0119e6de2ULL, 0x60e443d7be8006d6ULL,
      0x39bf2fe3093e4f0bULL, 0xc3d6d0fdeee74ec8ULL, 0x2e5859e7b2ebcd2fULL, 0xc7c702045c93c2daULL};
  for (const cpu::KernelWidth kernel : fixture::kKernelWidths)
  {
    SCOPED_TRACE(static_cast<int>(kernel));
    const cpu::KernelWidthLimit limit(kernel);
    std::vector<std::uint64_t> got;
    for (const auto &size : sizes)
    {
      const PixelPacket background = size.matte ? Rgba(10, 200, 30, 128) : Rgba(250, 20, 90);
      // The colour drawn into the picture is also set as its background below; with two different
      // colours the runs would not be runs of background.
      ImagePtr image = picture(size.columns, size.rows, size.matte, background);
      image->background_color = background;
      for (double angle : angles)
      {
        Exception exception;
        ImagePtr rotated(RotateImage(image.get(), angle, exception.get()));
        ASSERT_NE(rotated, nullptr) << angle;
        got.push_back(Digest(rotated.get()));
      }
      for (double x_shear : {20.0, -35.0})
      {
        Exception exception;
        ImagePtr sheared(ShearImage(image.get(), x_shear, -x_shear / 2, exception.get()));
        ASSERT_NE(sheared, nullptr) << x_shear;
        got.push_back(Digest(sheared.get()));
      }
    }
    ASSERT_EQ(got.size(), std::size(expected));
    for (std::size_t i = 0; i < got.size(); i++)
      EXPECT_EQ(got[i], expected[i]) << "case " << i << ": 0x" << std::hex << got[i];
  }
}

// Images whose pixels live in a disk file take the shears and the crop row
// by row and strip by strip rather than in place: the same pixels either way.
TEST(RotateTest, DiskCachedImagesRotateAlike)
{
  ImagePtr image = Noise(97, 61, false, 7);
  image->background_color = Rgba(250, 20, 90);
  std::vector<std::uint64_t> in_memory;
  for (double angle : {30.0, -17.5})
  {
    Exception exception;
    ImagePtr rotated(RotateImage(image.get(), angle, exception.get()));
    ASSERT_NE(rotated, nullptr);
    in_memory.push_back(Digest(rotated.get()));
  }
  const unsigned long memory = GetQuarleResourceLimit(MemoryResource);
  const unsigned long map = GetQuarleResourceLimit(MapResource);
  // With no memory and no mapping allowed, pixel caches made from here on have to go to disk.
  SetQuarleResourceLimit(MemoryResource, 0);
  SetQuarleResourceLimit(MapResource, 0);
  std::vector<std::uint64_t> on_disk;
  for (double angle : {30.0, -17.5})
  {
    Exception exception;
    ImagePtr rotated(RotateImage(image.get(), angle, exception.get()));
    // A failed rotation is left out rather than asserted on, so the limits below are restored in
    // any case; the shorter list still fails the comparison.
    if (rotated != nullptr)
      on_disk.push_back(Digest(rotated.get()));
  }
  SetQuarleResourceLimit(MemoryResource, memory);
  SetQuarleResourceLimit(MapResource, map);
  EXPECT_EQ(on_disk, in_memory);
}

// A monitor that answers stop on the nth report of one tag.
struct StopAt
{
  // Static because a monitor is a plain function and gets no pointer to data of the caller. Both
  // are set before it is installed.
  static inline std::string tag;
  static inline int left = 0;
  static unsigned int Monitor(const char *text, std::int64_t, std::uint64_t, ExceptionInfo *)
  {
    // Only reports of the tag count, as the comparison comes first and skips the decrement for
    // others. With left at 3 they take it to 2, 1 and 0, and the third is answered with 0, to
    // stop.
    return !(tag == text && --left == 0);
  }
};

// A rotation stopped in its last shear or in its crop ends as it does when
// the two run apart (as they do for an image on disk): the same pixels kept,
// cropped or not.
TEST(RotateTest, StoppedRotationsEndAlikeInMemoryAndOnDisk)
{
  ImagePtr image = Noise(300, 200, true, 11);
  image->background_color = Rgba(10, 200, 30, 128);
  const struct
  {
    const char *tag;
    int report;
  } stops[] = {{"XShear/Image", 3}, {"XShear/Image", 4}, {"XShear/Image", 5},
               {"Crop/Image", 1},   {"Crop/Image", 2},   {"YShear/Image", 2}};
  auto rotate = [&image](const char *tag, int report)
  {
    StopAt::tag = tag;
    StopAt::left = report;
    const ProgressMonitor previous = SetProgressMonitor(StopAt::Monitor);
    Exception exception;
    ImagePtr rotated(RotateImage(image.get(), 30, exception.get()));
    // Put back before the digest is made, so that reading the pixels cannot reach this monitor.
    SetProgressMonitor(previous);
    // Zero means that the stop was reached and that no report of the tag came after it, since one
    // more would make it -1.
    EXPECT_EQ(StopAt::left, 0) << tag << " " << report;
    // No image counts as 0, so memory and disk have to agree on that outcome too.
    return rotated == nullptr ? 0 : Digest(rotated.get());
  };
  std::vector<std::uint64_t> in_memory, on_disk;
  for (const auto &stop : stops)
    in_memory.push_back(rotate(stop.tag, stop.report));
  const unsigned long memory = GetQuarleResourceLimit(MemoryResource);
  const unsigned long map = GetQuarleResourceLimit(MapResource);
  SetQuarleResourceLimit(MemoryResource, 0);
  SetQuarleResourceLimit(MapResource, 0);
  for (const auto &stop : stops)
    on_disk.push_back(rotate(stop.tag, stop.report));
  SetQuarleResourceLimit(MemoryResource, memory);
  SetQuarleResourceLimit(MapResource, map);
  EXPECT_EQ(on_disk, in_memory);
}

// Pillow's transpose is an independent account of the exact mirrors and
// quarter turns (its ROTATE_90 turns counter-clockwise).
TEST(RotateTest, MirrorsAndQuarterTurnsEqualPillowTranspose)
{
  if (!raster_oracle::HavePillow())
    GTEST_SKIP() << "Pillow is not installed";
  constexpr unsigned long C = 37, R = 23;
  std::vector<PixelPacket> pixels;
  std::string bytes;
  for (unsigned long y = 0; y < R; y++)
    for (unsigned long x = 0; x < C; x++)
    {
      // Red reaches 318 and green 792, so both are masked; x ^ y stays below 64 for these sizes
      // and needs no mask.
      const PixelPacket p = Rgba(static_cast<int>((x * 7 + y * 3) & 0xff),
                                 static_cast<int>((x * y) & 0xff), static_cast<int>(x ^ y));
      pixels.push_back(p);
      // Three bytes a pixel, row by row, is the raw layout that Pillow's RGB mode reads; 37 x 23
      // makes 2553 bytes.
      bytes += static_cast<char>(p.red);
      bytes += static_cast<char>(p.green);
      bytes += static_cast<char>(p.blue);
    }
  ImagePtr image = MakeImage(C, R, pixels);
  coder_fixtures::TempDir folder;
  const std::string source = folder.File("source.rgb");
  coder_fixtures::WriteBytes(source, bytes);
  const struct
  {
    const char *method;
    // Each entry gives a new image that the caller owns; lambdas without captures fit the same
    // pointer as FlipImage and FlopImage. Pillow counts its turns the other way, so ROTATE_270
    // goes with 90 and ROTATE_90 with -90.
    Image *(*ours)(const Image *, ExceptionInfo *);
  } cases[] = {
      {"FLIP_TOP_BOTTOM", FlipImage},
      {"FLIP_LEFT_RIGHT", FlopImage},
      {"ROTATE_270", [](const Image *i, ExceptionInfo *e) { return RotateImage(i, 90, e); }},
      {"ROTATE_180", [](const Image *i, ExceptionInfo *e) { return RotateImage(i, 180, e); }},
      {"ROTATE_90", [](const Image *i, ExceptionInfo *e) { return RotateImage(i, -90, e); }},
      {"TRANSPOSE",
       [](const Image *i, ExceptionInfo *e)
       {
         // A clockwise turn and a left-right mirror make a transpose: the turn takes (x, y) from
         // (y, 22 - x), the mirror puts 22 - x for x, and (y, x) is left.
         ImagePtr turned(RotateImage(i, 90, e));
         return FlopImage(turned.get(), e);
       }},
  };
  // One Python run writes every transpose.
  std::vector<std::string> outputs;
  for (std::size_t i = 0; i < std::size(cases); i++)
    outputs.push_back(folder.File("out" + std::to_string(i) + ".rgb"));
  // The size is written out in the script, so 37 and 23 have to change together with C and R.
  std::string script =
      "im = Image.frombytes('RGB', (37, 23), open('" + source + "', 'rb').read())\n";
  for (std::size_t i = 0; i < std::size(cases); i++)
    script += "open('" + outputs[i] + "', 'wb').write(im.transpose(Image.Transpose." +
              cases[i].method + ").tobytes())\n";
  ASSERT_TRUE(raster_oracle::RunPython(script));
  for (std::size_t i = 0; i < std::size(cases); i++)
  {
    SCOPED_TRACE(cases[i].method);
    const std::string theirs = coder_fixtures::ReadBytes(outputs[i]).text();
    Exception exception;
    ImagePtr result(cases[i].ours(image.get(), exception.get()));
    ASSERT_NE(result, nullptr);
    std::string mine;
    for (const PixelPacket &p : ReadPixels(result.get()))
    {
      mine += static_cast<char>(p.red);
      mine += static_cast<char>(p.green);
      mine += static_cast<char>(p.blue);
    }
    EXPECT_EQ(mine, theirs);
  }
}
} // namespace

namespace
{
TEST(AffineTransformTest, IdentityIsACopyAndAQuarterTurnMatchesTheExactTurn)
{
  const ImagePtr image = Numbered(6, 4);
  Exception exception;
  const AffineMatrix identity = {1, 0, 0, 1, 0, 0};
  ImagePtr same(AffineTransformImage(image.get(), &identity, exception.get()));
  ASSERT_NE(same, nullptr) << exception.reason();
  EXPECT_EQ(same->columns, 6u);
  EXPECT_EQ(same->rows, 4u);
  EXPECT_EQ(ReadPixels(same.get()), ReadPixels(image.get()));

  // A clockwise quarter turn: (x, y) -> (-y, x), moved back into view.
  const AffineMatrix turn = {0, 1, -1, 0, 0, 0};
  // The matrix has no shift, so the 4 rows land on x from -3 to 0, yet the result has to hold the
  // whole picture, 4 wide and 6 high. The source corner (0, 3) goes to (-3, 0) and becomes the top
  // left, as in the exact turn.
  ImagePtr turned(AffineTransformImage(image.get(), &turn, exception.get()));
  ASSERT_NE(turned, nullptr) << exception.reason();
  ImagePtr exact(IntegralRotateImage(image.get(), 1, exception.get()));
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(turned->columns, 4u);
  EXPECT_EQ(turned->rows, 6u);
  EXPECT_EQ(ReadPixels(turned.get()), ReadPixels(exact.get()));

  // Twice the size: every source pixel covers two by two.
  const AffineMatrix twice = {2, 0, 0, 2, 0, 0};
  ImagePtr large(AffineTransformImage(image.get(), &twice, exception.get()));
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(large->columns, 12u);
  EXPECT_EQ(large->rows, 8u);
}

TEST(AffineTransformTest, RefusesMatricesWithoutAnImage)
{
  const ImagePtr image = Numbered(6, 4);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first maps every point to one and has no inverse, the second holds a value that is not a
  // number, and the third would make the picture 6e12 by 4e12 pixels.
  const AffineMatrix cases[] = {{0, 0, 0, 0, 0, 0}, {1, 0, 0, nan, 0, 0}, {1e12, 0, 0, 1e12, 0, 0}};
  for (const AffineMatrix &matrix : cases)
  {
    Exception exception;
    EXPECT_EQ(AffineTransformImage(image.get(), &matrix, exception.get()), nullptr);
    EXPECT_NE(exception.record.severity, UndefinedException);
  }
}
} // namespace
