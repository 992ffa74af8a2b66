// The object API's lock: a semaphore of count 1 that any thread may release.
#ifndef QUARLE_OBJECTAPI_MUTEX_H
#define QUARLE_OBJECTAPI_MUTEX_H

#include <mutex>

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
  // Among every live lock, for a fork.
  friend struct MutexLockList;
  MutexLock *_next = nullptr, *_previous = nullptr;
  bool _heldForFork = false;
  sem_t _semaphore;
  // Makes the look at the count and the release one step, so that two
  // unlocks cannot raise the count past 1.
  std::mutex _release;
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
