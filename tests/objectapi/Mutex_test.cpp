// Object API lock: mutual exclusion across threads, release by another thread,
// and unlock of a free lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "objectapi/Exception.h"
#include "objectapi/Mutex.h"
#include "quarle/library_locks.h"
#include "quarle/utility.h"
#include "tests/common/child_process.h"

TEST(ObjectApiMutex, SecondLockerWaitsForTheFirstUnlock)
{
  Quarle::MutexLock mutex;
  std::atomic<int> phase{0};
  std::atomic<int> seen{-1};
  mutex.lock();
  std::thread other(
      [&]
      {
        mutex.lock();
        seen = phase.load();
        mutex.unlock();
      });
  phase = 1;
  // Give the other thread every chance to get in wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(seen.load(), -1);
  phase = 2;
  mutex.unlock();
  other.join();
  EXPECT_EQ(seen.load(), 2);
}

TEST(ObjectApiMutex, AnyThreadMayUnlock)
{
  Quarle::MutexLock mutex;
  mutex.lock();
  std::thread other([&] { EXPECT_NO_THROW(mutex.unlock()); });
  other.join();
  mutex.lock();
  mutex.unlock();
}

TEST(ObjectApiMutex, UnlockWithoutLockFails)
{
  Quarle::MutexLock mutex;
  for (int round = 0; round < 2; round++)
  {
    try
    {
      mutex.unlock();
      FAIL() << "unlock of a free lock succeeded";
    }
    catch (const Quarle::ErrorOption &e)
    {
      EXPECT_EQ(std::string(e.what()),
                std::string(SetClientName(nullptr)) + ": mutex unlock failed");
    }
    // The failed unlock must not have let a second holder in.
    mutex.lock();
    std::atomic<bool> got{false};
    std::thread other(
        [&]
        {
          mutex.lock();
          got = true;
          mutex.unlock();
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got.load());
    mutex.unlock();
    other.join();
    EXPECT_TRUE(got.load());
  }
}

TEST(ObjectApiMutex, ScopedLockHoldsForTheScope)
{
  Quarle::MutexLock mutex;
  {
    Quarle::Lock lock(&mutex);
    // Unlock succeeds only on a held lock; take it back for the guard.
    EXPECT_NO_THROW(mutex.unlock());
    mutex.lock();
  }
  EXPECT_THROW(mutex.unlock(), Quarle::ErrorOption);
}

// A fork while another thread holds the lock never waits for it: the child
// makes it anew, free, and takes it and gives it back. One the forking
// thread holds stays held in the child, which gives it back.
TEST(ObjectApiMutex, ForkedChildTakesALockHeldAsTheProcessForked)
{
  Quarle::MutexLock mutex;
  // The holder lives on until the fork is done, so that the child finds no
  // thread that ended unjoined.
  std::latch held(2), forked(1);
  std::thread holder(
      [&]
      {
        mutex.lock();
        held.arrive_and_wait();
        forked.wait();
        mutex.unlock();
      });
  Quarle::MutexLock mine;
  mine.lock();
  held.arrive_and_wait();
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = StartChild(
      [&]
      {
        try
        {
          mutex.lock();
          mutex.unlock();
          mine.unlock();
          mine.lock();
          mine.unlock();
        }
        catch (...)
        {
          return 1;
        }
        return 0;
      });
  const auto took = std::chrono::steady_clock::now() - start;
  forked.count_down();
  holder.join();
  mine.unlock();
  // A child that does not end within this is taken as hung.
  EXPECT_EQ(AwaitChildren({child}, 60), std::vector<int>{0}) << "-2: hung, killed";
  // Far below what a fork waits for the library's short locks.
  EXPECT_LT(took, kForkLockWait / 4);
}
