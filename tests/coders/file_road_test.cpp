// Files read by name that change while they are read, or that hold far more
// than their decoder reads: every read ends with a picture or its reason,
// soon, whatever the file does, and never with a signal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/coder_fixtures.h"
#include "quarle/blob.h"
#include "quarle/monitor.h"
#include "quarle/pixel_pool.h"
#include "quarle/quarle.h"
#include "quarle/resource.h"

using namespace coder_fixtures;

namespace
{
// The file a cutter thread cuts short, and the handshake with the progress
// monitor of the read: the first row the decoder reports waits until the
// thread has cut the file.
std::string cut_path;
off_t cut_length = 0;
std::atomic<int> cut_stage{0}; // 0 idle, 1 asked, 2 cut

unsigned int CutOnFirstRow(const char *, std::int64_t, std::uint64_t, ExceptionInfo *)
{
  int idle = 0;
  if (cut_stage.compare_exchange_strong(idle, 1))
    while (cut_stage.load() != 2)
      std::this_thread::yield();
  return 1;
}

class ProgressHook
{
public:
  explicit ProgressHook(ProgressMonitor monitor) : previous_(SetProgressMonitor(monitor)) {}
  ~ProgressHook() { SetProgressMonitor(previous_); }
  ProgressHook(const ProgressHook &) = delete;
  ProgressHook &operator=(const ProgressHook &) = delete;

private:
  ProgressMonitor previous_;
};

// Makes path a sparse file of length bytes that begins with bytes; false when
// the file system cannot hold a file that long.
bool WriteSparse(const std::string &path, const std::string &bytes, off_t length)
{
  WriteBytes(path, bytes);
  return truncate(path.c_str(), length) == 0;
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every read of the table ends within its bound with its outcome: a file cut
// short by another thread while its rows are read ends with the reason the
// decoder gives for data that end early (or a picture, when everything had
// come in); a small picture followed by gigabytes of sparse tail reads at
// once, the tail never read. With the pixel pool warm and cold, so that both
// kinds of area see the cut.
TEST(FileRoad, ReadsEndWithAPictureOrTheirReasonWhateverTheFileDoes)
{
  enum Change
  {
    CutWhileRead,
    SparseTail
  };
  struct Case
  {
    const char *tag;
    unsigned long columns, rows;
    Change change;
    off_t length;       // cut to, or the length with the tail
    const char *reason; // null: a picture
  } cases[] = {
      {"PPM", 1500, 1000, CutWhileRead, 100000, "UnableToReadImageData"},
      {"BMP", 1500, 1000, CutWhileRead, 100000, "UnexpectedEndOfFile"},
      {"PNG", 1500, 1000, CutWhileRead, 100000, nullptr},
      {"TIFF", 1500, 1000, CutWhileRead, 100000, "Read error"},
      {"PNG", 64, 64, SparseTail, off_t(2) << 30, nullptr},
      {"BMP", 64, 64, SparseTail, off_t(2) << 30, "LengthAndFilesizeDoNotMatch"},
      {"PNG", 64, 64, SparseTail, off_t(100) << 30, nullptr},
      {"TGA", 64, 64, SparseTail, off_t(2) << 30, nullptr},
  };
  TempDir dir;
  for (const Case &c : cases)
    for (const bool warm : {false, true})
    {
      SCOPED_TRACE(std::string(c.tag) + " " + std::to_string(c.columns) + " to " +
                   std::to_string(c.length) + (warm ? " warm" : " cold"));
      ImageListPtr image = MakeImage(c.columns, c.rows, Kind::Direct);
      const std::string path = dir.File(std::string("file.") + c.tag);
      ASSERT_TRUE(EncodeToFile(c.tag, image.get(), path));
      const std::string bytes = ReadBytes(path).text();
      if (c.change == SparseTail && !WriteSparse(path, bytes, c.length))
        continue;
      DrainPixelMemoryPool();
      if (warm)
      {
        std::size_t mapped = 0;
        void *block = AcquirePixelMemory(bytes.size(), &mapped);
        ASSERT_NE(block, nullptr);
        RelinquishPixelMemory(block, mapped);
      }
      cut_path = path;
      cut_length = c.length;
      cut_stage = 0;
      std::thread cutter;
      if (c.change == CutWhileRead)
        cutter = std::thread(
            []
            {
              while (cut_stage.load() != 1)
                std::this_thread::yield();
              EXPECT_EQ(truncate(cut_path.c_str(), cut_length), 0);
              cut_stage = 2;
            });
      const auto start = std::chrono::steady_clock::now();
      ScopedException exception;
      ImageListPtr read;
      {
        // Only a file that another thread cuts waits for it at the first row.
        std::optional<ProgressHook> hook;
        if (c.change == CutWhileRead)
          hook.emplace(CutOnFirstRow);
        read.reset(ReadNamed(path, exception.get()).release());
      }
      const double seconds = SecondsSince(start);
      if (cutter.joinable())
      {
        // A decoder that reports no row still lets the thread end.
        int idle = 0;
        if (cut_stage.compare_exchange_strong(idle, 1))
          while (cut_stage.load() != 2)
            std::this_thread::yield();
        cutter.join();
      }
      EXPECT_LT(seconds, 5.0);
      if (c.reason == nullptr)
      {
        ASSERT_NE(read, nullptr) << exception.reason();
        EXPECT_EQ(PixelDigest(image.get()), PixelDigest(read.get()));
      }
      else
      {
        // libtiff's reason names the file and the bytes it found, and the
        // row it was reading, never "no row" (4294967295).
        EXPECT_NE(exception.reason().find(c.reason), std::string::npos) << exception.reason();
        EXPECT_EQ(exception.reason().find("4294967295"), std::string::npos) << exception.reason();
        EXPECT_GE(exception.record.severity, ErrorException);
      }
    }
  DrainPixelMemoryPool();
}

// A read that would go on through a file far larger than its decoder could
// want stops at the time limit, between blocks, with its reason; the blocks
// read stay charged only while they are held.
TEST(FileRoad, ReadsOfAHugeFileStopAtTheTimeLimit)
{
  TempDir dir;
  const std::string path = dir.File("huge.bin");
  if (!WriteSparse(path, "P6\n", off_t(100) << 30))
    GTEST_SKIP() << "no sparse file of 100 GB here";
  ScopedResourceLimit limit(TimeResource, 1);
  const SignedSize working = GetWorkingMemory();
  const auto start = std::chrono::steady_clock::now();
  {
    TimeLimitScope scope;
    ImageInfoPtr info = NewImageInfo();
    CopyFixedText(info->format, "PPM");
    ImageListPtr image(AllocateImage(info.get()));
    CopyFixedText(image->filename, path);
    ASSERT_TRUE(OpenBlob(info.get(), image.get(), ReadBinaryBlobMode));
    ASSERT_NE(image->blob->file_area, nullptr);
    // Byte by byte through the blocks, then in large reads. A slow machine
    // may meet the limit before the byte reads are done: then they stop
    // there, for the same reason.
    std::size_t total = 0;
    while (total < (std::size_t(8) << 20) && ReadBlobByte(image.get()) >= 0)
      total++;
    if (total < (std::size_t(8) << 20))
    {
      EXPECT_STREQ(image->exception.reason, "TimeLimitExceeded");
    }
    EXPECT_LE(GetWorkingMemory() - working, SignedSize(16) << 20);
    std::string chunk(std::size_t(64) << 20, '\0');
    while (ReadBlob(image.get(), chunk.size(), chunk.data()) == chunk.size())
      total += chunk.size();
    EXPECT_LT(total, std::size_t(100) << 30);
    EXPECT_STREQ(image->exception.reason, "TimeLimitExceeded");
    CloseBlob(image.get());
  }
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_EQ(GetWorkingMemory(), working);
}

// A ping of a large file by name fetches the blocks its headers lie in and
// none of its pixel data; a read fetches every byte once. The ping answers
// what the read does of the frame.
TEST(FileRoad, APingFetchesHeadersAndAReadFetchesEachByteOnce)
{
  TempDir dir;
  for (const char *tag : {"BMP", "PPM", "TIFF", "PNG"})
  {
    SCOPED_TRACE(tag);
    // About 6 MB of pixels; the PNG of noise stays large too.
    ImageListPtr image = MakeImage(1500, 1400, Kind::Direct);
    const std::string path = dir.File(std::string("large.") + tag);
    // Deflate's level 0 keeps the PNG as large as its rows.
    ASSERT_TRUE(EncodeToFile(tag, image.get(), path, [](ImageInfo *info) { info->quality = 5; }));
    const std::size_t size = ReadBytes(path).text().size();
    ASSERT_GT(size, std::size_t(1) << 20);
    ScopedException exception;
    ImageInfoPtr info = NewImageInfo();
    CopyFixedText(info->filename, path);
    const std::uint64_t before_ping = GetBlobFileBytesRead();
    ImageListPtr ping(PingImage(info.get(), exception.get()));
    const std::uint64_t ping_bytes = GetBlobFileBytesRead() - before_ping;
    ASSERT_NE(ping, nullptr) << exception.reason();
    const std::uint64_t before_read = GetBlobFileBytesRead();
    ImageListPtr read(ReadImage(info.get(), exception.get()));
    const std::uint64_t read_bytes = GetBlobFileBytesRead() - before_read;
    ASSERT_NE(read, nullptr) << exception.reason();
    EXPECT_EQ(ping->columns, read->columns);
    EXPECT_EQ(ping->rows, read->rows);
    EXPECT_EQ(ping->matte, read->matte);
    EXPECT_EQ(GetImageListLength(ping.get()), GetImageListLength(read.get()));
    EXPECT_EQ(PixelDigest(image.get()), PixelDigest(read.get()));
    // The blocks of the headers (a PNG's first and last, and the headers of
    // the chunks between), against 6 MB of pixel data.
    EXPECT_LE(ping_bytes, std::uint64_t(256) << 10);
    // Each byte once, besides the block the header lies in.
    EXPECT_LE(read_bytes, size + (std::uint64_t(1) << 20));
  }
}

// A file cut short of the pixel data its header declares fails a ping as it
// fails a read, though a ping decodes no pixel.
TEST(FileRoad, AFileCutShortOfItsPixelsFailsAPing)
{
  TempDir dir;
  for (const char *tag : {"PPM", "BMP", "PNG", "TGA"})
  {
    SCOPED_TRACE(tag);
    ImageListPtr image = MakeImage(300, 200, Kind::Direct);
    const std::string path = dir.File(std::string("cut.") + tag);
    ASSERT_TRUE(EncodeToFile(tag, image.get(), path));
    const std::size_t size = ReadBytes(path).text().size();
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size / 2)), 0);
    for (const bool ping : {true, false})
    {
      SCOPED_TRACE(ping ? "ping" : "read");
      ImageInfoPtr info = NewImageInfo();
      CopyFixedText(info->filename, path);
      ScopedException exception;
      ImageListPtr result(ping ? PingImage(info.get(), exception.get())
                               : ReadImage(info.get(), exception.get()));
      EXPECT_EQ(result, nullptr);
      EXPECT_GE(exception.record.severity, ErrorException) << exception.reason();
    }
  }
}

// A damaged BigTIFF of a few hundred bytes on disk whose one strip claims 3 GB
// at 2 GB (a sparse file of 5 GB; its directory lacks the image's length, so
// libtiff refuses it): a ping and a read fetch what the directory holds and
// fail with libtiff's reason, not with the memory limit that holding the file
// whole would meet.
TEST(FileRoad, ADamagedSparseTIFFCostsWhatItsDirectoryHolds)
{
  TempDir dir;
  std::string bytes = {'I', 'I', 43, 0, 8, 0, 0, 0};
  auto put = [&](std::uint64_t value, int size)
  {
    for (int i = 0; i < size; i++)
      bytes.push_back(static_cast<char>(value >> (8 * i)));
  };
  put(16, 8);
  constexpr std::uint64_t kStrip = std::uint64_t(2) << 30, kStripBytes = 3000000000;
  struct Entry
  {
    unsigned tag, type;
    std::uint64_t value;
  } entries[] = {{256, 4, 40000},   {258, 3, 8}, {259, 3, 1},     {262, 3, 2},
                 {273, 16, kStrip}, {277, 3, 3}, {278, 4, 25000}, {279, 16, kStripBytes}};
  put(std::size(entries), 8);
  for (const Entry &e : entries)
  {
    put(e.tag, 2);
    put(e.type, 2);
    put(1, 8);
    put(e.value, 8);
  }
  put(0, 8);
  const std::string path = dir.File("sparse.tif");
  if (!WriteSparse(path, bytes, static_cast<off_t>(kStrip + kStripBytes)))
    GTEST_SKIP() << "no sparse file of 5 GB here";
  for (const bool ping : {true, false})
  {
    SCOPED_TRACE(ping ? "ping" : "read");
    ImageInfoPtr info = NewImageInfo();
    CopyFixedText(info->filename, path);
    ScopedException exception;
    const std::uint64_t before = GetBlobFileBytesRead();
    const auto start = std::chrono::steady_clock::now();
    ImageListPtr image(ping ? PingImage(info.get(), exception.get())
                            : ReadImage(info.get(), exception.get()));
    EXPECT_LT(SecondsSince(start), 5.0);
    EXPECT_LE(GetBlobFileBytesRead() - before, std::uint64_t(1) << 20);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(exception.record.severity, CoderError) << exception.reason();
    EXPECT_EQ(exception.reason().rfind(path + ": ", 0), 0u) << exception.reason();
  }
}

// A read whose time limit runs out before its decoder's first block comes in
// (a slow pipe copied first, a list read in one budget) fails with
// "TimeLimitExceeded", never with the decoder's reason for data that are not
// there ("NotAPNGImageFile").
TEST(FileRoad, AReadStoppedBetweenBlocksByTheTimeLimitSaysSo)
{
  TempDir dir;
  std::vector<std::string> paths;
  for (const char *tag : {"PNG", "TIFF", "JPEG", "PPM", "BMP"})
  {
    ImageListPtr image = MakeImage(1200, 1000, Kind::Direct);
    const std::string path = dir.File(std::string("file.") + tag);
    const bool jpeg = std::string(tag) == "JPEG";
    ASSERT_TRUE(EncodeToFile(tag, image.get(), path,
                             [jpeg](ImageInfo *info) { info->quality = jpeg ? 100 : 5; }));
    ASSERT_GT(ReadBytes(path).text().size(), std::size_t(65536)) << tag;
    paths.push_back(path);
  }
  ScopedResourceLimit limit(TimeResource, 1);
  TimeLimitScope budget;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (const std::string &path : paths)
  {
    SCOPED_TRACE(path);
    ScopedException exception;
    ImageListPtr read = ReadNamed(path, exception.get());
    EXPECT_EQ(read, nullptr);
    EXPECT_EQ(exception.reason(), "TimeLimitExceeded");
  }
}
} // namespace
