// Lock records: lazy creation, the hold count, owner-only unlock and teardown.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "quarle/library_locks.h"
#include "quarle/quarle.h"
#include "tests/common/child_process.h"

namespace
{
// True when a thread other than the caller can take the lock right now.
bool FreeForOtherThreads(SemaphoreInfo *semaphore)
{
  bool taken = false;
  std::thread(
      [&]
      {
        taken = semaphore->mutex.try_lock();
        if (taken)
          semaphore->mutex.unlock();
      })
      .join();
  return taken;
}

TEST(Semaphore, AcquireCreatesLockedAndReusesTheRecord)
{
  SemaphoreInfo *handle = nullptr;
  AcquireSemaphoreInfo(&handle);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->signature, QuarleSignature);
  EXPECT_FALSE(FreeForOtherThreads(handle));
  SemaphoreInfo *first = handle;
  ReleaseSemaphoreInfo(&handle);
  EXPECT_TRUE(FreeForOtherThreads(handle));
  AcquireSemaphoreInfo(&handle);
  EXPECT_EQ(handle, first);
  ReleaseSemaphoreInfo(&handle);
  DestroySemaphoreInfo(&handle);
  EXPECT_EQ(handle, nullptr);
}

TEST(Semaphore, TwiceLockedNeedsTwoUnlocks)
{
  SemaphoreInfo *handle = nullptr;
  AcquireSemaphoreInfo(&handle);
  AcquireSemaphoreInfo(&handle);
  EXPECT_TRUE(UnlockSemaphoreInfo(handle));
  EXPECT_FALSE(FreeForOtherThreads(handle));
  EXPECT_TRUE(UnlockSemaphoreInfo(handle));
  EXPECT_TRUE(FreeForOtherThreads(handle));
  // One unlock too many is a harmless refusal; so is releasing a null handle.
  EXPECT_FALSE(UnlockSemaphoreInfo(handle));
  SemaphoreInfo *none = nullptr;
  ReleaseSemaphoreInfo(&none);
  DestroySemaphoreInfo(&handle);
}

TEST(Semaphore, OnlyTheOwnerUnlocks)
{
  SemaphoreInfo *handle = nullptr;
  AcquireSemaphoreInfo(&handle);
  bool unlocked = true;
  std::thread([&] { unlocked = UnlockSemaphoreInfo(handle); }).join();
  EXPECT_FALSE(unlocked);
  EXPECT_FALSE(FreeForOtherThreads(handle));
  EXPECT_TRUE(UnlockSemaphoreInfo(handle));
  DestroySemaphoreInfo(&handle);
}

TEST(Semaphore, DestroyOfAHeldRecordFreesIt)
{
  SemaphoreInfo *handle = nullptr;
  AcquireSemaphoreInfo(&handle);
  AcquireSemaphoreInfo(&handle);
  DestroySemaphoreInfo(&handle);
  EXPECT_EQ(handle, nullptr);
  DestroySemaphoreInfo(&handle);
}

TEST(Semaphore, ThreadsShareOneLazilyCreatedRecord)
{
  // Many threads race to create the record behind one null handle; exactly
  // one record must come out of it (a second would leak) and the lock must
  // serialise the counter.
  SemaphoreInfo *handle = nullptr;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back(
        [&]
        {
          for (int i = 0; i < 2000; i++)
          {
            SemaphoreLock lock(&handle);
            counter++;
          }
        });
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(counter, 8 * 2000);
  EXPECT_TRUE(FreeForOtherThreads(handle));
  DestroySemaphoreInfo(&handle);
}

// A fork while another thread holds a record never waits for it: the child
// makes it anew when it first takes it. One the forking thread holds stays
// its own in the child, which gives back the hold it had, and takes and
// gives back both records.
TEST(Semaphore, ForkedChildTakesRecordsHeldAsTheProcessForked)
{
  SemaphoreInfo *mine = nullptr, *theirs = nullptr;
  AcquireSemaphoreInfo(&mine);
  // The holder lives on until the fork is done, so that the child finds no
  // thread that ended unjoined.
  std::latch held(2), forked(1);
  std::thread holder(
      [&]
      {
        AcquireSemaphoreInfo(&theirs);
        held.arrive_and_wait();
        forked.wait();
        ReleaseSemaphoreInfo(&theirs);
      });
  held.arrive_and_wait();
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = StartChild(
      [&]
      {
        if (!UnlockSemaphoreInfo(mine))
          return 1;
        for (SemaphoreInfo *semaphore : {mine, theirs})
        {
          LockSemaphoreInfo(semaphore);
          if (!UnlockSemaphoreInfo(semaphore) || UnlockSemaphoreInfo(semaphore))
            return 2;
        }
        return 0;
      });
  const auto took = std::chrono::steady_clock::now() - start;
  forked.count_down();
  holder.join();
  // A child that does not end within this is taken as hung.
  EXPECT_EQ(AwaitChildren({child}, 60), std::vector<int>{0}) << "-2: hung, killed";
  // Far below what a fork waits for the library's short locks.
  EXPECT_LT(took, kForkLockWait / 4);
  EXPECT_TRUE(UnlockSemaphoreInfo(mine));
  DestroySemaphoreInfo(&mine);
  DestroySemaphoreInfo(&theirs);
}
// In a forked child a thread made there may get the number of a parent thread
// that held a record as the process forked (the C library reuses a dead
// thread's stack, and with it its number). That thread never took the
// record: a child it forks finds the record free, and it cannot give it back
// but takes and gives it back as any other.
TEST(Semaphore, ChildThreadWithADeadHoldersNumberDoesNotHoldItsRecord)
{
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer starts no thread in a child of many threads";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the thread sanitizer starts no thread in a child of many threads";
#endif
#endif
  SemaphoreInfo *theirs = nullptr;
  std::thread::id holder_id;
  std::latch held(2), forked(1);
  std::thread holder(
      [&]
      {
        holder_id = std::this_thread::get_id();
        AcquireSemaphoreInfo(&theirs);
        held.arrive_and_wait();
        forked.wait();
        ReleaseSemaphoreInfo(&theirs);
      });
  held.arrive_and_wait();
  const pid_t child = StartChild(
      [&]
      {
        int result = 0;
        std::thread(
            [&]
            {
              const pid_t grandchild = StartChild(
                  [&]
                  {
                    if (UnlockSemaphoreInfo(theirs))
                      return 2;
                    LockSemaphoreInfo(theirs);
                    return UnlockSemaphoreInfo(theirs) && !UnlockSemaphoreInfo(theirs) ? 0 : 1;
                  });
              // A child that does not end within this is taken as hung.
              if (AwaitChildren({grandchild}, 10) != std::vector<int>{0})
                result = 3;
              if (std::this_thread::get_id() == holder_id && UnlockSemaphoreInfo(theirs))
                result = 1;
              LockSemaphoreInfo(theirs);
              if (!UnlockSemaphoreInfo(theirs) || UnlockSemaphoreInfo(theirs))
                result = 2;
            })
            .join();
        return result;
      });
  forked.count_down();
  holder.join();
  EXPECT_EQ(AwaitChildren({child}, 60), std::vector<int>{0}) << "-2: hung, killed";
  DestroySemaphoreInfo(&theirs);
}
} // namespace
