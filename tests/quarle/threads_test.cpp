// Process-wide state met by many threads at once: the lazily loaded lists, the
// random reservoir, the registry and the event log. Each test starts the state
// cold and lets eight threads reach it together (./build.sh tsan runs these
// under ThreadSanitizer, where an unguarded access fails the test).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quarle/cache.h"
#include "quarle/catalogue.h"
#include "quarle/color.h"
#include "quarle/delegate.h"
#include "quarle/effect.h"
#include "quarle/error.h"
#include "quarle/format.h"
#include "quarle/library_locks.h"
#include "quarle/log.h"
#include "quarle/magic.h"
#include "quarle/random.h"
#include "quarle/memory.h"
#include "quarle/registry.h"
#include "quarle/resize.h"
#include "quarle/resource.h"
#include "quarle/semaphore.h"
#include "quarle/shear.h"
#include "quarle/transform.h"
#include "tests/common/child_process.h"
#include "tests/common/coder_fixtures.h"
#include "tests/common/pixel_fixture.h"
#include "tests/common/scoped_env.h"

namespace
{
constexpr int kThreads = 8;

// Runs body(t) on kThreads threads that all start at the same moment.
void OnThreads(const std::function<void(int)> &body)
{
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back(
        [&, t]
        {
          start.arrive_and_wait();
          body(t);
        });
  for (std::thread &thread : threads)
    thread.join();
}

class ScopedExceptionInfo
{
public:
  ScopedExceptionInfo() { InitializeExceptionInfo(&record); }
  ~ScopedExceptionInfo() { DestroyExceptionInfo(&record); }
  ExceptionInfo record;
};
} // namespace

// Colour names, magic numbers, messages, delegates and formats: every thread
// finds the same answers while the first of them loads each list.
TEST(LibraryThreads, ListsLoadedByWhicheverThreadComesFirst)
{
  const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  struct Found
  {
    PixelPacket red{};
    char name[MaxTextSize] = "";
    std::string magic, message, delegate;
    bool format = false;
  };
  std::vector<Found> found(kThreads);
  DestroyColorInfo();
  DestroyMagicInfo();
  DestroyLocaleInfo();
  DestroyDelegateInfo();
  OnThreads(
      [&](int t)
      {
        ScopedExceptionInfo exception;
        Found &mine = found[static_cast<std::size_t>(t)];
        for (int round = 0; round < 4; round++)
        {
          (void)QueryColorDatabase(t % 2 ? "red" : "Light Blue", &mine.red, &exception.record);
          (void)QueryColorDatabase("red", &mine.red, &exception.record);
          (void)QueryColorname(nullptr, &mine.red, AllCompliance, mine.name, &exception.record);
          const MagicInfo *magic = GetMagicInfo(png, sizeof(png), &exception.record);
          mine.magic = magic != nullptr ? magic->name : "";
          mine.message = GetLocaleMessage("Exception/Blob/Error/UnableToOpenFile");
          const DelegateInfo *delegate = GetDelegateInfo("gs-color", nullptr, &exception.record);
          mine.delegate =
              delegate != nullptr && delegate->commands != nullptr ? delegate->commands : "";
          mine.format = GetQuarleInfo("PNG", &exception.record) != nullptr;
        }
      });
  for (const Found &mine : found)
  {
    EXPECT_EQ(mine.red.red, MaxSample);
    EXPECT_EQ(mine.red.green, 0);
    EXPECT_STREQ(mine.name, "red");
    EXPECT_EQ(mine.magic, "PNG");
    // The built-in catalogue holds no messages: the tag answers for itself.
    EXPECT_EQ(mine.message, "Exception/Blob/Error/UnableToOpenFile");
    EXPECT_NE(mine.delegate, "");
    EXPECT_EQ(mine.delegate, found[0].delegate);
    EXPECT_TRUE(mine.format);
  }
}

// Draws from a reservoir that the first draw seeds: values stay below one and
// no two keys repeat.
TEST(LibraryThreads, RandomDrawsSeedTheReservoirOnce)
{
  DestroyRandomReservoir();
  std::vector<std::string> keys(kThreads * 16);
  std::atomic<int> out_of_range{0};
  OnThreads(
      [&](int t)
      {
        for (int i = 0; i < 16; i++)
        {
          const double value = GetRandomValue();
          if (value < 0.0 || value >= 1.0)
            out_of_range++;
          unsigned char key[20];
          GetRandomKey(key, sizeof(key));
          keys[static_cast<std::size_t>(t * 16 + i)].assign(reinterpret_cast<char *>(key),
                                                            sizeof(key));
          const int small = QuarleRandom();
          if (small < 0 || small > 32767)
            out_of_range++;
        }
      });
  EXPECT_EQ(out_of_range.load(), 0);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
  DestroyRandomReservoir();
}

// Entries stored, read back and deleted on many threads: ids never repeat and
// every thread gets its own bytes back.
TEST(LibraryThreads, RegistryEntriesOfManyThreads)
{
  std::vector<std::vector<long>> ids(kThreads);
  std::atomic<int> wrong{0};
  OnThreads(
      [&](int t)
      {
        ScopedExceptionInfo exception;
        for (int i = 0; i < 20; i++)
        {
          const int value = t * 1000 + i;
          const long id =
              SetQuarleRegistry(UndefinedRegistryType, &value, sizeof(value), &exception.record);
          ids[static_cast<std::size_t>(t)].push_back(id);
          RegistryType type;
          std::size_t length = 0;
          void *back = GetQuarleRegistry(id, &type, &length, &exception.record);
          int copy = -1;
          if (back != nullptr && length == sizeof(copy))
            std::memcpy(&copy, back, sizeof(copy));
          if (copy != value)
            wrong++;
          ReleaseMemory(&back);
        }
        for (long id : ids[static_cast<std::size_t>(t)])
          if (!DeleteQuarleRegistry(id))
            wrong++;
      });
  EXPECT_EQ(wrong.load(), 0);
  std::set<long> unique;
  for (const auto &mine : ids)
    unique.insert(mine.begin(), mine.end());
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * 20));
  DestroyQuarleRegistry();
}

// Events logged to one file from many threads: every record arrives whole.
TEST(LibraryThreads, EventsLoggedFromManyThreads)
{
  ScratchFolder folder;
  folder.Write("log.qrl", "<?xml version=\"1.0\"?>\n<quarlelog>\n  <log events=\"User\" />\n"
                          "  <log filename=\"" +
                              folder.path() + "/events.log\" limit=\"0\" />\n</quarlelog>\n");
  {
    ScopedEnv env("QUARLE_HOME", folder.path().c_str());
    ScopedExceptionInfo exception;
    ASSERT_TRUE(ReadLogConfigureFile("log.qrl", 0, &exception.record));
  }
  OnThreads(
      [](int t)
      {
        for (int i = 0; i < 25; i++)
          (void)LogEvent(UserEvent, __FILE__, "unknown", __LINE__, "event %d.%d;", t, i);
      });
  DestroyLogInfo();
  std::ifstream file(folder / "events.log");
  std::stringstream text;
  text << file.rdbuf();
  int missing = 0;
  for (int t = 0; t < kThreads; t++)
    for (int i = 0; i < 25; i++)
      if (text.str().find("event " + std::to_string(t) + "." + std::to_string(i) + ";") ==
          std::string::npos)
        missing++;
  EXPECT_EQ(missing, 0);
}

// Temporary files made and dropped on some threads while others record and
// forget paths of their own for the signal handler: both share its table of
// paths, and neither may read a slot that the other is writing.
TEST(LibraryThreads, TemporaryFilesAndSignalPathsShareOneTable)
{
  ScratchFolder folder;
  ScopedEnv env("TMPDIR", folder.path().c_str());
  std::atomic<int> failures{0};
  OnThreads(
      [&](int t)
      {
        for (int i = 0; i < 30; i++)
        {
          if (t % 2 == 0)
          {
            char path[MaxTextSize];
            const int file = AcquireTemporaryFileDescriptor(path);
            if (file < 0)
            {
              failures++;
              continue;
            }
            close(file);
            RelinquishTemporaryFile(path);
          }
          else
          {
            const std::string path =
                folder / ("beside-" + std::to_string(t) + "-" + std::to_string(i));
            RemoveFileOnSignal(path.c_str());
            ForgetFileOnSignal(path.c_str());
          }
        }
      });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(folder.List().empty());
}

namespace
{
// Where a test picture keeps its pixels: the limits that put it there.
struct CacheKind
{
  const char *name;
  bool memory, map; // whether the kind keeps the limit as it is, or refuses
  CacheType type;
};

constexpr CacheKind kCacheKinds[] = {
    {"memory", true, true, MemoryCache},
    {"mapped", false, true, MapCache},
    {"disk", false, false, DiskCache},
};

struct ReadOnlyOperation
{
  const char *name;
  Image *(*run)(const Image *image, ExceptionInfo *exception);
};

const ReadOnlyOperation kReadOnlyOperations[] = {
    {"convolve",
     [](const Image *image, ExceptionInfo *exception)
     {
       static const double kernel[] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
       return ConvolveImage(image, 3, kernel, exception);
     }},
    {"blur", [](const Image *image, ExceptionInfo *exception)
     { return BlurImage(image, 2.0, 1.0, exception); }},
    {"gaussian blur", [](const Image *image, ExceptionInfo *exception)
     { return GaussianBlurImage(image, 2.0, 1.0, exception); }},
    {"unsharp", [](const Image *image, ExceptionInfo *exception)
     { return UnsharpMaskImage(image, 2.0, 1.0, 1.5, 0.02, exception); }},
    {"median", [](const Image *image, ExceptionInfo *exception)
     { return MedianFilterImage(image, 1.5, exception); }},
    {"rotate", [](const Image *image, ExceptionInfo *exception)
     { return RotateImage(image, 33.0, exception); }},
    {"resize", [](const Image *image, ExceptionInfo *exception)
     { return ResizeImage(image, 97, 71, LanczosFilter, 1.0, exception); }},
    {"crop",
     [](const Image *image, ExceptionInfo *exception)
     {
       const RectangleInfo region = {60, 50, 31, 17};
       return CropImage(image, &region, exception);
     }},
    {"flip",
     [](const Image *image, ExceptionInfo *exception) { return FlipImage(image, exception); }},
};

// What an operation made: its size and pixels.
struct Outcome
{
  unsigned long columns = 0, rows = 0;
  std::vector<PixelPacket> pixels;
  bool operator==(const Outcome &) const = default;
};

Outcome RunOnce(const ReadOnlyOperation &operation, const Image *image)
{
  ScopedExceptionInfo exception;
  ImagePtr result(operation.run(image, &exception.record));
  if (result == nullptr)
    return {};
  return {result->columns, result->rows, fixture::ReadPixels(result.get())};
}
} // namespace

// One picture, a DirectClass one with alpha and a PseudoClass one, read by
// eight threads at once, each running the read-only operations in its own
// order: every result is the one a single thread gets, whether the pixels
// lie in memory, in a mapped file or in a file read and written by rows.
TEST(LibraryThreads, OnePictureReadByManyThreadsGivesTheOneThreadResults)
{
  // Large enough (over 64 KB of pixels) to be mapped when memory is refused.
  constexpr unsigned long kColumns = 150, kRows = 120;
  constexpr std::size_t kCount = std::size(kReadOnlyOperations);
  for (const CacheKind &kind : kCacheKinds)
    for (const fixture::Kind pattern : {fixture::Kind::DirectMatte, fixture::Kind::Pseudo})
    {
      SCOPED_TRACE(std::string(kind.name) + ", " + fixture::KindName(pattern));
      const coder_fixtures::ScopedResourceLimit memory(
          MemoryResource, kind.memory ? GetQuarleResourceLimit(MemoryResource) : 0);
      const coder_fixtures::ScopedResourceLimit map(
          MapResource, kind.map ? GetQuarleResourceLimit(MapResource) : 0);
      ImagePtr image = fixture::MakeImage(kColumns, kRows, {pattern, 7});
      ASSERT_NE(image, nullptr);
      ASSERT_EQ(image->cache->type, kind.type);
      std::vector<Outcome> expected;
      for (const ReadOnlyOperation &operation : kReadOnlyOperations)
      {
        expected.push_back(RunOnce(operation, image.get()));
        ASSERT_FALSE(expected.back().pixels.empty()) << operation.name;
      }
      std::vector<std::atomic<int>> wrong(kCount);
      OnThreads(
          [&](int t)
          {
            for (std::size_t i = 0; i < 2 * kCount; i++)
            {
              const std::size_t which = (i + static_cast<std::size_t>(t)) % kCount;
              if (!(RunOnce(kReadOnlyOperations[which], image.get()) == expected[which]))
                wrong[which]++;
            }
          });
      for (std::size_t i = 0; i < kCount; i++)
        EXPECT_EQ(wrong[i].load(), 0) << kReadOnlyOperations[i].name;
    }
}

namespace
{
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocatorTakenAcrossForks = true;
#else
constexpr bool kAllocatorTakenAcrossForks = false;
#endif

// What a forked child does: takes a slot of the picture (under its lock),
// reads both pictures, makes one of its own, changes it, writes it to a file
// and reads it back. 0 when every pixel is right, else the step that failed.
int ChildReadsAndWrites(const Image *picture, const Image *other,
                        const std::vector<PixelPacket> &expected, const std::string &path)
{
  ScopedExceptionInfo exception;
  const unsigned long view = GetNexus(picture->cache);
  if (view == 0)
    return 6;
  DestroyCacheNexus(picture->cache, view);
  for (int round = 0; round < 2; round++)
    for (const Image *image : {picture, other})
    {
      const PixelPacket *p =
          AcquireImagePixels(image, 0, 0, image->columns, image->rows, &exception.record);
      if (p == nullptr || std::memcmp(p, expected.data(), expected.size() * sizeof(*p)) != 0)
        return 1;
    }
  ImagePtr made = fixture::MakeImage(40, 30, {fixture::Kind::Direct, 3});
  if (made == nullptr)
    return 2;
  PixelPacket *q = GetImagePixels(made.get(), 5, 5, 10, 10);
  if (q == nullptr)
    return 3;
  for (int i = 0; i < 100; i++)
    q[i] = PixelPacket{1, 2, 3, 0};
  if (!SyncImagePixels(made.get()))
    return 3;
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->filename, path.c_str());
  CopyFixedText(made->filename, path.c_str());
  if (!WriteImage(info.get(), made.get()))
    return 4;
  ImagePtr back(ReadImage(info.get(), &exception.record));
  if (back == nullptr || fixture::ReadPixels(back.get()) != fixture::ReadPixels(made.get()))
    return 5;
  return 0;
}
} // namespace

// A program whose threads read pictures, make and drop pictures of their
// own, and start threads that read and end, forks meanwhile, as a worker pool
// does: every child reads, writes and ends, whatever lock a thread held as
// the process was copied, on memory, mapped and disk caches. The threads
// read two pictures made 16 records apart, whose serial numbers agree modulo
// 16, in turn.
TEST(LibraryThreads, ChildrenForkedWhileThreadsReadReadWriteAndEnd)
{
  constexpr int kForks = 12;
  // A child that does not end within this is taken as hung; its work takes a
  // few milliseconds.
  constexpr int kChildSeconds = 60;
  ScratchFolder folder;
  ScopedEnv env("TMPDIR", folder.path().c_str());
  for (const CacheKind &kind : kCacheKinds)
  {
    SCOPED_TRACE(kind.name);
    const coder_fixtures::ScopedResourceLimit memory(
        MemoryResource, kind.memory ? GetQuarleResourceLimit(MemoryResource) : 0);
    const coder_fixtures::ScopedResourceLimit map(
        MapResource, kind.map ? GetQuarleResourceLimit(MapResource) : 0);
    // Large enough (over 64 KB of pixels) to be mapped when memory is refused.
    ImagePtr picture = fixture::MakeImage(150, 120, {fixture::Kind::DirectMatte, 7});
    ASSERT_NE(picture, nullptr);
    ASSERT_EQ(picture->cache->type, kind.type);
    ImagePtr other;
    do
      other = fixture::MakeImage(150, 120, {fixture::Kind::DirectMatte, 7});
    while (other != nullptr && (other->cache->serial - picture->cache->serial) % 16 != 0);
    ASSERT_NE(other, nullptr);
    const std::vector<PixelPacket> expected = fixture::ReadPixels(picture.get());
    std::atomic<bool> stop{false}, forking{false};
    std::atomic<int> making{0};
    // Makes and drops what the step makes, unless a fork is being made and
    // the address sanitizer's allocator is in use: its runtime takes a lock
    // of its own that no fork handler takes, which a child could then wait
    // on for ever. The library's locks are taken either way.
    const auto make = [&](const std::function<void()> &step)
    {
      if (kAllocatorTakenAcrossForks)
      {
        making++;
        if (forking)
        {
          making--;
          return;
        }
      }
      step();
      if (kAllocatorTakenAcrossForks)
        making--;
    };
    std::latch started(kThreads + 1);
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; t++)
      readers.emplace_back(
          [&, t]
          {
            ScopedExceptionInfo exception;
            for (long i = 0; !stop.load(std::memory_order_relaxed); i++)
            {
              for (const Image *image : {picture.get(), other.get()})
                (void)AcquireOnePixel(image, (i + t) % 150, i % 120, &exception.record);
              // The picture's lock and the limits' lock, taken and given back
              // without making anything.
              DestroyCacheNexus(picture->cache, GetNexus(picture->cache));
              if (AcquireQuarleResource(MemoryResource, 1))
                ReleaseQuarleResource(MemoryResource, 1);
              if (i % 64 == 0)
                make([] { fixture::MakeImage(8, 8, {fixture::Kind::Direct, 1}).reset(); });
              if (i % 256 == 0)
                make(
                    [&] {
                      std::thread(
                          [&] { (void)AcquireOnePixel(picture.get(), 1, 1, &exception.record); })
                          .join();
                    });
              if (i == 0)
                started.count_down();
            }
          });
    started.arrive_and_wait();
    std::vector<pid_t> children;
    for (int i = 0; i < kForks; i++)
    {
      const std::string path = folder / ("child-" + std::to_string(i) + ".ppm");
      forking = true;
      while (kAllocatorTakenAcrossForks && making.load() != 0)
        std::this_thread::yield();
      children.push_back(StartChild(
          [&] { return ChildReadsAndWrites(picture.get(), other.get(), expected, path); }));
      forking = false;
    }
    const std::vector<int> ends = AwaitChildren(children, kChildSeconds);
    stop = true;
    for (std::thread &reader : readers)
      reader.join();
    EXPECT_EQ(ends, std::vector<int>(kForks, 0)) << "-2: hung, killed";
  }
}

namespace
{
// A picture of noise, which a JPEG can hardly shrink.
ImagePtr MakeNoise(unsigned long side)
{
  ImagePtr image(AllocateImage(nullptr));
  image->columns = side;
  image->rows = side;
  std::uint32_t state = 1;
  for (unsigned long y = 0; y < side; y++)
  {
    PixelPacket *q = SetImagePixels(image.get(), 0, static_cast<long>(y), side, 1);
    if (q == nullptr)
      return nullptr;
    for (unsigned long x = 0; x < side; x++)
    {
      state = state * 1664525 + 1013904223;
      q[x] = PixelPacket{static_cast<Quantum>(state >> 24), static_cast<Quantum>(state >> 16),
                         static_cast<Quantum>(state >> 8), 0};
    }
    if (!SyncImagePixels(image.get()))
      return nullptr;
  }
  return image;
}

// What a child forked while another thread was inside a coder does: writes a
// JPEG to memory and reads it back, through the coder's lock. 0 when the
// picture came back with its size, else the step that failed.
int ChildWritesAndReadsJpeg()
{
  ImagePtr picture = MakeNoise(16);
  if (picture == nullptr)
    return 1;
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->format, "JPEG");
  CopyFixedText(picture->format, "JPEG");
  ScopedExceptionInfo exception;
  std::size_t length = 0;
  void *blob = ImageToBlob(info.get(), picture.get(), &length, &exception.record);
  if (blob == nullptr)
    return 2;
  ImagePtr back(BlobToImage(info.get(), blob, length, &exception.record));
  ReleaseMemory(&blob);
  return back != nullptr && back->columns == 16 && back->rows == 16 ? 0 : 3;
}
} // namespace

// A fork while another thread is inside a coder (a JPEG written to a reader
// that waits, under the lock of the coders that are not thread-safe) returns
// at once: it never waits for that write. The child makes the coder's lock
// anew and writes and reads a JPEG of its own.
TEST(LibraryThreads, ForkNeverWaitsForAWriteToAStalledReader)
{
  ScratchFolder folder;
  const std::string fifo = folder / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int capacity = fcntl(reader, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // Its JPEG is about a megabyte: more than a pipe holds.
  ImagePtr picture = MakeNoise(768);
  ASSERT_NE(picture, nullptr);
  std::atomic<bool> written{false};
  std::thread writer(
      [&]
      {
        ImageInfoPtr info(CloneImageInfo(nullptr));
        info->quality = 100;
        const std::string name = "jpeg:" + fifo;
        CopyFixedText(info->filename, name.c_str());
        CopyFixedText(picture->filename, name.c_str());
        written = WriteImage(info.get(), picture.get());
      });
  // Once the pipe is full, the writer waits inside the coder's lock. A writer
  // that never fills it fails the test after this.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int queued = 0;
  while (ioctl(reader, FIONREAD, &queued) == 0 && queued < capacity &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(queued, capacity);
  // fork itself, not StartChild: flushing every stream would wait on the
  // writer's stream, which it holds while it waits for the reader.
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0)
    _exit(ChildWritesAndReadsJpeg());
  const auto took = std::chrono::steady_clock::now() - start;
  // A child that does not end within this is taken as hung.
  EXPECT_EQ(AwaitChildren({child}, 60), std::vector<int>{0}) << "-2: hung, killed";
  // Far below what a fork waits for a short lock: it never waited.
  EXPECT_LT(took, kForkLockWait / 4);
  // The reader takes the rest of the picture, and the write ends.
  char block[65536];
  for (ssize_t n; (n = read(reader, block, sizeof(block))) != 0;)
    if (n < 0 && errno == EAGAIN)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    else if (n < 0 && errno != EINTR)
      break;
  writer.join();
  close(reader);
  EXPECT_TRUE(written);
}

// A fork's own work never grows with the pictures alive: it takes the same
// locks with none alive and with twenty thousand, whose locks a thread of the
// parent may have held are made anew in the child, where it takes them.
TEST(LibraryThreads, ForkTakesTheSameLocksWhateverThePicturesAlive)
{
  const auto locks_of_a_fork = []
  {
    const pid_t child = StartChild([] { return 0; });
    EXPECT_EQ(AwaitChildren({child}, 60), std::vector<int>{0});
    return LocksTakenByLastFork();
  };
  const unsigned long none = locks_of_a_fork();
  std::vector<ImagePtr> pictures;
  for (int i = 0; i < 20000; i++)
  {
    pictures.push_back(fixture::MakeImage(2, 2, {fixture::Kind::Direct, 1}));
    ASSERT_NE(pictures.back(), nullptr);
    // The picture's own lock, made on first use.
    AcquireSemaphoreInfo(&pictures.back()->semaphore);
    ReleaseSemaphoreInfo(&pictures.back()->semaphore);
  }
  EXPECT_EQ(locks_of_a_fork(), none);
  // Some pictures' locks, as a parent thread held them at the fork (a few:
  // the thread sanitizer follows at most 64 locks held at once).
  constexpr std::size_t kHeld = 16;
  std::latch held(2), forked(1);
  std::thread holder(
      [&]
      {
        for (std::size_t i = 0; i < kHeld; i++)
          AcquireSemaphoreInfo(&pictures[i]->semaphore);
        held.arrive_and_wait();
        forked.wait();
        for (std::size_t i = 0; i < kHeld; i++)
          ReleaseSemaphoreInfo(&pictures[i]->semaphore);
      });
  held.arrive_and_wait();
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = StartChild(
      [&]
      {
        for (const ImagePtr &picture : pictures)
        {
          LockSemaphoreInfo(picture->semaphore);
          if (!UnlockSemaphoreInfo(picture->semaphore))
            return 1;
        }
        return 0;
      });
  const auto took = std::chrono::steady_clock::now() - start;
  forked.count_down();
  holder.join();
  EXPECT_EQ(AwaitChildren({child}, 60), std::vector<int>{0}) << "-2: hung, killed";
  // Far below what a fork waits for a short lock: it waited for none.
  EXPECT_LT(took, kForkLockWait / 4);
}
