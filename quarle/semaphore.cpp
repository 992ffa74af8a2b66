// Lock records: recursive mutexes with an owner and a hold count.
#include "quarle/semaphore.h"

#include <cstdlib>
#include <new>

#include "quarle/error.h"

namespace
{
// Serialises creation and destruction of every lock record. A function-local
// static so that it exists before any other static initialiser needs it.
std::mutex &CreationLock()
{
  static std::mutex lock;
  return lock;
}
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
  SemaphoreInfo *semaphore = new (std::nothrow) SemaphoreInfo;
  if (semaphore == nullptr)
  {
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed",
                     "UnableToAllocateSemaphoreInfo");
    // A replacement fatal hook must not return; never hand out a null lock.
    std::abort();
  }
  semaphore->signature = QuarleSignature;
  return semaphore;
}

void AcquireSemaphoreInfo(SemaphoreInfo **handle)
{
  {
    std::lock_guard<std::mutex> guard(CreationLock());
    if (*handle == nullptr)
      *handle = AllocateSemaphoreInfo();
  }
  LockSemaphoreInfo(*handle);
}

void LockSemaphoreInfo(SemaphoreInfo *semaphore)
{
  semaphore->mutex.lock();
  semaphore->owner = std::this_thread::get_id();
  semaphore->lock_count++;
}

bool UnlockSemaphoreInfo(SemaphoreInfo *semaphore)
{
  // The count and owner are only changed by the thread that holds the mutex,
  // so reading them here is safe for the owner; another thread sees a foreign
  // owner (or a zero count) and is refused.
  if (!semaphore->mutex.try_lock())
    return false;
  const bool held = semaphore->lock_count != 0 && semaphore->owner == std::this_thread::get_id();
  semaphore->mutex.unlock();
  if (!held)
    return false;
  if (--semaphore->lock_count == 0)
    semaphore->owner = std::thread::id();
  semaphore->mutex.unlock();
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
  delete *handle;
  *handle = nullptr;
}
