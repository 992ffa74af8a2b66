// The object API's lock: a semaphore of count 1 that any thread may release.
#include "objectapi/Mutex.h"

#include <cerrno>
#include <new>

#include "objectapi/Exception.h"
#include "quarle/error.h"
#include "quarle/library_locks.h"

namespace Quarle
{
MutexLock::MutexLock() : _generation(ForkGeneration())
{
  if (sem_init(&_semaphore, 0, 1) != 0)
    throwExceptionExplicit(OptionError, "mutex initialization failed");
}

MutexLock::~MutexLock()
{
  // A throwing destructor would end the program; warn instead.
  if (sem_destroy(&_semaphore) != 0)
    QuarleWarning(OptionWarning, "mutex destruction failed", nullptr);
}

void MutexLock::renewAfterFork()
{
  RenewAfterFork(&_generation,
                 [this](std::thread::id survivor)
                 {
                   // No thread is inside unlock() as the process forks but
                   // the one that forks, which is not: the release lock is
                   // free or held by a thread that is gone.
                   new (&_release) std::mutex;
                   if (survivor != std::thread::id() &&
                       _holder.load(std::memory_order_relaxed) == survivor)
                     return;
                   (void)sem_init(&_semaphore, 0, 1);
                   _holder.store(std::thread::id(), std::memory_order_relaxed);
                 });
}

void MutexLock::lock()
{
  renewAfterFork();
  int status;
  do
    status = sem_wait(&_semaphore);
  while (status != 0 && errno == EINTR);
  if (status != 0)
    throwExceptionExplicit(OptionError, "mutex lock failed");
  _holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void MutexLock::unlock()
{
  renewAfterFork();
  bool released = false;
  {
    std::lock_guard<std::mutex> guard(_release);
    int count = 0;
    // The count is 1 when nobody holds the lock: releasing again would let
    // two holders in, so it fails as a semaphore of maximum 1 does.
    if (sem_getvalue(&_semaphore, &count) == 0 && count < 1)
    {
      _holder.store(std::thread::id(), std::memory_order_relaxed);
      released = sem_post(&_semaphore) == 0;
    }
  }
  if (!released)
    throwExceptionExplicit(OptionError, "mutex unlock failed");
}

Lock::Lock(MutexLock *mutexLock) : _mutexLock(mutexLock)
{
  _mutexLock->lock();
}

Lock::~Lock()
{
  // Unlock fails only when the lock is no longer held, which a scope that
  // locked it cannot cause; never let it escape a destructor.
  try
  {
    _mutexLock->unlock();
  }
  catch (const Exception &)
  {
    QuarleWarning(OptionWarning, "mutex unlock failed", nullptr);
  }
}
} // namespace Quarle
