// Lock records: recursive locks with an owner and a hold count, made anew in
// a forked child when another thread of the parent held them.
#include "quarle/semaphore.h"

#include <cstdlib>
#include <new>

#include "quarle/error.h"
#include "quarle/library_locks.h"

namespace
{
// Serialises the lazy creation and the destruction of lock records.
std::mutex &CreationLock()
{
  return LockRecordListLock();
}

// The records of the library's bookkeeping, which a fork takes (under the
// creation lock): about a dozen registries and tables, each registered once.
constexpr int kLibraryRecords = 32;
SemaphoreInfo **library_records[kLibraryRecords];
int library_record_count = 0;

// Makes a record; allocation failure takes the fatal path.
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
  semaphore->generation.store(ForkGeneration(), std::memory_order_relaxed);
  return semaphore;
}

// In a forked child, on first use: a record that a thread of the parent held
// is made anew, free, unless that thread is the one that forked, which goes
// on holding it here.
void RenewAfterForkWhenOlder(SemaphoreInfo *semaphore)
{
  RenewAfterFork(&semaphore->generation,
                 [semaphore](std::thread::id survivor)
                 {
                   if (survivor != std::thread::id() &&
                       semaphore->owner.load(std::memory_order_relaxed) == survivor)
                     return;
                   new (&semaphore->mutex) std::mutex;
                   semaphore->owner.store(std::thread::id(), std::memory_order_relaxed);
                   semaphore->lock_count = 0;
                 });
}

// Takes a record for a fork without waiting: a hold more when the calling
// thread holds it already; false when another thread holds it.
bool TryHoldForFork(SemaphoreInfo *semaphore)
{
  RenewAfterForkWhenOlder(semaphore);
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

// Takes every bookkeeping record it can for a fork (under the creation lock,
// which every change of a registered handle holds); true when it took them
// all.
bool TryHoldRecordsForFork(unsigned long *tried)
{
  bool all = true;
  for (int i = 0; i < library_record_count; i++)
    if (*library_records[i] != nullptr)
    {
      all = TryHoldForFork(*library_records[i]) && all;
      ++*tried;
    }
  return all;
}

// Gives back every hold taken for a fork. In the child a record another
// thread held is left as it is: its stamp is of the parent's generation, so
// the first lock there makes it anew.
void ReleaseRecordsForFork(bool)
{
  for (int i = 0; i < library_record_count; i++)
  {
    SemaphoreInfo *semaphore = *library_records[i];
    if (semaphore != nullptr && semaphore->held_for_fork)
    {
      semaphore->held_for_fork = false;
      (void)UnlockSemaphoreInfo(semaphore);
    }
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
  RenewAfterForkWhenOlder(semaphore);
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
  // In a forked child the owner may be a thread of the parent whose number a
  // thread made in the child now has; and the forking thread's unlock must
  // not race another thread's renewal of the record.
  RenewAfterForkWhenOlder(semaphore);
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

bool RegisterLibraryRecord(SemaphoreInfo **handle)
{
  std::lock_guard<std::mutex> guard(CreationLock());
  if (library_record_count == kLibraryRecords)
    std::abort(); // the table is sized for the library's own registries
  library_records[library_record_count++] = handle;
  return true;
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
  delete *handle;
  *handle = nullptr;
}
