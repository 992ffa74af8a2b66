// The object API's lock: a semaphore of count 1 that any thread may release.
#include "objectapi/Mutex.h"

#include <cerrno>
#include <new>

#include "objectapi/Exception.h"
#include "quarle/error.h"
#include "quarle/library_locks.h"

namespace Quarle
{
// Every live lock, so that a fork takes them with the library's own: a child
// of a program whose threads use images can use them too.
struct MutexLockList
{
  // The first live lock (under LockRecordListLock).
  static MutexLock *first;

  static void Add(MutexLock *lock)
  {
    std::lock_guard<std::mutex> guard(LockRecordListLock());
    lock->_next = first;
    if (first != nullptr)
      first->_previous = lock;
    first = lock;
  }

  static void Remove(MutexLock *lock)
  {
    std::lock_guard<std::mutex> guard(LockRecordListLock());
    if (lock->_previous != nullptr)
      lock->_previous->_next = lock->_next;
    else
      first = lock->_next;
    if (lock->_next != nullptr)
      lock->_next->_previous = lock->_previous;
  }

  // Takes every lock that is free; true when it took them all.
  static bool TryHold()
  {
    bool all = true;
    for (MutexLock *lock = first; lock != nullptr; lock = lock->_next)
    {
      lock->_heldForFork = lock->_release.try_lock();
      if (lock->_heldForFork && sem_trywait(&lock->_semaphore) != 0)
      {
        lock->_release.unlock();
        lock->_heldForFork = false;
      }
      all = lock->_heldForFork && all;
    }
    return all;
  }

  // Gives back what a fork took; in the child a lock held by another thread
  // is made anew, free.
  static void Release(bool child)
  {
    for (MutexLock *lock = first; lock != nullptr; lock = lock->_next)
    {
      if (lock->_heldForFork)
      {
        (void)sem_post(&lock->_semaphore);
        lock->_release.unlock();
      }
      else if (child)
      {
        new (&lock->_release) std::mutex;
        (void)sem_init(&lock->_semaphore, 0, 1);
      }
      lock->_heldForFork = false;
    }
  }
};

MutexLock *MutexLockList::first = nullptr;

namespace
{
[[maybe_unused]] const bool locks_given_to_forks =
    AddLockListForFork(MutexLockList::TryHold, MutexLockList::Release);
} // namespace

MutexLock::MutexLock()
{
  if (sem_init(&_semaphore, 0, 1) != 0)
    throwExceptionExplicit(OptionError, "mutex initialization failed");
  MutexLockList::Add(this);
}

MutexLock::~MutexLock()
{
  MutexLockList::Remove(this);
  // A throwing destructor would end the program; warn instead.
  if (sem_destroy(&_semaphore) != 0)
    QuarleWarning(OptionWarning, "mutex destruction failed", nullptr);
}

void MutexLock::lock()
{
  int status;
  do
    status = sem_wait(&_semaphore);
  while (status != 0 && errno == EINTR);
  if (status != 0)
    throwExceptionExplicit(OptionError, "mutex lock failed");
}

void MutexLock::unlock()
{
  bool released = false;
  {
    std::lock_guard<std::mutex> guard(_release);
    int count = 0;
    // The count is 1 when nobody holds the lock: releasing again would let
    // two holders in, so it fails as a semaphore of maximum 1 does.
    if (sem_getvalue(&_semaphore, &count) == 0 && count < 1)
      released = sem_post(&_semaphore) == 0;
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
