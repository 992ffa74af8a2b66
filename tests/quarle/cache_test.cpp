// Pixel cache: regions, virtual pixels, copy-on-write, reopening, clip masks
// and persistent caches, in memory and on disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "tests/common/child_process.h"
#include "tests/common/scoped_env.h"

namespace
{
// A recognisable pixel for every position.
PixelPacket Pattern(long x, long y)
{
  return PixelPacket{static_cast<Quantum>(x), static_cast<Quantum>(y),
                     static_cast<Quantum>((x * 7 + y * 13) & 0xff), 0};
}

bool Same(const PixelPacket &a, const PixelPacket &b)
{
  return a.blue == b.blue && a.green == b.green && a.red == b.red && a.opacity == b.opacity;
}

Image *MakeImage(unsigned long columns, unsigned long rows, ClassType storage_class = DirectClass)
{
  Image *image = AllocateImage(nullptr);
  std::strcpy(image->filename, "pattern");
  image->columns = columns;
  image->rows = rows;
  image->storage_class = storage_class;
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), columns, 1);
    if (q == nullptr)
      break;
    for (unsigned long x = 0; x < columns; x++)
      q[x] = Pattern(static_cast<long>(x), static_cast<long>(y));
    IndexPacket *indexes = GetIndexes(image);
    if (indexes != nullptr)
      for (unsigned long x = 0; x < columns; x++)
        indexes[x] = static_cast<IndexPacket>(x + 2 * y);
    EXPECT_TRUE(SyncImagePixels(image));
  }
  return image;
}

bool FileExists(const std::string &path)
{
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

// Resource limits in force for one test: memory (and map) refused forces every
// cache to a plain disk file. Restored to the defaults afterwards.
bool ForceDisk(bool map_too)
{
  SetQuarleResourceLimit(MemoryResource, 0);
  if (map_too)
    SetQuarleResourceLimit(MapResource, 0);
  if (!AcquireQuarleResource(MemoryResource, 1))
    return true;
  ReleaseQuarleResource(MemoryResource, 1);
  return false;
}

void RestoreLimits()
{
  SetQuarleResourceLimit(MemoryResource, 1024);
  SetQuarleResourceLimit(MapResource, 4096);
}

class PixelCache : public ::testing::TestWithParam<CacheType>
{
protected:
  void SetUp() override
  {
    // Cache files go to a private folder, which must be empty at the end.
    ASSERT_FALSE(scratch_.path().empty());
    env_.Set("TMPDIR", scratch_.path().c_str());
    if (GetParam() == DiskCache && !ForceDisk(true))
    {
      RestoreLimits();
      GTEST_SKIP() << "the disk limit could not be forced";
    }
  }
  void TearDown() override
  {
    RestoreLimits();
    EXPECT_EQ(scratch_.List(), std::vector<std::string>{});
  }

  void Track(const Image *image) { ASSERT_EQ(image->cache->type, GetParam()); }
  void ExpectFilesGone() { EXPECT_EQ(scratch_.List(), std::vector<std::string>{}); }

  ScratchFolder scratch_;
  ScopedEnv env_;
};

TEST_P(PixelCache, RowsRoundTrip)
{
  ImagePtr image(MakeImage(37, 23));
  Track(image.get());
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (long y = 0; y < 23; y++)
  {
    const PixelPacket *p = AcquireImagePixels(image.get(), 0, y, 37, 1, &exception);
    ASSERT_NE(p, nullptr);
    for (long x = 0; x < 37; x++)
      ASSERT_TRUE(Same(p[x], Pattern(x, y))) << x << "," << y;
  }
  // A block of whole rows and a region inside the image read back alike.
  const PixelPacket *block = AcquireImagePixels(image.get(), 0, 5, 37, 3, &exception);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(Same(block[2 * 37 + 36], Pattern(36, 7)));
  const PixelPacket *inner = AcquireImagePixels(image.get(), 3, 4, 5, 6, &exception);
  ASSERT_NE(inner, nullptr);
  EXPECT_TRUE(Same(inner[5 * 5 + 4], Pattern(7, 9)));
  EXPECT_EQ(GetPixelCacheArea(image.get()), 30);
  EXPECT_EQ(exception.severity, UndefinedException);
  EXPECT_EQ(image->taint, 1u);
  DestroyExceptionInfo(&exception);
  image.reset();
  ExpectFilesGone();
}

TEST_P(PixelCache, WritableRegions)
{
  ImagePtr image(MakeImage(6, 4));
  Track(image.get());
  // A 2x2 region read, changed and committed.
  PixelPacket *q = GetImagePixels(image.get(), 2, 1, 2, 2);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(Same(q[3], Pattern(3, 2)));
  q[3].red = 200;
  ASSERT_TRUE(SyncImagePixels(image.get()));
  EXPECT_EQ(GetOnePixel(image.get(), 3, 2).red, 200);
  EXPECT_EQ(GetOnePixel(image.get(), 2, 2).red, Pattern(2, 2).red);
  // A region may run past the right edge into the next row.
  q = SetImagePixels(image.get(), 5, 0, 2, 1);
  ASSERT_NE(q, nullptr);
  q[0] = PixelPacket{1, 1, 1, 0};
  q[1] = PixelPacket{2, 2, 2, 0};
  ASSERT_TRUE(SyncImagePixels(image.get()));
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  EXPECT_EQ(AcquireOnePixel(image.get(), 5, 0, &exception).red, 1);
  EXPECT_EQ(AcquireOnePixel(image.get(), 0, 1, &exception).red, 2);
  // Regions whose linear extent leaves the cache are refused without a word.
  EXPECT_EQ(SetImagePixels(image.get(), 5, 3, 2, 1), nullptr);
  EXPECT_EQ(GetImagePixels(image.get(), 0, -1, 6, 1), nullptr);
  EXPECT_EQ(SetImagePixels(image.get(), 0, 0, 0, 1), nullptr);
  EXPECT_EQ(SetImagePixels(image.get(), LONG_MAX, LONG_MAX, ULONG_MAX, ULONG_MAX), nullptr);
  EXPECT_EQ(image->exception.severity, UndefinedException);
  DestroyExceptionInfo(&exception);
  image.reset();
  ExpectFilesGone();
}

struct VirtualCase
{
  VirtualPixelMethod method;
  // Pattern coordinates of the 3x3 region at (-1, -1) of a 2x2 image; -1 marks
  // the background colour.
  int expected[9][2];
};

const VirtualCase kVirtualCases[] = {
    {EdgeVirtualPixelMethod,
     {{0, 0}, {0, 0}, {1, 0}, {0, 0}, {0, 0}, {1, 0}, {0, 1}, {0, 1}, {1, 1}}},
    {UndefinedVirtualPixelMethod,
     {{0, 0}, {0, 0}, {1, 0}, {0, 0}, {0, 0}, {1, 0}, {0, 1}, {0, 1}, {1, 1}}},
    {ConstantVirtualPixelMethod,
     {{-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {0, 0}, {1, 0}, {-1, 0}, {0, 1}, {1, 1}}},
    {TileVirtualPixelMethod,
     {{1, 1}, {0, 1}, {1, 1}, {1, 0}, {0, 0}, {1, 0}, {1, 1}, {0, 1}, {1, 1}}},
    {MirrorVirtualPixelMethod,
     {{1, 1}, {0, 1}, {1, 1}, {1, 0}, {0, 0}, {1, 0}, {1, 1}, {0, 1}, {1, 1}}},
};

TEST_P(PixelCache, VirtualPixels)
{
  for (const VirtualCase &c : kVirtualCases)
  {
    SCOPED_TRACE(c.method);
    ImagePtr image(MakeImage(2, 2));
    Track(image.get());
    image->background_color = PixelPacket{9, 8, 7, 6};
    ASSERT_TRUE(SetImageVirtualPixelMethod(image.get(), c.method));
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    const PixelPacket *p = AcquireImagePixels(image.get(), -1, -1, 3, 3, &exception);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 9; i++)
    {
      const PixelPacket want = c.expected[i][0] < 0 ? image->background_color
                                                    : Pattern(c.expected[i][0], c.expected[i][1]);
      EXPECT_TRUE(Same(p[i], want)) << "pixel " << i;
    }
    // The region is the image's current region, as the row converters expect.
    EXPECT_EQ(GetPixels(image.get()), p);
    EXPECT_EQ(GetPixelCacheArea(image.get()), 9);
    EXPECT_EQ(exception.severity, UndefinedException);
    DestroyExceptionInfo(&exception);
  }
  ExpectFilesGone();
}

TEST_P(PixelCache, FarVirtualCoordinatesStayInside)
{
  ImagePtr image(MakeImage(3, 2));
  Track(image.get());
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // Tile: -R maps to row 0. Mirror: an exact multiple of the size lands inside.
  SetImageVirtualPixelMethod(image.get(), TileVirtualPixelMethod);
  EXPECT_TRUE(Same(AcquireOnePixel(image.get(), 0, -2, &exception), Pattern(0, 0)));
  EXPECT_TRUE(Same(AcquireOnePixel(image.get(), -7, 5, &exception), Pattern(2, 1)));
  SetImageVirtualPixelMethod(image.get(), MirrorVirtualPixelMethod);
  const PixelPacket far = AcquireOnePixel(image.get(), 6, 4, &exception);
  EXPECT_LT(far.blue, 3);
  EXPECT_LT(far.green, 2);
  EXPECT_TRUE(Same(AcquireOnePixel(image.get(), 4, 3, &exception), Pattern(2, 1)));
  for (VirtualPixelMethod method :
       {EdgeVirtualPixelMethod, MirrorVirtualPixelMethod, TileVirtualPixelMethod})
  {
    SetImageVirtualPixelMethod(image.get(), method);
    const PixelPacket extreme = AcquireOnePixel(image.get(), LONG_MIN, LONG_MAX, &exception);
    EXPECT_LT(extreme.blue, 3);
    EXPECT_LT(extreme.green, 2);
  }
  EXPECT_EQ(exception.severity, UndefinedException);
  DestroyExceptionInfo(&exception);
  image.reset();
  ExpectFilesGone();
}

TEST_P(PixelCache, ReadOnlyRegionNeverWritesBack)
{
  ImagePtr image(MakeImage(4, 3));
  Track(image.get());
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  PixelPacket *p =
      const_cast<PixelPacket *>(AcquireImagePixels(image.get(), -1, 1, 5, 1, &exception));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 5; i++)
    p[i] = PixelPacket{77, 77, 77, 77};
  EXPECT_FALSE(SyncImagePixels(image.get()));
  for (long y = 0; y < 3; y++)
    for (long x = 0; x < 4; x++)
      ASSERT_TRUE(Same(AcquireOnePixel(image.get(), x, y, &exception), Pattern(x, y)));
  DestroyExceptionInfo(&exception);
  image.reset();
  ExpectFilesGone();
}

TEST_P(PixelCache, CopyOnWriteIsolatesClones)
{
  ImagePtr image(MakeImage(8, 5));
  Track(image.get());
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  ImagePtr clone(CloneImage(image.get(), 0, 0, true, &exception));
  ASSERT_NE(clone, nullptr);
  ASSERT_EQ(clone->cache, image->cache);
  EXPECT_EQ(image->cache->reference_count, 2);
  // Reads share; the first write splits.
  EXPECT_EQ(AcquireImagePixels(clone.get(), 0, 2, 8, 1, &exception),
            AcquireImagePixels(image.get(), 0, 2, 8, 1, &exception));
  PixelPacket *q = GetImagePixels(clone.get(), 0, 2, 8, 1);
  ASSERT_NE(q, nullptr);
  q[4] = PixelPacket{200, 201, 202, 0};
  ASSERT_TRUE(SyncImagePixels(clone.get()));
  ASSERT_NE(clone->cache, image->cache);
  Track(clone.get());
  EXPECT_EQ(image->cache->reference_count, 1);
  EXPECT_EQ(clone->cache->reference_count, 1);
  EXPECT_TRUE(Same(AcquireOnePixel(image.get(), 4, 2, &exception), Pattern(4, 2)));
  EXPECT_EQ(AcquireOnePixel(clone.get(), 4, 2, &exception).red, 202);
  for (long y = 0; y < 5; y++)
    for (long x = 0; x < 8; x++)
    {
      if (x != 4 || y != 2)
      {
        ASSERT_TRUE(Same(AcquireOnePixel(clone.get(), x, y, &exception), Pattern(x, y)));
      }
    }
  EXPECT_EQ(clone->cache->virtual_pixel_method, image->cache->virtual_pixel_method);
  DestroyExceptionInfo(&exception);
  clone.reset();
  image.reset();
  ExpectFilesGone();
}

TEST_P(PixelCache, ClassChangeReopensWithIndexes)
{
  ImagePtr image(MakeImage(5, 3));
  Track(image.get());
  ASSERT_NE(GetImagePixels(image.get(), 0, 1, 5, 1), nullptr);
  EXPECT_EQ(GetIndexes(image.get()), nullptr);
  image->storage_class = PseudoClass;
  ASSERT_NE(GetImagePixels(image.get(), 0, 1, 5, 1), nullptr);
  IndexPacket *indexes = GetIndexes(image.get());
  ASSERT_NE(indexes, nullptr);
  EXPECT_EQ(image->cache->length, 5 * 3 * 5);
  // The pixels survive the reopen and the new indexes start at zero.
  for (long x = 0; x < 5; x++)
  {
    EXPECT_TRUE(Same(GetPixels(image.get())[x], Pattern(x, 1)));
    EXPECT_EQ(indexes[x], 0);
    indexes[x] = static_cast<IndexPacket>(x + 40);
  }
  ASSERT_TRUE(SyncImagePixels(image.get()));
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  ASSERT_NE(AcquireImagePixels(image.get(), -1, 1, 7, 1, &exception), nullptr);
  IndexPacket *row = GetIndexes(image.get());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row[0], 40);
  EXPECT_EQ(row[3], 42);
  EXPECT_EQ(row[6], 44);
  DestroyExceptionInfo(&exception);
  image.reset();
  ExpectFilesGone();
}

// Regions set for writing hand out the indexes the cache holds, wherever the
// pixels lie: rows of a CMYK image whose writer sets pixels alone keep them
// (cleared in a fresh cache, as they were in a row written before), and so
// do the rows of an operation's CMYK result.
TEST_P(PixelCache, SetRegionsHoldTheStoredIndexes)
{
  constexpr unsigned long kColumns = 40, kRows = 6;
  ImagePtr image(AllocateImage(nullptr));
  image->columns = kColumns;
  image->rows = kRows;
  image->colorspace = CMYKColorspace;
  auto set_row = [&](long y, int index)
  {
    PixelPacket *q = SetImagePixels(image.get(), 0, y, kColumns, 1);
    ASSERT_NE(q, nullptr);
    for (unsigned long x = 0; x < kColumns; x++)
      q[x] = Pattern(static_cast<long>(x), y);
    if (index >= 0)
      std::memset(GetIndexes(image.get()), index, kColumns);
    ASSERT_TRUE(SyncImagePixels(image.get()));
  };
  set_row(0, 0x5a);
  Track(image.get());
  set_row(1, -1);
  set_row(2, 0x21);
  set_row(2, -1);
  for (long y = 3; y < static_cast<long>(kRows); y++)
    set_row(y, -1);
  const int want[kRows] = {0x5a, 0, 0x21, 0, 0, 0};
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (long y = 0; y < static_cast<long>(kRows); y++)
  {
    ASSERT_NE(AcquireImagePixels(image.get(), 0, y, kColumns, 1, &exception), nullptr);
    const IndexPacket *indexes = GetIndexes(image.get());
    ASSERT_NE(indexes, nullptr);
    for (unsigned long x = 0; x < kColumns; x++)
      ASSERT_EQ(indexes[x], want[y]) << "row " << y << " x " << x;
  }
  // An operation's result: a CMYK picture without alpha keeps its indexes cleared.
  ImagePtr blurred(BlurImage(image.get(), 1.0, 0.5, &exception));
  ASSERT_NE(blurred, nullptr);
  Track(blurred.get());
  for (long y = 0; y < static_cast<long>(kRows); y++)
  {
    ASSERT_NE(AcquireImagePixels(blurred.get(), 0, y, kColumns, 1, &exception), nullptr);
    const IndexPacket *indexes = GetIndexes(blurred.get());
    ASSERT_NE(indexes, nullptr);
    for (unsigned long x = 0; x < kColumns; x++)
      ASSERT_EQ(indexes[x], 0) << "row " << y << " x " << x;
  }
  DestroyExceptionInfo(&exception);
  image.reset();
  blurred.reset();
  ExpectFilesGone();
}

TEST_P(PixelCache, ClipMaskProtectsPixels)
{
  ImagePtr image(MakeImage(4, 2));
  Track(image.get());
  ImagePtr mask(AllocateImage(nullptr));
  mask->columns = 4;
  mask->rows = 2;
  for (long y = 0; y < 2; y++)
  {
    PixelPacket *q = SetImagePixels(mask.get(), 0, y, 4, 1);
    ASSERT_NE(q, nullptr);
    for (long x = 0; x < 4; x++)
      q[x] =
          x < 2 ? PixelPacket{MaxSample, MaxSample, MaxSample, MaxSample} : PixelPacket{0, 0, 0, 0};
    ASSERT_TRUE(SyncImagePixels(mask.get()));
  }
  ASSERT_TRUE(SetImageClipMask(image.get(), mask.get()));
  PixelPacket *q = SetImagePixels(image.get(), 0, 1, 4, 1);
  ASSERT_NE(q, nullptr);
  for (long x = 0; x < 4; x++)
    q[x] = PixelPacket{100, 100, 100, 0};
  ASSERT_TRUE(SyncImagePixels(image.get()));
  ASSERT_TRUE(SetImageClipMask(image.get(), nullptr));
  EXPECT_TRUE(Same(GetOnePixel(image.get(), 1, 1), Pattern(1, 1)));
  EXPECT_EQ(GetOnePixel(image.get(), 2, 1).red, 100);
  mask.reset();
  image.reset();
  ExpectFilesGone();
}

TEST_P(PixelCache, PersistRoundTrip)
{
  const std::string file = scratch_ / "frames.cache";
  const char *path = file.c_str();
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // Two frames in one pixel file: 16384 and 20000 bytes each take 32768.
  ImagePtr first(MakeImage(64, 64));
  ImagePtr second(MakeImage(100, 50));
  Track(first.get());
  Track(second.get());
  SignedSize offset = 0;
  ASSERT_TRUE(PersistCache(first.get(), path, false, &offset, &exception));
  EXPECT_EQ(offset, 32768);
  ASSERT_TRUE(PersistCache(second.get(), path, false, &offset, &exception));
  EXPECT_EQ(offset, 65536);
  first.reset();
  second.reset();
  EXPECT_TRUE(FileExists(path));

  offset = 32768;
  ImagePtr attached(AllocateImage(nullptr));
  attached->columns = 100;
  attached->rows = 50;
  ASSERT_TRUE(PersistCache(attached.get(), path, true, &offset, &exception));
  EXPECT_EQ(offset, 65536);
  for (long y = 0; y < 50; y += 7)
    for (long x = 0; x < 100; x += 9)
      ASSERT_TRUE(Same(AcquireOnePixel(attached.get(), x, y, &exception), Pattern(x, y)));
  // A write goes to a private copy; the file keeps the stored frame.
  PixelPacket *q = GetImagePixels(attached.get(), 0, 0, 1, 1);
  ASSERT_NE(q, nullptr);
  q->red = 1;
  ASSERT_TRUE(SyncImagePixels(attached.get()));
  attached.reset();
  offset = 32768;
  ImagePtr again(AllocateImage(nullptr));
  again->columns = 100;
  again->rows = 50;
  ASSERT_TRUE(PersistCache(again.get(), path, true, &offset, &exception));
  EXPECT_TRUE(Same(AcquireOnePixel(again.get(), 0, 0, &exception), Pattern(0, 0)));
  again.reset();
  EXPECT_EQ(exception.severity, UndefinedException);
  DestroyExceptionInfo(&exception);
  unlink(path);
  ExpectFilesGone();
}

// Keeps a 40x30 frame of the pattern in the pixel file at path, at its start.
void StorePatternFrame(const char *path, ExceptionInfo *exception)
{
  ImagePtr stored(MakeImage(40, 30));
  SignedSize offset = 0;
  ASSERT_TRUE(PersistCache(stored.get(), path, false, &offset, exception));
}

// Attaching a pixel file to an image whose cache is already open gives back
// the old storage (a temporary cache file is deleted), and offsets that lie
// before the file or past what 64 bits address are refused.
TEST_P(PixelCache, AttachReplacesOpenStorageAndRefusesBadOffsets)
{
  const std::string file = scratch_ / "frame.cache";
  const char *path = file.c_str();
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  StorePatternFrame(path, &exception);
  SignedSize offset = 0;

  for (const SignedSize bad : {SignedSize{-16384}, SignedSize{INT64_MAX - 100}})
  {
    ImagePtr image(AllocateImage(nullptr));
    image->columns = 40;
    image->rows = 30;
    offset = bad;
    EXPECT_FALSE(PersistCache(image.get(), path, true, &offset, &exception)) << bad;
    EXPECT_EQ(offset, bad);
  }

  ImagePtr image(MakeImage(40, 30));
  Track(image.get());
  offset = 0;
  ASSERT_TRUE(PersistCache(image.get(), path, true, &offset, &exception));
  EXPECT_EQ(image->cache->offset, 0);
  EXPECT_STREQ(image->cache->cache_filename, path);
  EXPECT_TRUE(Same(AcquireOnePixel(image.get(), 39, 29, &exception), Pattern(39, 29)));
  image.reset();
  DestroyExceptionInfo(&exception);
  unlink(path);
  ExpectFilesGone();
}

// An attached pixel file is read through the descriptor its check opened: a
// file put under the name afterwards is never read (before, every read opened
// the name again and took whatever file it named then).
TEST_P(PixelCache, AttachedPixelFileIsTheFileChecked)
{
  const std::string file = scratch_ / "frame.cache";
  const std::string other = scratch_ / "other.cache";
  const char *path = file.c_str();
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  StorePatternFrame(path, &exception);
  struct stat attributes;
  ASSERT_EQ(stat(path, &attributes), 0);

  ImagePtr image(AllocateImage(nullptr));
  image->columns = 40;
  image->rows = 30;
  SignedSize offset = 0;
  ASSERT_TRUE(PersistCache(image.get(), path, true, &offset, &exception));
  // A file of zeros of the same size takes the name.
  {
    std::FILE *zeros = std::fopen(other.c_str(), "wb");
    ASSERT_NE(zeros, nullptr);
    ASSERT_EQ(ftruncate(fileno(zeros), attributes.st_size), 0);
    std::fclose(zeros);
  }
  ASSERT_EQ(std::rename(other.c_str(), path), 0);
  for (long y = 0; y < 30; y += 7)
    for (long x = 1; x < 40; x += 9)
      ASSERT_TRUE(Same(AcquireOnePixel(image.get(), x, y, &exception), Pattern(x, y)));
  EXPECT_EQ(exception.severity, UndefinedException);
  image.reset();
  DestroyExceptionInfo(&exception);
  unlink(path);
  ExpectFilesGone();
}

// A persistent pixel file that another process cuts while images use it: the
// images read on through their descriptor and meet its end as a failure with a
// reason, never as a bus error (before, an attached file, and for a disk cache
// the file it was turned into, were mapped).
TEST_P(PixelCache, PersistentFileCutWhileInUseFailsWithAReason)
{
  const std::string file = scratch_ / "cut.cache";
  const char *path = file.c_str();
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // Mapping allowed: 300x200 pixels make 240000 bytes, well past the size
  // below which nothing is mapped, so a disk cache is a mapped temporary file.
  SetQuarleResourceLimit(MapResource, 4096);
  ImagePtr written(MakeImage(300, 200));
  ASSERT_EQ(written->cache->type, GetParam() == DiskCache ? MapCache : MemoryCache);
  SignedSize offset = 0;
  ASSERT_TRUE(PersistCache(written.get(), path, false, &offset, &exception));
  ImagePtr attached(AllocateImage(nullptr));
  attached->columns = 300;
  attached->rows = 200;
  offset = 0;
  ASSERT_TRUE(PersistCache(attached.get(), path, true, &offset, &exception));
  ASSERT_NE(AcquireImagePixels(attached.get(), 0, 150, 300, 1, &exception), nullptr);

  // Two rows are left.
  ASSERT_EQ(truncate(path, 2 * 300 * sizeof(PixelPacket)), 0);
  // The temporary file of a disk cache became the pixel file; a memory cache
  // stays in memory.
  std::vector<Image *> readers = {attached.get()};
  if (GetParam() == DiskCache)
    readers.push_back(written.get());
  for (Image *image : readers)
  {
    SCOPED_TRACE(image == attached.get() ? "attached" : "written");
    const PixelPacket *row = AcquireImagePixels(image, 0, 1, 300, 1, &exception);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(Same(row[299], Pattern(299, 1)));
    ExceptionInfo cut;
    InitializeExceptionInfo(&cut);
    EXPECT_EQ(AcquireImagePixels(image, 0, 150, 300, 1, &cut), nullptr);
    EXPECT_STREQ(cut.reason, "UnableToReadPixelCache");
    DestroyExceptionInfo(&cut);
  }
  // A write makes a private copy, which the file no longer holds.
  EXPECT_EQ(GetImagePixels(attached.get(), 0, 0, 1, 1), nullptr);
  EXPECT_STREQ(attached->exception.reason, "UnableToCloneCache");
  EXPECT_EQ(exception.severity, UndefinedException);
  attached.reset();
  written.reset();
  DestroyExceptionInfo(&exception);
  unlink(path);
  ExpectFilesGone();
}

INSTANTIATE_TEST_SUITE_P(Storage, PixelCache, ::testing::Values(MemoryCache, DiskCache),
                         [](const ::testing::TestParamInfo<CacheType> &info)
                         { return std::string(info.param == MemoryCache ? "Memory" : "Disk"); });

// A memory cache that gains, loses and regains its index area keeps its
// pixels, and the regained indexes are zero: no byte of the earlier ones
// shows. Sizes: a heap block, one that outgrows the heap, a large mapping.
TEST(PixelCacheRecord, IndexAreaGrowsZeroedAtEverySize)
{
  for (const auto &[columns, rows] : {std::pair{5UL, 3UL}, {600UL, 400UL}, {2000UL, 1200UL}})
  {
    SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows));
    ImagePtr image(MakeImage(columns, rows));
    ASSERT_EQ(image->cache->type, MemoryCache);
    for (int pass = 0; pass < 2; pass++)
    {
      image->storage_class = PseudoClass;
      for (unsigned long y = 0; y < rows; y++)
      {
        PixelPacket *q = GetImagePixels(image.get(), 0, static_cast<long>(y), columns, 1);
        ASSERT_NE(q, nullptr);
        IndexPacket *indexes = GetIndexes(image.get());
        ASSERT_NE(indexes, nullptr);
        for (unsigned long x = 0; x < columns; x++)
        {
          ASSERT_TRUE(Same(q[x], Pattern(static_cast<long>(x), static_cast<long>(y))))
              << x << "," << y;
          ASSERT_EQ(indexes[x], 0) << x << "," << y << " pass " << pass;
          indexes[x] = 0xAB;
        }
        ASSERT_TRUE(SyncImagePixels(image.get()));
      }
      image->storage_class = DirectClass;
      ASSERT_NE(GetImagePixels(image.get(), 0, 0, columns, 1), nullptr);
      EXPECT_EQ(GetIndexes(image.get()), nullptr);
    }
  }
}

TEST(PixelCacheRecord, UnopenedCacheRefusesReads)
{
  ImagePtr image(AllocateImage(nullptr));
  std::strcpy(image->filename, "fresh");
  image->columns = 2;
  image->rows = 2;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  EXPECT_EQ(AcquireImagePixels(image.get(), 0, 0, 1, 1, &exception), nullptr);
  EXPECT_EQ(exception.severity, CacheError);
  EXPECT_STREQ(exception.reason, "PixelCacheIsNotOpen");
  EXPECT_STREQ(exception.description, "fresh");
  EXPECT_FALSE(SyncImagePixels(image.get()));
  ASSERT_NE(SetImagePixels(image.get(), 0, 0, 2, 2), nullptr);
  ASSERT_TRUE(SyncImagePixels(image.get()));
  DestroyExceptionInfo(&exception);
  InitializeExceptionInfo(&exception);
  EXPECT_NE(AcquireImagePixels(image.get(), 0, 0, 1, 1, &exception), nullptr);
  EXPECT_EQ(exception.severity, UndefinedException);
  DestroyExceptionInfo(&exception);
}

TEST(PixelCacheRecord, OpenWithoutPixelsFails)
{
  ImagePtr image(AllocateImage(nullptr));
  std::strcpy(image->filename, "empty");
  EXPECT_EQ(SetImagePixels(image.get(), 0, 0, 1, 1), nullptr);
  EXPECT_EQ(image->exception.severity, ResourceLimitError);
  EXPECT_STREQ(image->exception.reason, "NoPixelsDefinedInCache");
}

TEST(PixelCacheRecord, HugeRegionsFailWithoutTheFatalPath)
{
  ImagePtr image(MakeImage(4, 4));
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // The staging buffer of this region does not fit in 64 bits.
  EXPECT_EQ(AcquireImagePixels(image.get(), -1, -1, ULONG_MAX / 2, 4, &exception), nullptr);
  EXPECT_EQ(exception.severity, CacheError);
  DestroyExceptionInfo(&exception);
  // An image whose size overflows the cache length is refused at open.
  ImagePtr huge(AllocateImage(nullptr));
  huge->columns = ULONG_MAX / 2;
  huge->rows = 4;
  EXPECT_EQ(SetImagePixels(huge.get(), 0, 0, 1, 1), nullptr);
  EXPECT_EQ(huge->exception.severity, ResourceLimitError);
  EXPECT_STREQ(huge->exception.reason, "PixelCacheAllocationFailed");
}

TEST(PixelCacheRecord, SlotsAreClaimedAndReleased)
{
  ImagePtr image(MakeImage(3, 2));
  CacheInfo *cache = image->cache;
  EXPECT_EQ(cache->nexus_count, 6u);
  std::vector<unsigned long> slots;
  for (unsigned long slot; (slot = GetNexus(cache)) != 0;)
    slots.push_back(slot);
  EXPECT_EQ(slots, (std::vector<unsigned long>{1, 2, 3, 4, 5}));
  // With every slot of the table claimed, a region with virtual pixels is
  // still assembled: it needs no slot of the table.
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  const PixelPacket *p = AcquireImagePixels(image.get(), -1, 0, 2, 1, &exception);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(Same(p[0], Pattern(0, 0)) && Same(p[1], Pattern(0, 0)));
  EXPECT_EQ(exception.severity, UndefinedException);
  DestroyExceptionInfo(&exception);
  DestroyCacheNexus(cache, 3);
  EXPECT_EQ(GetNexus(cache), 3u);
  for (unsigned long slot : slots)
    DestroyCacheNexus(cache, slot);
}

// A long side gives many slots; they are handed out in order across the
// blocks of the slot table, and a released one is handed out again.
TEST(PixelCacheRecord, SlotsOfALongSide)
{
  ImagePtr image(MakeImage(200, 1));
  CacheInfo *cache = image->cache;
  EXPECT_EQ(cache->nexus_count, 203u);
  std::vector<unsigned long> slots;
  for (unsigned long slot; (slot = GetNexus(cache)) != 0;)
    slots.push_back(slot);
  ASSERT_EQ(slots.size(), 202u);
  for (std::size_t i = 0; i < slots.size(); i++)
    EXPECT_EQ(slots[i], i + 1);
  DestroyCacheNexus(cache, 130);
  EXPECT_EQ(GetNexus(cache), 130u);
  // Slot 0 still serves the image's own methods.
  EXPECT_NE(SetImagePixels(image.get(), 0, 0, 200, 1), nullptr);
  EXPECT_TRUE(SyncImagePixels(image.get()));
  for (unsigned long slot : slots)
    DestroyCacheNexus(cache, slot);
}

TEST(PixelCacheRecord, MethodsAreCopiedFromTheOptions)
{
  ImageInfo *info = CloneImageInfo(nullptr);
  info->cache = GetCacheInfo();
  info->cache->methods.sync_pixel_handler = [](Image *) { return false; };
  ImagePtr image(AllocateImage(info));
  EXPECT_EQ(image->cache->methods.sync_pixel_handler, info->cache->methods.sync_pixel_handler);
  EXPECT_NE(image->cache, info->cache);
  EXPECT_FALSE(SyncImagePixels(image.get()));
  image.reset();
  DestroyImageInfo(info);
}

// Storage choices that depend on the limits.
class PixelCacheLimits : public ::testing::Test
{
protected:
  void TearDown() override { RestoreLimits(); }
};

TEST_F(PixelCacheLimits, SmallDiskCachesAreNotMapped)
{
  if (!ForceDisk(false))
    GTEST_SKIP() << "the resource limit could not be set";
  ImagePtr exact(MakeImage(128, 128));  // 65536 bytes
  ImagePtr larger(MakeImage(16385, 1)); // 65540 bytes
  EXPECT_EQ(exact->cache->type, DiskCache);
  EXPECT_EQ(larger->cache->type, MapCache);
  const std::string path = larger->cache->cache_filename;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  EXPECT_TRUE(Same(AcquireOnePixel(larger.get(), 16384, 0, &exception), Pattern(16384, 0)));
  DestroyExceptionInfo(&exception);
  exact.reset();
  larger.reset();
  EXPECT_FALSE(FileExists(path));
}

TEST_F(PixelCacheLimits, MemoryAccountingIsRestored)
{
  SetQuarleResourceLimit(MemoryResource, 8);
  if (AcquireQuarleResource(MemoryResource, 9 * 1024 * 1024))
  {
    ReleaseQuarleResource(MemoryResource, 9 * 1024 * 1024);
    GTEST_SKIP() << "the resource limit could not be set";
  }
  const SignedSize before = GetQuarleResource(MemoryResource);
  // Refused in memory (16 MB): the disk takes it and the memory usage is unchanged.
  ImagePtr large(MakeImage(2048, 2048));
  EXPECT_NE(large->cache->type, MemoryCache);
  EXPECT_EQ(GetQuarleResource(MemoryResource), before);
  // A memory cache of 4 MB reopened at 5 MB gives back what it holds.
  ImagePtr small(MakeImage(1024, 1024));
  ASSERT_EQ(small->cache->type, MemoryCache);
  EXPECT_EQ(GetQuarleResource(MemoryResource), before + 4);
  small->storage_class = PseudoClass;
  ASSERT_NE(GetImagePixels(small.get(), 0, 0, 1024, 1), nullptr);
  EXPECT_EQ(small->cache->type, MemoryCache);
  EXPECT_EQ(GetQuarleResource(MemoryResource), before + 5);
  small.reset();
  EXPECT_EQ(GetQuarleResource(MemoryResource), before);
}

// A disk cache on a file system without room for it fails to open with the
// system's reason before a pixel is stored, and leaves no file behind (before,
// the file was extended sparsely and mapped, and the first store into a page
// without a block killed the process with a bus error). Each case runs in a
// child process, which takes its mount, limit and settings with it.
TEST(PixelCacheRoom, NoRoomForTheCacheFileIsAFailureWithTheReason)
{
  ScratchFolder scratch;
  const std::string folder = scratch.path();
  struct Case
  {
    const char *name;
    std::function<bool()> confine; // false: the case cannot be set up here
    int error_number;
  } cases[] = {
      {"file system of 4 MB", [&folder] { return MountSmallFileSystem(folder, "size=4m"); },
       ENOSPC},
      {"file size limit of 1 MB",
       []
       {
         const rlimit limit = {1 << 20, RLIM_INFINITY};
         return std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &limit) == 0;
       },
       EFBIG},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const int ended = RunInChild(
        [&]
        {
          if (!c.confine())
            return ChildSkipped;
          setenv("TMPDIR", folder.c_str(), 1);
          // Memory refused sends the cache of 16 MB to a mapped disk file.
          SetQuarleResourceLimit(MemoryResource, 0);
          Image *image = AllocateImage(nullptr);
          image->columns = 2000;
          image->rows = 2000;
          PixelPacket *q = SetImagePixels(image, 0, 0, 2000, 2000);
          if (q != nullptr)
          {
            std::memset(static_cast<void *>(q), 0x5a, 2000 * 2000 * sizeof(PixelPacket));
            std::fprintf(stderr, "the cache opened and took every pixel\n");
            return 10;
          }
          if (image->exception.reason == nullptr ||
              std::strcmp(image->exception.reason, "UnableToExtendCache") != 0 ||
              image->exception.error_number != c.error_number)
          {
            std::fprintf(stderr, "reason %s, error %d\n",
                         image->exception.reason ? image->exception.reason : "none",
                         image->exception.error_number);
            return 11;
          }
          DestroyImage(image);
          std::error_code error;
          if (!std::filesystem::is_empty(folder, error) || error)
          {
            std::fprintf(stderr, "a cache file was left behind\n");
            return 12;
          }
          return 0;
        });
    if (ended == ChildSkipped)
    {
      std::printf("[  SKIPPED ] %s: cannot be set up here\n", c.name);
      continue;
    }
    EXPECT_EQ(ended, 0) << (ended > 128 ? "ended by signal " + std::to_string(ended - 128)
                                        : "exit code " + std::to_string(ended));
  }
  EXPECT_EQ(scratch.List(), std::vector<std::string>{});
}
} // namespace
