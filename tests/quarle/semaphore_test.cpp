// Lock records: lazy creation, the hold count, owner-only unlock and teardown.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quarle/quarle.h"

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
} // namespace
