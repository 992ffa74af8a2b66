// The object API's lock: a semaphore of count 1 that any thread may release.
#ifndef QUARLE_OBJECTAPI_MUTEX_H
#define QUARLE_OBJECTAPI_MUTEX_H

#include <atomic>
#include <mutex>
#include <thread>

#include <semaphore.h>

namespace Quarle
{
// Not recursive: a thread that locks twice without unlocking waits for ever.
class MutexLock
{
public:
  // Throws Quarle::ErrorOption "mutex initialization failed".
  MutexLock();
  // Never throws; a failure is reported through the library's warning hook.
  ~MutexLock();
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

  // Waits until the lock is free; throws Quarle::ErrorOption "mutex lock failed".
  void lock();
  // Frees the lock; throws Quarle::ErrorOption "mutex unlock failed" when it is
  // not locked.
  void unlock();

private:
  // In a forked child, on first use: makes the lock anew, free, unless the
  // thread that forked holds it.
  void renewAfterFork();

  sem_t _semaphore;
  // Makes the look at the count and the release one step, so that two
  // unlocks cannot raise the count past 1.
  std::mutex _release;
  // The thread that holds the lock, none when it is free.
  std::atomic<std::thread::id> _holder;
  // The fork generation the lock was made in, or made anew for.
  std::atomic<unsigned long> _generation;
};

// Holds a MutexLock for the life of a scope.
class Lock
{
public:
  explicit Lock(MutexLock *mutexLock);
  ~Lock();
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

private:
  MutexLock *_mutexLock;
};
} // namespace Quarle

#endif
