// Transforms: crop, trim, chop, shave, flip, flop, roll, the list operations
// and the crop-and-size transform, with their geometry errors.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/common/pixel_fixture.h"
#include "quarle/pixel_pool.h"
#include "quarle/quarle.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace transform_test
{

namespace
{
using fixture::MakeImage;
using fixture::PoolMarkedBlock;
using fixture::ReadIndexes;
using fixture::ReadPixels;
using fixture::Rgba;

using Exception = ScopedException;

using ListPtr = ImageListPtr;

// Pixel (x, y) of a numbered image: red x, green y, blue 7.
PixelPacket At(unsigned long x, unsigned long y)
{
  // Keeps every pixel of a numbered image distinct as long as its coordinates fit a channel, so a
  // pixel's colour tells where it came from. The largest numbered image used here is 250 x 150.
  return Rgba(static_cast<int>(x), static_cast<int>(y), 7);
}

// Pixels are listed row by row, the order Expected builds too, so the two can be compared element
// by element.
ImagePtr Numbered(unsigned long columns, unsigned long rows)
{
  std::vector<PixelPacket> pixels;
  for (unsigned long y = 0; y < rows; y++)
    for (unsigned long x = 0; x < columns; x++)
      pixels.push_back(At(x, y));
  return MakeImage(columns, rows, pixels);
}

ImagePtr Filled(unsigned long columns, unsigned long rows, PixelPacket color)
{
  return MakeImage(columns, rows, std::vector<PixelPacket>(columns * rows, color));
}

// The pixels an image should hold: source pixel (sx(x, y), sy(x, y)).
template <typename Map>
std::vector<PixelPacket> Expected(unsigned long columns, unsigned long rows, Map map)
{
  // The map runs backwards, from a place in the result to the source pixel that belongs there. For
  // a crop at (7, 3) it adds the offset: result (0, 0) must hold source (7, 3).
  std::vector<PixelPacket> pixels;
  for (unsigned long y = 0; y < rows; y++)
    for (unsigned long x = 0; x < columns; x++)
    {
      const auto [sx, sy] = map(x, y);
      pixels.push_back(At(sx, sy));
    }
  return pixels;
}

// RectangleInfo lists width, height, x and y in that order. The source is 10 x 8, and its page
// differs from its size, so a page that is kept can be told from one that is replaced.
TEST(CropTest, RegionsAndTheirErrors)
{
  ImagePtr image = Numbered(10, 8);
  image->page = RectangleInfo{30, 20, 4, 5};
  Exception exception;
  // The whole image is a plain copy with its page.
  RectangleInfo whole{10, 8, 0, 0};
  ImagePtr copy(CropImage(image.get(), &whole, exception.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(ReadPixels(copy.get()), ReadPixels(image.get()));
  EXPECT_EQ(copy->page.width, 30u);
  EXPECT_EQ(copy->page.x, 4);
  // A region, clipped at the far sides; the page offset becomes its corner.
  RectangleInfo region{6, 20, 7, 3};
  // The region asks for 6 x 20 at (7, 3). Only 10 - 7 = 3 columns and 8 - 3 = 5 rows lie inside
  // the image, and the size is cut to those instead of being refused.
  ImagePtr crop(CropImage(image.get(), &region, exception.get()));
  ASSERT_NE(crop, nullptr);
  EXPECT_EQ(crop->columns, 3u);
  EXPECT_EQ(crop->rows, 5u);
  EXPECT_EQ(crop->page.x, 7);
  EXPECT_EQ(crop->page.y, 3);
  EXPECT_EQ(ReadPixels(crop.get()), Expected(3, 5,
                                             [](unsigned long x, unsigned long y) {
                                               return std::pair{x + 7, y + 3};
                                             }));
  // A negative offset shortens the region.
  RectangleInfo corner{4, 4, -2, -1};
  // Four columns from x -2 end at column 1, leaving 4 - 2 = 2; four rows from y -1 leave 4 - 1 =
  // 3.
  ImagePtr clipped(CropImage(image.get(), &corner, exception.get()));
  ASSERT_NE(clipped, nullptr);
  EXPECT_EQ(clipped->columns, 2u);
  EXPECT_EQ(clipped->rows, 3u);
  const struct
  {
    // The cases sit on both sides of the boundary between the two reasons. An offset equal to the
    // size (x 10, y 8) is already outside. Width 4 at x -5 ends at -1, wholly before the image,
    // while at x -4 it ends exactly at 0: that touches the edge but leaves no columns. The last
    // one has no width to begin with.
    RectangleInfo geometry;
    const char *reason;
  } errors[] = {{{4, 4, 10, 0}, "GeometryDoesNotContainImage"},
                {{4, 4, 0, 8}, "GeometryDoesNotContainImage"},
                {{4, 4, -5, 0}, "GeometryDoesNotContainImage"},
                {{4, 4, -4, 0}, "GeometryDimensionsAreZero"},
                {{0, 3, 2, 2}, "GeometryDimensionsAreZero"}};
  for (const auto &e : errors)
  {
    // A fresh exception for each case, so that a reason recorded by an earlier failure cannot
    // satisfy the checks.
    Exception failure;
    EXPECT_EQ(CropImage(image.get(), &e.geometry, failure.get()), nullptr);
    EXPECT_EQ(failure.record.severity, OptionError);
    EXPECT_STREQ(failure.record.reason, e.reason);
    EXPECT_STREQ(failure.record.description, "UnableToCropImage");
  }
}

// A crop geometry with both width and height zero asks for a trim: the border colour is cut away,
// and x and y give the margin to keep around the content.
TEST(CropTest, TrimKeepsTheContentAndItsMargin)
{
  std::vector<PixelPacket> pixels(12 * 10, Rgba(255, 255, 255));
  // The black content covers columns 1 to 4 and rows 3 to 5, so it is 4 x 3 at (1, 3). It lies
  // closer to the left edge than the larger margin.
  for (unsigned long y = 3; y < 6; y++)
    for (unsigned long x = 1; x < 5; x++)
      pixels[y * 12 + x] = Rgba(0, 0, 0);
  ImagePtr image = MakeImage(12, 10, pixels);
  Exception exception;
  const struct
  {
    long margin;
    // Margin 2 adds twice itself to each side length: 4 + 4 = 8 columns and 3 + 4 = 7 rows. The
    // corner would be (-1, 1), and its x is raised to 0 without narrowing the result, so the spare
    // column ends up on the right.
    RectangleInfo expected;
  } cases[] = {{0, {4, 3, 1, 3}}, {2, {8, 7, 0, 1}}};
  for (const auto &c : cases)
  {
    RectangleInfo trim{0, 0, c.margin, c.margin};
    ImagePtr result(CropImage(image.get(), &trim, exception.get()));
    ASSERT_NE(result, nullptr) << c.margin;
    EXPECT_EQ(result->columns, c.expected.width);
    EXPECT_EQ(result->rows, c.expected.height);
    EXPECT_EQ(result->page.x, c.expected.x);
    EXPECT_EQ(result->page.y, c.expected.y);
  }
  // A uniform image has nothing to keep.
  ImagePtr flat = Filled(5, 5, Rgba(1, 2, 3));
  RectangleInfo trim{0, 0, 0, 0};
  Exception failure;
  EXPECT_EQ(CropImage(flat.get(), &trim, failure.get()), nullptr);
  EXPECT_STREQ(failure.record.reason, "GeometryDimensionsAreZero");
}

TEST(ChopTest, RemovesColumnsAndRows)
{
  ImagePtr image = Numbered(6, 5);
  Exception exception;
  // Removes columns 1 and 2 and row 3, leaving 4 x 4. Beyond the cut the source coordinate jumps
  // by the width or height removed: result column 1 comes from source column 3, and result row 3
  // from source row 4.
  RectangleInfo middle{2, 1, 1, 3};
  ImagePtr chopped(ChopImage(image.get(), &middle, exception.get()));
  ASSERT_NE(chopped, nullptr);
  EXPECT_EQ(ReadPixels(chopped.get()),
            Expected(4, 4,
                     [](unsigned long x, unsigned long y) {
                       return std::pair{x < 1 ? x : x + 2, y < 3 ? y : y + 1};
                     }));
  // An x at the right edge removes nothing but rows.
  RectangleInfo edge{3, 2, 6, 0};
  // x 6 equals the column count and is still accepted, whereas x 7 below is refused. With no
  // columns to remove, rows 0 and 1 go and 5 - 2 = 3 remain.
  ImagePtr rows_only(ChopImage(image.get(), &edge, exception.get()));
  ASSERT_NE(rows_only, nullptr);
  EXPECT_EQ(rows_only->columns, 6u);
  EXPECT_EQ(rows_only->rows, 3u);
  // The refused regions start past the right edge (7 > 6), end before the left one (-3 + 2 = -1),
  // or cover the whole image and would leave nothing.
  for (RectangleInfo bad :
       {RectangleInfo{1, 1, 7, 0}, RectangleInfo{2, 2, -3, 0}, RectangleInfo{6, 5, 0, 0}})
  {
    Exception failure;
    EXPECT_EQ(ChopImage(image.get(), &bad, failure.get()), nullptr);
    EXPECT_STREQ(failure.record.reason, "GeometryDoesNotContainImage");
    EXPECT_STREQ(failure.record.description, "UnableToChopImage");
  }
}

TEST(ShaveTest, CutsEvenlyAndRefusesTooMuch)
{
  ImagePtr image = Numbered(7, 6);
  Exception exception;
  // Width and height are taken from both opposite sides: 7 - 2 * 2 = 3 columns and 6 - 2 * 1 = 4
  // rows remain, starting at source (2, 1).
  RectangleInfo shave{2, 1, 0, 0};
  ImagePtr shaved(ShaveImage(image.get(), &shave, exception.get()));
  ASSERT_NE(shaved, nullptr);
  EXPECT_EQ(ReadPixels(shaved.get()), Expected(3, 4,
                                               [](unsigned long x, unsigned long y) {
                                                 return std::pair{x + 2, y + 1};
                                               }));
  // Three rows from the top and three from the bottom use up all 6 rows. The 3 columns that would
  // remain do not save it.
  RectangleInfo too_much{2, 3, 0, 0};
  Exception failure;
  EXPECT_EQ(ShaveImage(image.get(), &too_much, failure.get()), nullptr);
  EXPECT_STREQ(failure.record.description, "UnableToShaveImage");
}

TEST(FlipFlopRollTest, MoveEveryPixel)
{
  ImagePtr image = Numbered(5, 4);
  Exception exception;
  ImagePtr flipped(FlipImage(image.get(), exception.get()));
  ImagePtr flopped(FlopImage(image.get(), exception.get()));
  ASSERT_NE(flipped, nullptr);
  ASSERT_NE(flopped, nullptr);
  EXPECT_EQ(ReadPixels(flipped.get()), Expected(5, 4,
                                                [](unsigned long x, unsigned long y) {
                                                  return std::pair{x, 3 - y};
                                                }));
  EXPECT_EQ(ReadPixels(flopped.get()), Expected(5, 4,
                                                [](unsigned long x, unsigned long y) {
                                                  return std::pair{4 - x, y};
                                                }));
  const struct
  {
    // Offsets may be negative, and larger than the image in either direction. The last pair checks
    // that a huge offset is reduced to the image size and not truncated to a narrower integer
    // first.
    long x, y;
  } rolls[] = {{1, 0}, {-1, 0}, {4, 3}, {0, -5}, {1000000000007L, -1000000000001L}};
  for (const auto &r : rolls)
  {
    ImagePtr rolled(RollImage(image.get(), r.x, r.y, exception.get()));
    ASSERT_NE(rolled, nullptr);
    // The remainder of a negative number is negative or zero in C++, so the size is added and the
    // remainder taken again. For x -1 that gives (-1 + 5) % 5 = 4; for y -5, -5 % 4 is -1 and dy
    // becomes 3.
    const long dx = ((r.x % 5) + 5) % 5, dy = ((r.y % 4) + 4) % 4;
    EXPECT_EQ(ReadPixels(rolled.get()),
              Expected(5, 4,
                       [&](unsigned long x, unsigned long y)
                       {
                         // A pixel moves right and down by (dx, dy), so its source lies that far
                         // back. Adding the size before subtracting keeps the unsigned value from
                         // wrapping below zero: for x 0 and dx 1 the source column is (0 + 5 - 1)
                         // % 5 = 4.
                         return std::pair{static_cast<unsigned long>((x + 5 - dx) % 5),
                                          static_cast<unsigned long>((y + 4 - dy) % 4)};
                       }))
        << r.x << "," << r.y;
  }
  // On 5 columns, one step left is the same as four steps right.
  ImagePtr minus(RollImage(image.get(), -1, 0, exception.get()));
  ImagePtr plus(RollImage(image.get(), 4, 0, exception.get()));
  EXPECT_EQ(ReadPixels(minus.get()), ReadPixels(plus.get()));
}

// Every one of the 8 pixels gets its own index, row 0 holding 0 to 3 and row 1 holding 4 to 7, so
// each expected list shows directly where the indexes went.
TEST(FlipFlopRollTest, PaletteIndexesFollowThePixels)
{
  ImagePtr image = Numbered(4, 2);
  ASSERT_TRUE(AllocateImageColormap(image.get(), 8));
  image->storage_class = PseudoClass;
  for (long y = 0; y < 2; y++)
  {
    // GetIndexes refers to the row that GetImagePixels has just selected, so the fetch must come
    // first, and the sync must store the row before the next one is fetched.
    GetImagePixels(image.get(), 0, y, 4, 1);
    IndexPacket *indexes = GetIndexes(image.get());
    for (int x = 0; x < 4; x++)
      indexes[x] = static_cast<IndexPacket>(y * 4 + x);
    EXPECT_TRUE(SyncImagePixels(image.get()));
  }
  Exception exception;
  ImagePtr flopped(FlopImage(image.get(), exception.get()));
  ImagePtr flipped(FlipImage(image.get(), exception.get()));
  ImagePtr rolled(RollImage(image.get(), 1, 1, exception.get()));
  const RectangleInfo region{2, 2, 1, 0};
  ImagePtr cropped(CropImage(image.get(), &region, exception.get()));
  // The 2 x 2 region at (1, 0) takes indexes 1 and 2 from row 0, then 5 and 6 from row 1.
  EXPECT_EQ(ReadIndexes(cropped.get()), (std::vector<IndexPacket>{1, 2, 5, 6}));
  EXPECT_EQ(ReadIndexes(flopped.get()), (std::vector<IndexPacket>{3, 2, 1, 0, 7, 6, 5, 4}));
  EXPECT_EQ(ReadIndexes(flipped.get()), (std::vector<IndexPacket>{4, 5, 6, 7, 0, 1, 2, 3}));
  // Rolling by (1, 1) brings the last row to the top and the last column to the left, so index 7
  // comes first.
  EXPECT_EQ(ReadIndexes(rolled.get()), (std::vector<IndexPacket>{7, 4, 5, 6, 3, 0, 1, 2}));
}

// Crop and flip of pictures large enough for pooled pixel memory, which they
// take without clearing and overwrite.

// A picture of random pixels, and with palette a PseudoClass one of random
// indexes; *pixels and *indexes receive what it holds.
ImagePtr RandomPicture(unsigned long columns, unsigned long rows, bool palette,
                       std::vector<PixelPacket> *pixels, std::vector<IndexPacket> *indexes)
{
  // Seeded from the size alone, so a picture of a given size comes out the same on each run and a
  // failure can be repeated.
  std::mt19937 random(columns * 31 + rows);
  pixels->resize(columns * rows);
  for (PixelPacket &p : *pixels)
    p = Rgba(static_cast<int>(random()), static_cast<int>(random()), static_cast<int>(random()),
             static_cast<int>(random()));
  ImagePtr image = MakeImage(columns, rows, *pixels);
  // An empty index list tells the callers that the picture has no palette, so a list left from an
  // earlier use must not survive.
  indexes->clear();
  if (!palette)
    return image;
  // The class is changed before the rows are fetched for writing. CropAndFlipMatchAPlainCopy makes
  // the same change without such a fetch, and expects indexes of zero.
  image->storage_class = PseudoClass;
  for (unsigned long y = 0; y < rows; y++)
  {
    EXPECT_NE(GetImagePixels(image.get(), 0, static_cast<long>(y), columns, 1), nullptr);
    IndexPacket *row = GetIndexes(image.get());
    // The assignment yields the value after narrowing to IndexPacket, so the expected list gets
    // exactly what the image holds and not the wider random number.
    for (unsigned long x = 0; x < columns; x++)
      indexes->push_back(row[x] = static_cast<IndexPacket>(random()));
    EXPECT_TRUE(SyncImagePixels(image.get()));
  }
  return image;
}

// The region (x, y, columns, rows) of a picture, rows in order or upside down.
template <typename T>
std::vector<T> Region(const std::vector<T> &all, unsigned long stride, unsigned long x,
                      unsigned long y, unsigned long columns, unsigned long rows,
                      bool upside_down = false)
{
  std::vector<T> region;
  for (unsigned long i = 0; i < rows; i++)
  {
    // Upside down, the last row of the region comes first: with y 0 and 257 rows, i 0 reads row
    // 256 and i 256 reads row 0.
    const unsigned long row = y + (upside_down ? rows - 1 - i : i);
    region.insert(region.end(), all.begin() + row * stride + x,
                  all.begin() + row * stride + x + columns);
  }
  return region;
}

// Gives each test an empty pixel memory pool, so that block counts depend only on what the test
// puts there, and undoes any change to the memory and map limits.
class ReusedMemoryTest : public ::testing::Test
{
protected:
  void SetUp() override { DrainPixelMemoryPool(); }
  void TearDown() override
  {
    SetQuarleResourceLimit(MemoryResource, memory_);
    SetQuarleResourceLimit(MapResource, map_);
    DrainPixelMemoryPool();
  }

private:
  // Read when the fixture is constructed, before the test body can change the limits. TearDown
  // then restores them even if a failed assertion ends the test early.
  unsigned long memory_ = GetQuarleResourceLimit(MemoryResource);
  unsigned long map_ = GetQuarleResourceLimit(MapResource);
};

TEST_F(ReusedMemoryTest, CropAndFlipMatchAPlainCopy)
{
  // The region covers columns 37 to 596 and rows 21 to 490, so it leaves source pixels on all four
  // sides and a wrong offset or row stride shows up.
  constexpr unsigned long kColumns = 600, kRows = 500;
  const RectangleInfo region{560, 470, 37, 21};
  enum Storage
  {
    Pooled, // a pooled block filled with a mark
    Mapped, // a mapped cache file: the memory limit is too small
    Disk    // a cache file read and written: no mapping either
  };
  const struct
  {
    const char *name;
    bool palette;
    bool class_changed; // PseudoClass set after the cache opened: no indexes to copy
    Storage storage;
  } cases[] = {
      {"direct", false, false, Pooled},
      {"palette", true, false, Pooled},
      {"indexes the source lacks", false, true, Pooled},
      {"result mapped", true, false, Mapped},
      {"result on disk", true, false, Disk},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    DrainPixelMemoryPool();
    std::vector<PixelPacket> pixels;
    std::vector<IndexPacket> indexes;
    ImagePtr image = RandomPicture(kColumns, kRows, c.palette, &pixels, &indexes);
    // Here the picture was built without indexes and only its class says otherwise. The crop and
    // the flip must then deliver zeros, not whatever the marked block held.
    if (c.class_changed)
    {
      image->storage_class = PseudoClass;
      indexes.assign(kColumns * kRows, 0);
    }
    // Cleared so that the nonzero taint checked on the results cannot simply be carried over from
    // the source.
    image->taint = 0;
    // Bytes per pixel of the result: the packet, plus one for the index if there is one. The
    // marked block is sized with it to fit the request of the crop or the flip.
    const std::size_t packet = sizeof(PixelPacket) + (indexes.empty() ? 0 : 1);
    // Lowered only after this case's source exists. The limits stay lowered for the cases that
    // follow, since only TearDown restores them, so the pooled cases have to come first in the
    // table.
    if (c.storage != Pooled)
      SetQuarleResourceLimit(MemoryResource, 1);
    if (c.storage == Disk)
      SetQuarleResourceLimit(MapResource, 0);
    // Put in the pool after the source was built, so that the crop is the one to take it.
    if (c.storage == Pooled)
      PoolMarkedBlock(region.width * region.height * packet);
    Exception exception;
    ImagePtr crop(CropImage(image.get(), &region, exception.get()));
    ASSERT_NE(crop, nullptr);
    if (c.storage == Pooled)
    {
      EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 0u); // the marked block was taken
    }
    EXPECT_EQ(crop->cache->type, c.storage == Pooled   ? MemoryCache
                                 : c.storage == Mapped ? MapCache
                                                       : DiskCache);
    // Left bound to its last row and marked as written, as a row-by-row copy leaves it.
    EXPECT_EQ(GetPixelCacheArea(crop.get()), static_cast<SignedSize>(region.width));
    EXPECT_NE(crop->taint, 0u);
    EXPECT_EQ(ReadPixels(crop.get()),
              Region(pixels, kColumns, 37, 21, region.width, region.height));
    EXPECT_EQ(ReadIndexes(crop.get()),
              indexes.empty() ? indexes
                              : Region(indexes, kColumns, 37, 21, region.width, region.height));
    // Memory given back by the crop may land in the pool. Releasing the crop and then draining
    // leaves the flip only the block marked for it, which is sized for the whole picture.
    crop.reset();
    DrainPixelMemoryPool();
    if (c.storage == Pooled)
      PoolMarkedBlock(kColumns * kRows * packet);
    ImagePtr flipped(FlipImage(image.get(), exception.get()));
    ASSERT_NE(flipped, nullptr);
    EXPECT_EQ(GetPixelCacheArea(flipped.get()), static_cast<SignedSize>(kColumns));
    EXPECT_NE(flipped->taint, 0u);
    EXPECT_EQ(ReadPixels(flipped.get()), Region(pixels, kColumns, 0, 0, kColumns, kRows, true));
    EXPECT_EQ(ReadIndexes(flipped.get()),
              indexes.empty() ? indexes : Region(indexes, kColumns, 0, 0, kColumns, kRows, true));
  }
}

// A return of 0 asks the operation to stop. Offsets 0 to 255 continue and 256 stops, but row 256
// has already been written by then, so 257 rows are done.
unsigned int StopAfterRow256(const char *, std::int64_t offset, std::uint64_t, ExceptionInfo *)
{
  return offset < 256 ? 1 : 0;
}

// A stop part way must not let the pooled block's old bytes show: the crop
// is refused, the flip keeps the rows it wrote and the rest read as zero.
TEST_F(ReusedMemoryTest, AStopPartWayShowsNoOldPixels)
{
  constexpr unsigned long kColumns = 600, kRows = 500;
  std::vector<PixelPacket> pixels;
  std::vector<IndexPacket> indexes;
  ImagePtr image = RandomPicture(kColumns, kRows, true, &pixels, &indexes);
  // Installed after the picture is built, so that only the crop and the flip are interrupted. Both
  // have more than 257 rows to go through.
  fixture::ScopedProgressMonitor monitor(StopAfterRow256);
  const RectangleInfo region{560, 470, 10, 10};
  PoolMarkedBlock(region.width * region.height * (sizeof(PixelPacket) + 1));
  Exception exception;
  EXPECT_EQ(CropImage(image.get(), &region, exception.get()), nullptr);
  EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 1u); // taken and given back
  // Removes the block the crop gave back, so the zero count after the flip refers to the second
  // block alone.
  DrainPixelMemoryPool();
  PoolMarkedBlock(kColumns * kRows * (sizeof(PixelPacket) + 1));
  ImagePtr flipped(FlipImage(image.get(), exception.get()));
  ASSERT_NE(flipped, nullptr);
  EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 0u);
  // Source rows 0 to 256 were written, to the bottom 257 rows.
  std::vector<PixelPacket> expected(kColumns * (kRows - 257), PixelPacket{});
  const std::vector<PixelPacket> written = Region(pixels, kColumns, 0, 0, kColumns, 257, true);
  expected.insert(expected.end(), written.begin(), written.end());
  EXPECT_EQ(ReadPixels(flipped.get()), expected);
  std::vector<IndexPacket> expected_indexes(kColumns * (kRows - 257), 0);
  const std::vector<IndexPacket> written_indexes =
      Region(indexes, kColumns, 0, 0, kColumns, 257, true);
  expected_indexes.insert(expected_indexes.end(), written_indexes.begin(), written_indexes.end());
  EXPECT_EQ(ReadIndexes(flipped.get()), expected_indexes);
}

// A crop too large to stay in the processor's caches takes another way of
// writing its rows; rows of this width start off the cache-line boundaries.
TEST_F(ReusedMemoryTest, ALargeCropMatchesAPlainCopy)
{
  constexpr unsigned long kColumns = 1540, kRows = 1402;
  // Ends at column 1537 of 1540 and row 1400 of 1402, so the source continues past the region on
  // every side.
  const RectangleInfo region{1501, 1399, 37, 2};
  std::vector<PixelPacket> pixels;
  std::vector<IndexPacket> indexes;
  ImagePtr image = RandomPicture(kColumns, kRows, true, &pixels, &indexes);
  PoolMarkedBlock(region.width * region.height * (sizeof(PixelPacket) + 1));
  Exception exception;
  ImagePtr crop(CropImage(image.get(), &region, exception.get()));
  ASSERT_NE(crop, nullptr);
  EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 0u); // the marked block was taken
  EXPECT_EQ(ReadPixels(crop.get()), Region(pixels, kColumns, 37, 2, region.width, region.height));
  EXPECT_EQ(ReadIndexes(crop.get()), Region(indexes, kColumns, 37, 2, region.width, region.height));
}

// A three-frame animation: a red 4 x 4 base, a green 2 x 2 at (1, 1) and a
// blue 1 x 1 at (0, 0) whose dispose method the case chooses.
ListPtr Animation(DisposeType second, DisposeType third)
{
  // Each release hands a frame over to the list, and the returned pointer owns all three. The
  // arguments set the dispose methods of the second and third frames.
  Image *list = nullptr;
  ImagePtr base = Filled(4, 4, Rgba(255, 0, 0));
  base->page = RectangleInfo{4, 4, 0, 0};
  // Differs from the frame colours and from zeroed pixels, so a canvas filled with the background
  // can be told from one merely cleared.
  base->background_color = Rgba(1, 1, 1);
  ImagePtr green = Filled(2, 2, Rgba(0, 255, 0));
  green->page = RectangleInfo{4, 4, 1, 1};
  green->dispose = second;
  green->delay = 7;
  ImagePtr blue = Filled(1, 1, Rgba(0, 0, 255));
  blue->page = RectangleInfo{4, 4, 0, 0};
  blue->dispose = third;
  AppendImageToList(&list, base.release());
  AppendImageToList(&list, green.release());
  AppendImageToList(&list, blue.release());
  return ListPtr(list);
}

TEST(CoalesceTest, DisposeRules)
{
  const PixelPacket R = Rgba(255, 0, 0), G = Rgba(0, 255, 0), B = Rgba(0, 0, 255),
                    K = Rgba(1, 1, 1);
  const std::vector<PixelPacket> second = {R, R, R, R, R, G, G, R, R, G, G, R, R, R, R, R};
  const struct
  {
    // The dispose method is set on the third frame itself and decides what the blue pixel is drawn
    // over. None and undefined keep the second result with its green square, background gives a
    // canvas of K, and previous goes back to the all-red canvas from before the green frame.
    DisposeType dispose;
    std::vector<PixelPacket> third;
  } cases[] = {
      {NoneDispose, {B, R, R, R, R, G, G, R, R, G, G, R, R, R, R, R}},
      {UndefinedDispose, {B, R, R, R, R, G, G, R, R, G, G, R, R, R, R, R}},
      {BackgroundDispose, {B, K, K, K, K, K, K, K, K, K, K, K, K, K, K, K}},
      {PreviousDispose, {B, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R}},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.dispose);
    ListPtr animation = Animation(NoneDispose, c.dispose);
    Exception exception;
    ListPtr result(CoalesceImageList(animation.get(), exception.get()));
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(GetImageListLength(result.get()), 3u);
    EXPECT_EQ(result->page.x, 0);
    // Each result frame covers the full 4 x 4 page, hence 16 pixels, even where the source frame
    // was smaller.
    EXPECT_EQ(ReadPixels(result.get()), std::vector<PixelPacket>(16, R));
    EXPECT_EQ(ReadPixels(result->next), second);
    EXPECT_EQ(result->next->delay, 7u);
    EXPECT_EQ(ReadPixels(result->next->next), c.third);
  }
  ImagePtr single = Filled(2, 2, R);
  Exception failure;
  EXPECT_EQ(CoalesceImageList(single.get(), failure.get()), nullptr);
  EXPECT_STREQ(failure.record.reason, "ImageSequenceIsRequired");
}

// Inside a read or drawing whose time limit has passed, the rows of every
// frame (filled for BackgroundDispose, composited for all) stop, and the
// sequence fails with the reason.
TEST(CoalesceTest, StopsOnceTheTimeLimitHasPassed)
{
  const unsigned long saved = GetQuarleResourceLimit(TimeResource);
  // With a limit of zero the time has run out as soon as the scope below begins.
  SetQuarleResourceLimit(TimeResource, 0);
  for (const DisposeType dispose : {NoneDispose, BackgroundDispose})
  {
    SCOPED_TRACE(dispose);
    ListPtr animation = Animation(dispose, NoneDispose);
    Exception exception;
    {
      // The limit applies while this object lives, so the call has to be made inside its block.
      TimeLimitScope scope;
      EXPECT_EQ(CoalesceImageList(animation.get(), exception.get()), nullptr);
    }
    EXPECT_EQ(exception.record.severity, ResourceLimitError);
    EXPECT_STREQ(exception.record.reason, "TimeLimitExceeded");
  }
  // The loop uses only checks that do not end the test, so this line is reached after a failure
  // too and later tests get their limit back.
  SetQuarleResourceLimit(TimeResource, saved);
}

TEST(DeconstructTest, ChangedRegionsAndStillFrames)
{
  Image *list = nullptr;
  AppendImageToList(&list, Filled(6, 5, Rgba(9, 9, 9)).release());
  ImagePtr changed = Filled(6, 5, Rgba(9, 9, 9));
  // Column 2 changes in rows 1 to 3, and column 4 in row 3 only. The smallest rectangle around
  // both covers columns 2 to 4 and rows 1 to 3, which is the 3 x 3 frame at (2, 1) expected below.
  for (long y = 1; y < 4; y++)
  {
    PixelPacket *q = GetImagePixels(changed.get(), 0, y, 6, 1);
    q[2] = Rgba(200, 0, 0);
    if (y == 3)
      q[4] = Rgba(0, 200, 0);
    EXPECT_TRUE(SyncImagePixels(changed.get()));
  }
  ImagePtr still = Filled(6, 5, Rgba(9, 9, 9));
  // Repeats the changes of the second frame. The third therefore differs from the first but not
  // from its predecessor, which shows that each frame is compared with the one before it.
  for (long y = 1; y < 4; y++)
  {
    PixelPacket *q = GetImagePixels(still.get(), 0, y, 6, 1);
    q[2] = Rgba(200, 0, 0);
    if (y == 3)
      q[4] = Rgba(0, 200, 0);
    EXPECT_TRUE(SyncImagePixels(still.get()));
  }
  AppendImageToList(&list, changed.release());
  AppendImageToList(&list, still.release());
  ListPtr animation(list);
  Exception exception;
  ListPtr result(DeconstructImages(animation.get(), exception.get()));
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(GetImageListLength(result.get()), 3u);
  EXPECT_EQ(result->columns, 6u);
  const Image *second = result->next;
  EXPECT_EQ(second->columns, 3u);
  EXPECT_EQ(second->rows, 3u);
  EXPECT_EQ(second->page.x, 2);
  EXPECT_EQ(second->page.y, 1);
  // A frame that repeats the one before is a one-pixel frame, not a failure.
  const Image *third = second->next;
  EXPECT_EQ(third->columns, 1u);
  EXPECT_EQ(third->rows, 1u);

  Image *mixed = nullptr;
  AppendImageToList(&mixed, Filled(3, 3, Rgba(1, 1, 1)).release());
  AppendImageToList(&mixed, Filled(3, 4, Rgba(1, 1, 1)).release());
  ListPtr mixed_list(mixed);
  Exception failure;
  EXPECT_EQ(DeconstructImages(mixed_list.get(), failure.get()), nullptr);
  EXPECT_STREQ(failure.record.reason, "ImagesAreNotTheSameSize");
}

TEST(FlattenMosaicTest, FramesAtTheirPageOffsets)
{
  ListPtr animation = Animation(NoneDispose, NoneDispose);
  animation->next->compose = CopyComposite;
  animation->next->next->compose = CopyComposite;
  // Moves the blue pixel to (5, 2), outside the 4 x 4 page. Flattening keeps the size of the first
  // frame and loses it, while the mosaic grows to 5 + 1 = 6 columns to hold it.
  animation->next->next->page = RectangleInfo{0, 0, 5, 2};
  Exception exception;
  ImagePtr flat(FlattenImages(animation.get(), exception.get()));
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(flat->columns, 4u);
  const std::vector<PixelPacket> pixels = ReadPixels(flat.get());
  // Pixel (1, 1) of a 4-column image, at 1 * 4 + 1, where the green frame starts.
  EXPECT_EQ(pixels[5], Rgba(0, 255, 0));
  EXPECT_EQ(pixels[0], Rgba(255, 0, 0));
  ImagePtr mosaic(MosaicImages(animation.get(), exception.get()));
  ASSERT_NE(mosaic, nullptr);
  EXPECT_EQ(mosaic->columns, 6u); // the blue frame at x 5
  EXPECT_EQ(mosaic->rows, 4u);
  const std::vector<PixelPacket> tiles = ReadPixels(mosaic.get());
  EXPECT_EQ(tiles[2 * 6 + 5], Rgba(0, 0, 255));
  EXPECT_EQ(tiles[1 * 6 + 1], Rgba(0, 255, 0));
  // Pixel (4, 0) lies right of the red base and above the blue pixel. No frame covers it, so it
  // shows the background.
  EXPECT_EQ(tiles[4], Rgba(mosaic->background_color.red, mosaic->background_color.green,
                           mosaic->background_color.blue));
}

TEST(TransformImageTest, CropsTilesAndZooms)
{
  // A size alone cuts the image into tiles, the last ones clipped.
  Image *image = Numbered(250, 150).release();
  // The call may replace the image behind the pointer with a list of tiles, so ownership is taken
  // up again only afterwards. Here 250 x 150 gives columns of 100, 100 and 50 and rows of 100 and
  // 50: 6 tiles, ordered row by row.
  TransformImage(&image, "100x100", nullptr);
  ListPtr tiles(image);
  ASSERT_EQ(GetImageListLength(tiles.get()), 6u);
  const unsigned long widths[] = {100, 100, 50, 100, 100, 50};
  const unsigned long heights[] = {100, 100, 100, 50, 50, 50};
  int i = 0;
  for (const Image *tile = tiles.get(); tile != nullptr; tile = tile->next, i++)
  {
    EXPECT_EQ(tile->columns, widths[i]) << i;
    EXPECT_EQ(tile->rows, heights[i]) << i;
  }
  // The fifth tile is the second one of the second row, so its first pixel is source (100, 100).
  EXPECT_EQ(ReadPixels(tiles->next->next->next->next)[0], At(100, 100));

  // Offsets crop once; then the size zooms.
  Image *cropped = Numbered(40, 30).release();
  TransformImage(&cropped, "10x8+5+6", "20x16!");
  ImagePtr zoomed(cropped);
  EXPECT_EQ(zoomed->columns, 20u);
  EXPECT_EQ(zoomed->rows, 16u);
  EXPECT_EQ(zoomed->next, nullptr);

  // One tile per pixel of a large image would need more frame records than
  // memory allows.
  Image *large = Filled(1000, 1000, Rgba(1, 2, 3)).release();
  // This would make 1000 * 1000 = 1,000,000 tiles. The refusal leaves the image whole and in
  // place, and since the call takes no exception argument, the error is read from the image's own
  // record.
  TransformImage(&large, "1x1", nullptr);
  ImagePtr kept(large);
  EXPECT_EQ(kept->columns, 1000u);
  EXPECT_EQ(kept->next, nullptr);
  EXPECT_EQ(kept->exception.severity, ResourceLimitError);
}
} // namespace
} // namespace transform_test
