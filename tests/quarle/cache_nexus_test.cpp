// Region slots of many threads: each thread's record in a cache lasts as long
// as the thread or the cache, whichever ends first, and a thread finds its
// own without walking the records of the others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <ostream>
#include <pthread.h>
#include <string>
#include <thread>
#include <utility>
#include <sys/mman.h>
#include <vector>

#include "quarle/cache_private.h"
#include "quarle/handles.h"
#include "quarle/library_locks.h"
#include "quarle/quarle.h"
#include "tests/common/coder_fixtures.h"
#include "tests/common/scoped_env.h"

namespace
{
constexpr unsigned long kThreadPictureColumns = 48, kThreadPictureRows = 40;

PixelPacket ThreadPicturePixel(long x, long y)
{
  return PixelPacket{static_cast<Quantum>(x), static_cast<Quantum>(y),
                     static_cast<Quantum>((x * 5 + y * 3) & 0xff), 0};
}

ImagePtr MakeThreadPicture()
{
  ImagePtr image(AllocateImage(nullptr));
  image->columns = kThreadPictureColumns;
  image->rows = kThreadPictureRows;
  for (unsigned long y = 0; y < kThreadPictureRows; y++)
  {
    PixelPacket *q = SetImagePixels(image.get(), 0, static_cast<long>(y), kThreadPictureColumns, 1);
    if (q == nullptr)
      return nullptr;
    for (unsigned long x = 0; x < kThreadPictureColumns; x++)
      q[x] = ThreadPicturePixel(static_cast<long>(x), static_cast<long>(y));
    if (!SyncImagePixels(image.get()))
      return nullptr;
  }
  return image;
}

bool SamePixel(const PixelPacket &a, const PixelPacket &b)
{
  return a.blue == b.blue && a.green == b.green && a.red == b.red && a.opacity == b.opacity;
}

// What a reader does: one pixel, every row, and a region reaching past the
// corner (virtual pixels, read through the spare slot on a disk cache).
// False when a pixel is not the picture's.
bool ReadThreadPicture(const Image *image, long shift)
{
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  const long x = shift % static_cast<long>(kThreadPictureColumns);
  const long y = shift % static_cast<long>(kThreadPictureRows);
  bool right = SamePixel(AcquireOnePixel(image, x, y, &exception), ThreadPicturePixel(x, y));
  for (unsigned long row = 0; row < kThreadPictureRows; row++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(row), kThreadPictureColumns, 1, &exception);
    right = right && p != nullptr &&
            SamePixel(p[kThreadPictureColumns - 1],
                      ThreadPicturePixel(kThreadPictureColumns - 1, static_cast<long>(row)));
  }
  const PixelPacket *corner = AcquireImagePixels(image, -1, -1, 3, 3, &exception);
  right = right && corner != nullptr && SamePixel(corner[8], ThreadPicturePixel(1, 1));
  DestroyExceptionInfo(&exception);
  return right;
}

// Groups of threads started on stacks of the C library's or on stacks the
// caller keeps, each at an address never used before: nothing of an ended
// thread's is found again at a new thread's addresses. The threads of a
// group are all alive at once: each runs first, waits until the group is
// let go, runs then and ends.
class ReaderGroups
{
public:
  // Room for count stacks of the caller's, or none.
  ReaderGroups(bool caller_stacks, std::size_t count) : count_(caller_stacks ? count : 0)
  {
    if (count_ == 0)
      return;
    void *area = mmap(nullptr, count_ * kStackBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    area_ = area != MAP_FAILED ? static_cast<unsigned char *>(area) : nullptr;
  }
  ~ReaderGroups()
  {
    Join();
    if (area_ != nullptr)
      munmap(area_, count_ * kStackBytes);
  }
  ReaderGroups(const ReaderGroups &) = delete;
  ReaderGroups &operator=(const ReaderGroups &) = delete;

  // Starts a group of n threads and waits until each has run first(t);
  // false (the threads started joined) when one could not be started.
  bool Start(int n, std::function<void(int)> first, std::function<void(int)> then = nullptr)
  {
    first_ = std::move(first);
    then_ = std::move(then);
    read_.emplace(n);
    go_.emplace(1);
    begins_.resize(static_cast<std::size_t>(n));
    for (int t = 0; t < n; t++)
    {
      begins_[static_cast<std::size_t>(t)] = Begin{this, t};
      pthread_attr_t attributes;
      pthread_attr_init(&attributes);
      // Stacks of the C library's are of the same size, which it keeps a few
      // of for later threads; its default size costs the sanitizers more at
      // each thread's end.
      bool ok = pthread_attr_setstacksize(&attributes, kStackBytes) == 0;
      if (count_ != 0)
      {
        ok = area_ != nullptr && used_ < count_ &&
             pthread_attr_setstack(&attributes, area_ + used_ * kStackBytes, kStackBytes) == 0;
        used_++;
      }
      pthread_t thread;
      ok = ok &&
           pthread_create(&thread, &attributes, Run, &begins_[static_cast<std::size_t>(t)]) == 0;
      pthread_attr_destroy(&attributes);
      if (!ok)
      {
        read_->count_down(n - t);
        Join();
        return false;
      }
      threads_.push_back(thread);
    }
    read_->wait();
    return true;
  }

  // Lets the group go on to then and end.
  void Release()
  {
    if (go_.has_value() && !go_->try_wait())
      go_->count_down();
  }

  // Lets the group go and waits for its end; its stacks' pages go, their
  // addresses stay reserved.
  void Join()
  {
    Release();
    for (pthread_t thread : threads_)
      pthread_join(thread, nullptr);
    threads_.clear();
    if (area_ != nullptr && used_ > released_)
      madvise(area_ + released_ * kStackBytes, (used_ - released_) * kStackBytes, MADV_DONTNEED);
    released_ = used_;
  }

private:
  struct Begin
  {
    ReaderGroups *groups;
    int t;
  };
  static void *Run(void *argument)
  {
    const Begin *begin = static_cast<const Begin *>(argument);
    ReaderGroups *groups = begin->groups;
    groups->first_(begin->t);
    groups->read_->count_down();
    groups->go_->wait();
    if (groups->then_)
      groups->then_(begin->t);
    return nullptr;
  }

  // Room for a reader, the sanitizers' frames and the thread's static
  // storage, which a stack the caller gives holds too (under
  // ThreadSanitizer, close to a megabyte).
  static constexpr std::size_t kStackBytes = 2 * 1024 * 1024;
  std::size_t count_;
  std::size_t used_ = 0, released_ = 0;
  unsigned char *area_ = nullptr;
  std::function<void(int)> first_, then_;
  std::optional<std::latch> read_, go_;
  std::vector<Begin> begins_;
  std::vector<pthread_t> threads_;
};

struct ThreadRecordCase
{
  const char *name;
  bool disk;          // memory and mapping refused: a cache file read by rows
  bool caller_stacks; // threads on stacks the caller keeps
};

void PrintTo(const ThreadRecordCase &kind, std::ostream *out)
{
  *out << kind.name;
}

class PixelCacheThreadRecords : public ::testing::TestWithParam<ThreadRecordCase>
{
protected:
  void SetUp() override
  {
    ASSERT_FALSE(scratch_.path().empty());
    env_.Set("TMPDIR", scratch_.path().c_str());
    const bool disk = GetParam().disk;
    memory_.emplace(MemoryResource, disk ? 0 : GetQuarleResourceLimit(MemoryResource));
    map_.emplace(MapResource, disk ? 0 : GetQuarleResourceLimit(MapResource));
  }
  void TearDown() override
  {
    memory_.reset();
    map_.reset();
    EXPECT_EQ(scratch_.List(), std::vector<std::string>{});
  }

  // A picture of the case's kind of cache, read once by this thread.
  ImagePtr MakePicture()
  {
    ImagePtr picture = MakeThreadPicture();
    if (picture == nullptr || picture->cache->type != (GetParam().disk ? DiskCache : MemoryCache) ||
        !ReadThreadPicture(picture.get(), 0))
      return nullptr;
    return picture;
  }

  ScratchFolder scratch_;
  ScopedEnv env_;
  std::optional<coder_fixtures::ScopedResourceLimit> memory_, map_;
};

// The same on the C library's stacks alone: a lookup never depends on
// where a thread's stack lies.
class PixelCacheThreadLookup : public PixelCacheThreadRecords
{
};
} // namespace

// A thousand threads read a picture, fifty at a time; each group also
// reads a brief picture that goes while the group is alive, before its
// threads end or as they end. The picture holds a record for each live
// reader and none of an ended one.
TEST_P(PixelCacheThreadRecords, RecordsFollowTheThreadsAlive)
{
  constexpr int kThreads = 1000, kGroup = 50;
  ImagePtr picture = MakePicture();
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(CountThreadSlots(picture->cache), 1U);
  ReaderGroups groups(GetParam().caller_stacks, kThreads);
  for (int group = 0; group < kThreads / kGroup; group++)
  {
    SCOPED_TRACE("group " + std::to_string(group));
    ImagePtr brief = MakePicture();
    ASSERT_NE(brief, nullptr);
    std::atomic<int> wrong{0};
    ASSERT_TRUE(groups.Start(
        kGroup,
        [&](int t)
        {
          if (!ReadThreadPicture(picture.get(), t) || !ReadThreadPicture(brief.get(), t))
            wrong++;
        },
        // Read again after the brief picture went.
        [&](int t)
        {
          if (!ReadThreadPicture(picture.get(), t + 1))
            wrong++;
        }));
    EXPECT_EQ(CountThreadSlots(picture->cache), 1U + kGroup);
    EXPECT_EQ(CountThreadSlots(brief->cache), 1U + kGroup);
    if (group % 2 == 0)
    {
      brief.reset();
      groups.Release();
    }
    else
    {
      groups.Release();
      brief.reset();
    }
    groups.Join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(CountThreadSlots(picture->cache), 1U);
  }
  EXPECT_TRUE(ReadThreadPicture(picture.get(), 7));
}

// Five hundred threads read a picture at once, twice over: the first
// reader's lookups walk no record of another thread's, while those threads
// are alive and after they ended, on two pictures read in turn.
TEST_P(PixelCacheThreadLookup, FirstReaderWalksNoOtherRecord)
{
  constexpr int kThreads = 1000, kGroup = 500;
  ImagePtr picture = MakePicture(), other = MakePicture();
  ASSERT_NE(picture, nullptr);
  ASSERT_NE(other, nullptr);
  ReaderGroups groups(GetParam().caller_stacks, kThreads);
  // The first reader's reads, and the records they walked.
  const auto first_reader_steps = [&]
  {
    const unsigned long long before = ThreadSlotSteps();
    for (long i = 0; i < 100; i++)
    {
      EXPECT_TRUE(ReadThreadPicture(picture.get(), i));
      EXPECT_TRUE(ReadThreadPicture(other.get(), i));
    }
    return ThreadSlotSteps() - before;
  };
  for (int group = 0; group < kThreads / kGroup; group++)
  {
    SCOPED_TRACE("group " + std::to_string(group));
    std::atomic<int> wrong{0};
    ASSERT_TRUE(groups.Start(kGroup,
                             [&](int t)
                             {
                               if (!ReadThreadPicture(picture.get(), t))
                                 wrong++;
                             }));
    EXPECT_EQ(first_reader_steps(), 0U);
    groups.Join();
    EXPECT_EQ(wrong.load(), 0);
  }
  EXPECT_EQ(first_reader_steps(), 0U);
  EXPECT_EQ(CountThreadSlots(picture->cache), 1U);
}

// A reader's lookups of records it has never wait on a lock another thread
// holds, whatever pictures it reads in turn: two made 16 records apart, whose
// serial numbers agree modulo 16, and 24 pictures round and round. The
// test holds every lock of the library's while the reader reads.
TEST_P(PixelCacheThreadLookup, LookupsOfOwnRecordsTakeNoSharedLock)
{
  ImagePtr first = MakePicture(), second;
  ASSERT_NE(first, nullptr);
  do
    second = MakePicture();
  while (second != nullptr && (second->cache->serial - first->cache->serial) % 16 != 0);
  ASSERT_NE(second, nullptr);
  // Few enough that the locks the test holds stay within what the thread
  // sanitizer follows on one thread (64).
  std::vector<ImagePtr> round(24);
  for (ImagePtr &picture : round)
  {
    picture = MakePicture();
    ASSERT_NE(picture, nullptr);
  }
  std::latch bound(2), go(1);
  std::promise<int> wrong;
  std::future<int> read = wrong.get_future();
  std::thread reader(
      [&]
      {
        // Its first reads make its records.
        bool right = ReadThreadPicture(first.get(), 0) && ReadThreadPicture(second.get(), 0);
        for (const ImagePtr &picture : round)
          right = right && ReadThreadPicture(picture.get(), 0);
        bound.arrive_and_wait();
        go.wait();
        int count = right ? 0 : 1;
        for (long i = 0; i < 200; i++)
          for (const Image *picture : {first.get(), second.get()})
            count += ReadThreadPicture(picture, i) ? 0 : 1;
        for (long i = 0; i < 4; i++)
          for (const ImagePtr &picture : round)
            count += ReadThreadPicture(picture.get(), i) ? 0 : 1;
        wrong.set_value(ThreadSlotSteps() == 0 ? count : count + 1);
      });
  bound.arrive_and_wait();
  HoldLibraryLocks();
  go.count_down();
  // A reader that waits on a lock is let go after this, and the test fails.
  const bool done = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ReleaseLibraryLocksInParent();
  reader.join();
  EXPECT_TRUE(done) << "the reader waited on a lock";
  EXPECT_EQ(read.get(), 0);
}

namespace
{
// A case's name for the test's.
std::string ThreadRecordCaseName(const ::testing::TestParamInfo<ThreadRecordCase> &info)
{
  return info.param.name;
}
} // namespace

INSTANTIATE_TEST_SUITE_P(Kinds, PixelCacheThreadRecords,
                         ::testing::Values(ThreadRecordCase{"Memory", false, false},
                                           ThreadRecordCase{"Disk", true, false},
                                           ThreadRecordCase{"MemoryCallerStacks", false, true},
                                           ThreadRecordCase{"DiskCallerStacks", true, true}),
                         ThreadRecordCaseName);
INSTANTIATE_TEST_SUITE_P(Kinds, PixelCacheThreadLookup,
                         ::testing::Values(ThreadRecordCase{"Memory", false, false},
                                           ThreadRecordCase{"Disk", true, false}),
                         ThreadRecordCaseName);
