// The coder frame's shared rules: the header gate, bounded block reads, the
// bilevel polarity, the wide-sample scaling, the row loop and the frame tail.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/coder_fixtures.h"
#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "quarle/quarle.h"

using namespace coder_fixtures;

namespace
{
// A frame over a memory blob of the given bytes.
struct BlobFrame
{
  std::string bytes;
  Options options{"memory", "PNM"};
  Image *image = AllocateImage(nullptr);
  explicit BlobFrame(std::string data) : bytes(std::move(data))
  {
    options.info->blob = bytes.data();
    options.info->length = bytes.size();
    EXPECT_TRUE(OpenBlob(options.info, image, ReadBinaryBlobMode));
  }
  ~BlobFrame()
  {
    CloseBlob(image);
    DestroyImage(image);
  }
};

TEST(CoderFrame, HeaderGate)
{
  struct Case
  {
    unsigned long columns, rows;
    std::uint64_t numerator, denominator;
    std::size_t data;
    ExceptionType severity;
    const char *reason;
  } cases[] = {
      {4, 4, 3, 1, 48, UndefinedException, ""},
      {4, 4, 3, 1, 47, CorruptImageError, "InsufficientImageDataInFile"},
      {64, 1, 1, 8, 8, UndefinedException, ""},
      {65, 1, 1, 8, 8, CorruptImageError, "InsufficientImageDataInFile"},
      {0, 4, 1, 1, 100, CorruptImageError, "BadSize"},
      {4, 0, 1, 1, 100, CorruptImageError, "BadSize"},
      {1UL << 31, 1, 0, 1, 0, CorruptImageError, "BadSize"},
      {(1UL << 31) - 1, (1UL << 31) - 1, 4, 1, 10, CorruptImageError,
       "InsufficientImageDataInFile"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
    BlobFrame frame(std::string(c.data, 'x'));
    frame.image->columns = c.columns;
    frame.image->rows = c.rows;
    ScopedException exception;
    EXPECT_EQ(CheckImageHeader(frame.image, c.numerator, c.denominator, "BadSize", exception.get()),
              c.severity == UndefinedException);
    EXPECT_EQ(exception.record.severity, c.severity);
    EXPECT_EQ(exception.reason(), c.reason);
  }
}

TEST(CoderFrame, HeaderGateAsksTheLimits)
{
  const unsigned long memory = GetQuarleResourceLimit(MemoryResource);
  const unsigned long disk = GetQuarleResourceLimit(DiskResource);
  SetQuarleResourceLimit(MemoryResource, 1);
  SetQuarleResourceLimit(DiskResource, 1);
  BlobFrame frame("");
  frame.image->columns = 1000;
  frame.image->rows = 1000;
  ScopedException exception;
  // No data bound (numerator 0): only the 4 MB cache against 1 MB limits.
  EXPECT_FALSE(CheckImageHeader(frame.image, 0, 1, "BadSize", exception.get()));
  EXPECT_EQ(exception.record.severity, ResourceLimitError);
  SetQuarleResourceLimit(DiskResource, 8);
  ScopedException fits;
  EXPECT_TRUE(CheckImageHeader(frame.image, 0, 1, "BadSize", fits.get()));
  SetQuarleResourceLimit(MemoryResource, memory);
  SetQuarleResourceLimit(DiskResource, disk);
}

// A row the pixel cache refuses (no memory, no map and no file may be taken
// for it) fails the read with the cache's reason: before, TGA, PCX, SGI, SUN
// and BMP returned the image without pixels as a success, PALM and XPM failed
// without a reason, PIX, RLE, TIM and VIFF blamed the file's data, JPEG and
// JNG gave libjpeg's "too few scanlines", PSD and PICT "MemoryAllocationFailed"
// and PCD "UnableToReadImageData". BMP and MNG keep the frames they read, as
// for a cut file.
TEST(CoderFrame, RowsTheCacheRefusesFailWithItsReason)
{
  TempDir dir;
  // A uniform picture: its run-length packets are far smaller than its cache.
  ImagePtr picture = MakeImage(64, 64,
                               [](unsigned long, unsigned long) {
                                 return PixelPacket{16, 32, 48, FullyOpaque};
                               });
  ASSERT_NE(picture, nullptr);
  for (const char *tag : {"TGA", "PCX", "SGI", "SUN", "VIFF", "XPM", "PALM", "BMP", "MNG", "JPEG",
                          "JNG", "PSD", "PICT", "PCD"})
  {
    SCOPED_TRACE(tag);
    const std::string path = dir.File(std::string("uniform.") + tag);
    ASSERT_TRUE(EncodeToFile(tag, picture.get(), path,
                             [](ImageInfo *info)
                             {
                               // One frame, as WriteImage asks of these writers.
                               info->adjoin = 0;
                               info->compression = RLECompression;
                             }));
    ScopedResourceLimit memory(MemoryResource, 0);
    ScopedResourceLimit map(MapResource, 0);
    ScopedResourceLimit files(FileResource, 0);
    ScopedException exception;
    ImageListPtr image = Decode(tag, InFile(path), exception.get());
    EXPECT_EQ(image == nullptr, std::string(tag) != "BMP" && std::string(tag) != "MNG");
    EXPECT_TRUE(exception.record.severity == CacheError ||
                exception.record.severity == ResourceLimitError)
        << exception.record.severity << " " << exception.reason();
    EXPECT_NE(exception.reason(), "InsufficientImageDataInFile");
    EXPECT_NE(exception.reason(), "UnableToReadImageData");
    EXPECT_NE(exception.reason(), "MemoryAllocationFailed");
    // The caller of ReadImage sees the same reason.
    ScopedException named;
    ImageListPtr read = ReadNamed(path, named.get());
    EXPECT_STREQ(named.record.reason, exception.record.reason);
  }
}

TEST(CoderFrame, BlockReadsNeverOutgrowTheData)
{
  BlobFrame frame("0123456789");
  EXPECT_EQ(ReadBlobBlock(frame.image, 11), nullptr);
  unsigned char *block = ReadBlobBlock(frame.image, 4);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(block), 4), "0123");
  ReleaseMemory(&block);
  EXPECT_EQ(GetBlobAvailable(frame.image), 6);
  EXPECT_EQ(ReadBlobBlock(frame.image, 1ULL << 40), nullptr);
}

TEST(CoderFrame, BilevelPolarity)
{
  struct Case
  {
    std::vector<Quantum> levels;
    bool polarity;
  } cases[] = {
      {{0, 255}, true}, {{255, 0}, false}, {{100, 0}, false},    {{100, 200}, true},
      {{126}, true},    {{127}, false},    {{0, 10, 255}, true},
  };
  for (const Case &c : cases)
  {
    Image *image = AllocateImage(nullptr);
    ASSERT_TRUE(AllocateImageColormap(image, c.levels.size()));
    for (std::size_t i = 0; i < c.levels.size(); i++)
      image->colormap[i] = PixelPacket{c.levels[i], c.levels[i], c.levels[i], 0};
    EXPECT_EQ(GetBilevelPolarity(image), c.polarity) << int(c.levels[0]);
    DestroyImage(image);
  }
}

TEST(CoderFrame, WideSampleScaling)
{
  for (unsigned v = 0; v < 256; v++)
  {
    const auto q = static_cast<Quantum>(v);
    EXPECT_EQ(ScaleShortToQuantum(ScaleQuantumToShort(q)), q);
    EXPECT_EQ(ScaleLongToQuantum(ScaleQuantumToLong(q)), q);
  }
  EXPECT_EQ(ScaleQuantumToShort(255), 65535);
  EXPECT_EQ(ScaleQuantumToLong(255), 0xFFFFFFFFu);
  EXPECT_EQ(ScaleShortToQuantum(256), 0);
  EXPECT_EQ(ScaleShortToQuantum(257), 1);
}

// Every width around the four-pixel steps, in buffers of exactly the row's
// size so that the sanitizer sees any reach past either end.
TEST(CoderFrame, RGBRowConversions)
{
  for (std::size_t columns = 0; columns <= 41; columns++)
  {
    std::vector<unsigned char> samples(3 * columns);
    for (std::size_t i = 0; i < samples.size(); i++)
      samples[i] = static_cast<unsigned char>(i * 37 + 11);
    std::vector<PixelPacket> pixels(columns, PixelPacket{9, 9, 9, 9});
    ImportRGBRow(samples.data(), columns, pixels.data());
    for (std::size_t x = 0; x < columns; x++)
    {
      const PixelPacket &p = pixels[x];
      ASSERT_EQ(p.red, samples[3 * x]) << columns << " " << x;
      ASSERT_EQ(p.green, samples[3 * x + 1]) << columns << " " << x;
      ASSERT_EQ(p.blue, samples[3 * x + 2]) << columns << " " << x;
      ASSERT_EQ(p.opacity, FullyOpaque) << columns << " " << x;
    }
    // Opacity is not written out; the samples come back unchanged.
    for (PixelPacket &p : pixels)
      p.opacity = 200;
    std::vector<unsigned char> written(3 * columns, 0);
    ExportRGBRow(pixels.data(), columns, written.data());
    ASSERT_EQ(written, samples) << columns;
  }
}
} // namespace

namespace
{
// An image's attributes as (key, value) pairs in list order.
std::vector<std::pair<std::string, std::string>> AttributeList(const Image *image)
{
  std::vector<std::pair<std::string, std::string>> list;
  for (const ImageAttribute *p = image->attributes; p != nullptr; p = p->next)
  {
    list.emplace_back(p->key, p->value);
    EXPECT_TRUE(p->next == nullptr || p->next->previous == p);
  }
  return list;
}
} // namespace

// A batch leaves what one SetImageAttribute per piece leaves, on an image with
// and without attributes of its own.
TEST(CoderFrame, AttributeBatchStoresLikeOneSetPerPiece)
{
  const std::vector<std::pair<std::string, std::string>> pieces = {
      {"comment", "first\n"},  {"Title", "a"},         {"held", " more"},
      {"COMMENT", "second\n"}, {"empty", ""},          {"title", std::string("b\0hidden", 8)},
      {"\xC1key", "x"},        {"\xE1KEY", "y"},       {std::string("nul\0key", 7), "z"},
      {"", "no key"},          {"comment", "third\n"},
  };
  for (const bool held : {false, true})
  {
    SCOPED_TRACE(held ? "image with attributes" : "bare image");
    Image *expected = AllocateImage(nullptr);
    Image *batched = AllocateImage(nullptr);
    for (Image *image : {expected, batched})
      if (held)
      {
        ASSERT_TRUE(SetImageAttribute(image, "held", "value"));
        ASSERT_TRUE(SetImageAttribute(image, "other", "text"));
      }
    for (const auto &[key, text] : pieces)
      (void)SetImageAttribute(expected, key.c_str(), text.c_str());
    AttributeBatch batch;
    for (const auto &[key, text] : pieces)
      batch.Append(key, text);
    EXPECT_FALSE(batch.empty());
    EXPECT_TRUE(batch.Store(batched));
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(AttributeList(batched), AttributeList(expected));
    // A second batch joins onto what the first stored.
    batch.Append("comment", "fourth\n");
    batch.Append("late", "key");
    EXPECT_TRUE(batch.Store(batched));
    (void)SetImageAttribute(expected, "comment", "fourth\n");
    (void)SetImageAttribute(expected, "late", "key");
    EXPECT_EQ(AttributeList(batched), AttributeList(expected));
    DestroyImage(expected);
    DestroyImage(batched);
  }
}

namespace coder_frame_test
{
// The rows a progress hook was told of; it asks to stop at stop_row.
struct RowReports
{
  std::vector<std::int64_t> rows;
  std::int64_t stop_row = -1;
};
RowReports row_reports;

unsigned int RecordRow(const char *text, std::int64_t offset, std::uint64_t, ExceptionInfo *)
{
  if (std::string(text) != LoadImageTag)
    return 1;
  row_reports.rows.push_back(offset);
  return offset != row_reports.stop_row;
}
} // namespace coder_frame_test

// The row loop: rows stored in order with progress at the cadence, and each
// way out (a missing row, a fill that fails, a stop from the hook) keeps the
// rows stored before it.
TEST(CoderFrame, RowLoopProtocol)
{
  using coder_frame_test::row_reports;
  struct Case
  {
    const char *name;
    long null_read, failed_fill, stop_row;
    RowsEnd end;
    unsigned long stored; // rows holding their values afterwards
    std::vector<std::int64_t> reports;
  } cases[] = {
      {"every row", -1, -1, -1, RowsEnd::Done, 300, {0, 256, 299}},
      {"a missing row", 5, -1, -1, RowsEnd::Aborted, 5, {0}},
      {"a fill that fails", -1, 5, -1, RowsEnd::Aborted, 5, {0}},
      {"a stop from the hook", -1, -1, 256, RowsEnd::Cancelled, 257, {0, 256}},
  };
  struct HookGuard
  {
    ProgressMonitor previous = SetProgressMonitor(coder_frame_test::RecordRow);
    ~HookGuard() { SetProgressMonitor(previous); }
  } hook;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    row_reports = {{}, c.stop_row};
    ImageListPtr image =
        MakeImage(2, 300, [](unsigned long, unsigned long) { return Rgb(0, 0, 0); });
    ScopedException exception;
    const unsigned char data[1] = {7};
    const RowsEnd end = DecodeRows(
        image.get(), image->rows, exception.get(),
        [&](unsigned long y) { return static_cast<long>(y) == c.null_read ? nullptr : data; },
        [&](unsigned long y, const unsigned char *p, PixelPacket *q, IndexPacket *)
        {
          if (static_cast<long>(y) == c.failed_fill)
            return false;
          q[0] = q[1] = Rgb(p[0], static_cast<int>(y & 0xff), 1);
          return true;
        });
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(row_reports.rows, c.reports);
    for (unsigned long y = 0; y < image->rows; y++)
    {
      const PixelPacket *p =
          AcquireImagePixels(image.get(), 0, static_cast<long>(y), 2, 1, exception.get());
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(p[1].blue == 1, y < c.stored) << "row " << y;
    }
  }
}

namespace coder_frame_test
{
// Rows a streamed read hands on, in order.
std::vector<unsigned long> streamed_rows;
std::size_t KeepStreamedRow(const Image *, const void *data, std::size_t columns)
{
  // The first call, without data, announces the frame.
  if (data != nullptr)
    streamed_rows.push_back(static_cast<const PixelPacket *>(data)->green);
  return columns;
}

// A frame of columns x rows whose pixel cache is not open yet, as a decoder
// has it after its header; a same-sized image of other pixels comes and goes
// first, so that memory taken without clearing shows what it held.
ImageListPtr FreshFrame(unsigned long columns, unsigned long rows, ImageInfo *info)
{
  (void)MakeImage(columns, rows, [](unsigned long, unsigned long) { return Rgb(9, 9, 9, 9); });
  ImageListPtr image(AllocateImage(info));
  image->columns = columns;
  image->rows = rows;
  return image;
}
} // namespace coder_frame_test

// The row door on each route: the fresh in-memory cache, a disk cache and
// the pixel methods asked for. Rows come in order with
// progress at the cadence, and after an early stop only the rows stored hold
// pixels: the rest read as zero whatever the memory held before.
TEST(CoderFrame, RowDoorRoutes)
{
  using coder_frame_test::row_reports;
  enum class Route
  {
    Memory,
    Disk,
    Methods
  };
  struct Stop
  {
    const char *name;
    long failed_fill, stop_row;
    RowsEnd end;
    unsigned long stored;
    std::vector<std::int64_t> reports;
  } stops[] = {
      {"every row", -1, -1, RowsEnd::Done, 300, {0, 256, 299}},
      {"a fill that fails", 5, -1, RowsEnd::Aborted, 5, {0}},
      {"a stop from the hook", -1, 256, RowsEnd::Cancelled, 257, {0, 256}},
  };
  struct HookGuard
  {
    ProgressMonitor previous = SetProgressMonitor(coder_frame_test::RecordRow);
    ~HookGuard() { SetProgressMonitor(previous); }
  } hook;
  constexpr unsigned long kColumns = 1024, kRows = 300;
  for (const Route route : {Route::Memory, Route::Disk, Route::Methods})
    for (const Stop &stop : stops)
    {
      SCOPED_TRACE(std::string(stop.name) + ", route " + std::to_string(static_cast<int>(route)));
      row_reports = {{}, stop.stop_row};
      ImageInfoPtr info = NewImageInfo();
      std::optional<ScopedResourceLimit> memory;
      if (route == Route::Disk)
        memory.emplace(MemoryResource, 1);
      ImageListPtr image = coder_frame_test::FreshFrame(kColumns, kRows, info.get());
      ScopedException exception;
      const RowsEnd end = DecodeRows(
          image.get(), image->rows, exception.get(),
          [&](unsigned long y, PixelPacket *q, IndexPacket *indexes)
          {
            EXPECT_EQ(indexes, nullptr);
            if (static_cast<long>(y) == stop.failed_fill)
              return false;
            for (unsigned long x = 0; x < kColumns; x++)
              q[x] = Rgb(7, static_cast<int>(y & 0xff), 1);
            return true;
          },
          route == Route::Methods ? RowRoute::PixelMethods : RowRoute::Direct);
      EXPECT_EQ(end, stop.end);
      EXPECT_EQ(row_reports.rows, stop.reports);
      for (unsigned long y = 0; y < kRows; y++)
      {
        const PixelPacket *p =
            AcquireImagePixels(image.get(), 0, static_cast<long>(y), kColumns, 1, exception.get());
        ASSERT_NE(p, nullptr);
        const PixelPacket want =
            y < stop.stored ? Rgb(7, static_cast<int>(y & 0xff), 1) : PixelPacket{};
        for (unsigned long x = 0; x < kColumns; x += kColumns - 1)
          ASSERT_TRUE(std::memcmp(&p[x], &want, sizeof(want)) == 0) << "row " << y << " x " << x;
      }
    }
}

// A streamed read through a row decoder hands every row on, in order.
TEST(CoderFrame, RowDoorStreamsEveryRow)
{
  using coder_frame_test::streamed_rows;
  std::string file = "3 300\n";
  for (int y = 0; y < 300; y++)
    for (int x = 0; x < 3; x++)
      file += {static_cast<char>(x), static_cast<char>(y & 0xff), 5};
  Options options("memory", "MTV");
  options.info->blob = file.data();
  options.info->length = file.size();
  streamed_rows.clear();
  ScopedException exception;
  ImageListPtr image(ReadStream(options.info, coder_frame_test::KeepStreamedRow, exception.get()));
  ASSERT_NE(image, nullptr);
  std::vector<unsigned long> expected;
  for (unsigned long y = 0; y < 300; y++)
    expected.push_back(y & 0xff);
  EXPECT_EQ(streamed_rows, expected);
  streamed_rows = {};
}

// The object form with bands of rows, bottom up as some formats store them,
// indexes included: a stop after three bands leaves the rows above cleared.
TEST(CoderFrame, RowDoorBandsBottomUp)
{
  constexpr unsigned long kColumns = 8192, kRows = 40, kBand = 4;
  for (const unsigned long bands : {3UL, kRows / kBand})
  {
    SCOPED_TRACE(bands);
    ImageInfoPtr info = NewImageInfo();
    ImageListPtr image = coder_frame_test::FreshFrame(kColumns, kRows, info.get());
    image->storage_class = PseudoClass;
    ASSERT_TRUE(AllocateImageColormap(image.get(), 256));
    {
      RowWriter writer(image.get());
      for (unsigned long b = 0; b < bands; b++)
      {
        const unsigned long y = kRows - (b + 1) * kBand;
        PixelPacket *q = writer.Begin(y, kBand);
        ASSERT_NE(q, nullptr);
        IndexPacket *indexes = writer.Indexes();
        ASSERT_NE(indexes, nullptr);
        for (unsigned long i = 0; i < kBand * kColumns; i++)
        {
          indexes[i] = static_cast<IndexPacket>(y + i / kColumns);
          q[i] = image->colormap[indexes[i]];
        }
        ASSERT_TRUE(writer.End());
      }
    }
    ScopedException exception;
    for (unsigned long y = 0; y < kRows; y++)
    {
      const PixelPacket *p =
          AcquireImagePixels(image.get(), 0, static_cast<long>(y), kColumns, 1, exception.get());
      ASSERT_NE(p, nullptr);
      const IndexPacket *indexes = GetIndexes(image.get());
      ASSERT_NE(indexes, nullptr);
      const bool stored = y >= kRows - bands * kBand;
      const PixelPacket want = stored ? image->colormap[y] : PixelPacket{};
      for (unsigned long x = 0; x < kColumns; x += kColumns - 1)
      {
        EXPECT_EQ(indexes[x], stored ? y : 0) << "row " << y;
        EXPECT_TRUE(std::memcmp(&p[x], &want, sizeof(want)) == 0) << "row " << y;
      }
    }
  }
}

// The tail of a frame: the end of the data and the last frame of the range
// stop without asking for the next header; a header that is not there stops;
// otherwise the next frame follows the current one.
TEST(CoderFrame, FrameTail)
{
  struct Case
  {
    const char *name;
    std::string data;
    unsigned long scene, subrange;
    bool more;
    NextFrameStatus status;
    bool asked;
    const char *reason;
  } cases[] = {
      {"end of the data", "", 0, 0, true, NextFrameStatus::Stop, false, "UnexpectedEndOfFile"},
      {"last frame of the range", "xy", 2, 3, true, NextFrameStatus::Stop, false, ""},
      {"no next header", "xy", 0, 0, false, NextFrameStatus::Stop, true, ""},
      {"next frame", "xy", 1, 3, true, NextFrameStatus::Continue, true, ""},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    BlobFrame frame(c.data);
    // Reading the one byte at the end of an empty blob marks its end.
    (void)ReadBlobByte(frame.image);
    frame.options.info->subimage = 0;
    frame.options.info->subrange = c.subrange;
    frame.image->scene = c.scene;
    ScopedException exception;
    bool asked = false;
    Image *image = frame.image;
    const NextFrameStatus status = EndReaderFrame(frame.options.info, &image, exception.get(),
                                                  [&]
                                                  {
                                                    asked = true;
                                                    return c.more;
                                                  });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(exception.reason(), c.reason);
    if (status == NextFrameStatus::Continue)
    {
      ASSERT_NE(image, frame.image);
      EXPECT_EQ(image->previous, frame.image);
      DeleteImageFromList(&image);
    }
    else
      EXPECT_EQ(image, frame.image);
  }
}

// A copy's failure reaches the caller's frame with the system's error number,
// so that "No space left on device" is not lost on the way.
TEST(CoderFrame, WriterCopiesPassTheirErrorNumberOn)
{
  ImageListPtr frames = MakeList(4, 4, 2);
  ASSERT_NE(frames, nullptr);
  Image *copies = CloneWriterFrames(frames.get(), true);
  ASSERT_NE(copies, nullptr);
  ASSERT_NE(copies->next, nullptr);
  ThrowSystemException(&copies->next->exception, CoderError, "UnableToWriteImageData", "copy",
                       ENOSPC);
  DestroyWriterFrames(copies, frames.get());
  EXPECT_EQ(frames->exception.severity, UndefinedException);
  const ExceptionInfo &second = frames->next->exception;
  EXPECT_EQ(second.severity, CoderError);
  EXPECT_STREQ(second.reason, "UnableToWriteImageData");
  EXPECT_EQ(second.error_number, ENOSPC);
}
