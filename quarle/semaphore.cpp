// Lock records: recursive locks with an owner and a hold count, which a fork
// takes and gives back.
#include "quarle/semaphore.h"

#include <cstdlib>
#include <new>

#include "quarle/error.h"
#include "quarle/library_locks.h"

namespace
{
// Serialises creation and destruction of every lock record, and so guards
// the list of live records.
std::mutex &CreationLock()
{
  return LockRecordListLock();
}

// The first live record (under the creation lock).
SemaphoreInfo *first_semaphore = nullptr;

// Makes a record and puts it on the list of live records (under the
// creation lock); allocation failure takes the fatal path.
SemaphoreInfo *MakeSemaphoreInfo()
{
  SemaphoreInfo *semaphore = new (std::nothrow) SemaphoreInfo;
  if (semaphore == nullptr)
  {
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed",
                     "UnableToAllocateSemaphoreInfo");
    // A replacement fatal hook must not return; never hand out a null lock.
    std::abort();
  }
  semaphore->signature = QuarleSignature;
  semaphore->registry_next = first_semaphore;
  if (first_semaphore != nullptr)
    first_semaphore->registry_previous = semaphore;
  first_semaphore = semaphore;
  return semaphore;
}

// Takes a record for a fork without waiting: a hold more when the calling
// thread holds it already; false when another thread holds it.
bool TryHoldForFork(SemaphoreInfo *semaphore)
{
  if (semaphore->owner.load(std::memory_order_relaxed) == std::this_thread::get_id())
    semaphore->lock_count++;
  else if (semaphore->mutex.try_lock())
  {
    semaphore->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    semaphore->lock_count = 1;
  }
  else
    return false;
  semaphore->held_for_fork = true;
  return true;
}

// Takes every record it can for a fork (under the creation lock); true when
// it took them all.
bool TryHoldRecordsForFork()
{
  bool all = true;
  for (SemaphoreInfo *semaphore = first_semaphore; semaphore != nullptr;
       semaphore = semaphore->registry_next)
    all = TryHoldForFork(semaphore) && all;
  return all;
}

// Gives back every hold taken for a fork; in the child a record another
// thread held is made anew.
void ReleaseRecordsForFork(bool child)
{
  for (SemaphoreInfo *semaphore = first_semaphore; semaphore != nullptr;
       semaphore = semaphore->registry_next)
  {
    if (semaphore->held_for_fork)
      (void)UnlockSemaphoreInfo(semaphore);
    else if (child)
    {
      new (&semaphore->mutex) std::mutex;
      semaphore->owner.store(std::thread::id(), std::memory_order_relaxed);
      semaphore->lock_count = 0;
    }
    semaphore->held_for_fork = false;
  }
}

[[maybe_unused]] const bool records_given_to_forks =
    AddLockListForFork(TryHoldRecordsForFork, ReleaseRecordsForFork);
} // namespace

void InitializeSemaphore()
{
  (void)CreationLock();
}

void DestroySemaphore()
{
  // The creation lock lives for the whole process; nothing to release.
}

SemaphoreInfo *AllocateSemaphoreInfo()
{
  std::lock_guard<std::mutex> guard(CreationLock());
  return MakeSemaphoreInfo();
}

void AcquireSemaphoreInfo(SemaphoreInfo **handle)
{
  {
    std::lock_guard<std::mutex> guard(CreationLock());
    if (*handle == nullptr)
      *handle = MakeSemaphoreInfo();
  }
  LockSemaphoreInfo(*handle);
}

void LockSemaphoreInfo(SemaphoreInfo *semaphore)
{
  // Only this thread ever stores its own number as the owner, so reading it
  // back means this thread holds the lock.
  const std::thread::id self = std::this_thread::get_id();
  if (semaphore->owner.load(std::memory_order_relaxed) == self)
  {
    semaphore->lock_count++;
    return;
  }
  semaphore->mutex.lock();
  semaphore->owner.store(self, std::memory_order_relaxed);
  semaphore->lock_count = 1;
}

bool UnlockSemaphoreInfo(SemaphoreInfo *semaphore)
{
  // Another thread sees a foreign owner (or none) and is refused; the count
  // is only read and changed by the owner.
  if (semaphore->owner.load(std::memory_order_relaxed) != std::this_thread::get_id())
    return false;
  if (--semaphore->lock_count == 0)
  {
    semaphore->owner.store(std::thread::id(), std::memory_order_relaxed);
    semaphore->mutex.unlock();
  }
  return true;
}

void ReleaseSemaphoreInfo(SemaphoreInfo **handle)
{
  if (*handle != nullptr)
    UnlockSemaphoreInfo(*handle);
}

void DestroySemaphoreInfo(SemaphoreInfo **handle)
{
  if (*handle == nullptr)
    return;
  // Take the lock once more, so that a record another thread still holds is
  // not freed under it, then give up every hold of this thread.
  LockSemaphoreInfo(*handle);
  while (UnlockSemaphoreInfo(*handle))
    ;
  std::lock_guard<std::mutex> guard(CreationLock());
  SemaphoreInfo *semaphore = *handle;
  if (semaphore->registry_previous != nullptr)
    semaphore->registry_previous->registry_next = semaphore->registry_next;
  else
    first_semaphore = semaphore->registry_next;
  if (semaphore->registry_next != nullptr)
    semaphore->registry_next->registry_previous = semaphore->registry_previous;
  delete semaphore;
  *handle = nullptr;
}
