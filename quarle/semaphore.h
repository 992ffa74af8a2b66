// Lock records created on first use, serialised by one lock-creation lock.
#ifndef QUARLE_SEMAPHORE_H
#define QUARLE_SEMAPHORE_H

#include <mutex>
#include <thread>

// A recursive lock with its owner and a hold count: a thread that locks twice
// must unlock twice, and only the owner may unlock.
struct SemaphoreInfo
{
  std::recursive_mutex mutex;
  std::thread::id owner;
  unsigned long lock_count = 0;
  unsigned long signature = 0;
};

void InitializeSemaphore();
void DestroySemaphore();
// A new unlocked record; allocation failure takes the fatal path.
SemaphoreInfo *AllocateSemaphoreInfo();
// Creates the record behind *handle when null, then locks it.
void AcquireSemaphoreInfo(SemaphoreInfo **handle);
void LockSemaphoreInfo(SemaphoreInfo *semaphore);
// Answers false (and does nothing) when the calling thread does not hold it.
bool UnlockSemaphoreInfo(SemaphoreInfo *semaphore);
void ReleaseSemaphoreInfo(SemaphoreInfo **handle);
// Unlocks (when held by the caller), frees and nulls the handle.
void DestroySemaphoreInfo(SemaphoreInfo **handle);

// Holds a registry or record lock for the life of a scope.
class SemaphoreLock
{
public:
  explicit SemaphoreLock(SemaphoreInfo **handle) : handle_(handle)
  {
    AcquireSemaphoreInfo(handle_);
  }
  ~SemaphoreLock() { ReleaseSemaphoreInfo(handle_); }
  SemaphoreLock(const SemaphoreLock &) = delete;
  SemaphoreLock &operator=(const SemaphoreLock &) = delete;

private:
  SemaphoreInfo **handle_;
};

#endif
