// Lock records created on first use. A fork takes only the few records
// registered as the library's bookkeeping; a record another thread held as
// the process forked is made anew in the child when it is first taken there.
#ifndef QUARLE_SEMAPHORE_H
#define QUARLE_SEMAPHORE_H

#include <atomic>
#include <mutex>
#include <thread>

#include "quarle/library_locks.h"

// A recursive lock with its owner and a hold count: a thread that locks twice
// must unlock twice, and only the owner may unlock. The mutex is a plain one
// and the holds are counted here, so that a forked child, whose one thread
// has another thread number, still gives back what it holds.
struct SemaphoreInfo
{
  std::mutex mutex;
  std::atomic<std::thread::id> owner;
  unsigned long lock_count = 0;
  unsigned long signature = 0;
  // The fork generation the record was made in, or made anew for.
  std::atomic<unsigned long> generation{0};
  // A hold taken for a fork, given back after it; false when the fork went
  // on without it.
  bool held_for_fork = false;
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
// Registers the handle of a record that guards the library's bookkeeping for
// moments (a registry, a table, the log), so that a fork takes it and a
// child finds what it guards whole; answers true, for a registration at
// namespace scope. Never for a record held through work or per picture.
bool RegisterLibraryRecord(SemaphoreInfo **handle);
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
