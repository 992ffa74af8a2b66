// The registry of the library's own locks, and the fork handlers that take
// and give them back.
#include "quarle/library_locks.h"

#include <cstdlib>
#include <ctime>
#include <new>
#include <pthread.h>
#include <sched.h>

namespace
{
// A namespace-scope lock of the library's own, and whether a fork holds it.
struct LibraryLock
{
  std::mutex *plain;
  std::recursive_mutex *recursive;
  bool held_for_fork;
};

// The library registers about a dozen such locks, each once at start-up
// (under LockRecordListLock).
constexpr int kLibraryLocks = 64;
LibraryLock library_locks[kLibraryLocks];
int library_lock_count = 0;

// The lists of locks the library makes and frees: its lock records and the
// object API's locks.
struct LockList
{
  bool (*try_hold)();
  void (*release)(bool child);
};
constexpr int kLockLists = 4;
LockList lock_lists[kLockLists];
int lock_list_count = 0;

// How long a fork waits for the library's locks, in pauses of kForkPause
// after the first few yields: about ten seconds. A lock held longer is held
// through long work, which the child cannot finish either.
constexpr unsigned long kForkPauses = 100000;
constexpr long kForkPause = 100000; // nanoseconds

// Never called under LockRecordListLock: a fork holds the C library's list of
// handlers while it runs them.
void InstallForkHandlers()
{
  static const int installed =
      pthread_atfork(HoldLibraryLocks, ReleaseLibraryLocksInParent, ReleaseLibraryLocksInChild);
  (void)installed;
}

bool Register(const LibraryLock &lock)
{
  InstallForkHandlers();
  std::lock_guard<std::mutex> guard(LockRecordListLock());
  if (library_lock_count == kLibraryLocks)
    std::abort(); // the table is sized for the library's own locks
  library_locks[library_lock_count++] = lock;
  return true;
}

// Gives back every lock taken for a fork. In the child a lock another thread
// held is made anew, and so is every recursive mutex, whose owner is the
// parent's thread number; a plain mutex is merely unlocked.
void ReleaseForFork(bool child)
{
  for (int i = 0; i < lock_list_count; i++)
    lock_lists[i].release(child);
  for (int i = 0; i < library_lock_count; i++)
  {
    LibraryLock &lock = library_locks[i];
    if (lock.plain != nullptr)
    {
      if (lock.held_for_fork)
        lock.plain->unlock();
      else if (child)
        new (lock.plain) std::mutex;
    }
    else if (child)
      new (lock.recursive) std::recursive_mutex;
    else if (lock.held_for_fork)
      lock.recursive->unlock();
    lock.held_for_fork = false;
  }
}

// Takes every lock it can without waiting (under LockRecordListLock); true
// when it took them all. With keep, what it took stays taken either way.
bool TryHoldAll(bool keep)
{
  bool all = true;
  for (int i = 0; i < library_lock_count; i++)
  {
    LibraryLock &lock = library_locks[i];
    lock.held_for_fork =
        lock.plain != nullptr ? lock.plain->try_lock() : lock.recursive->try_lock();
    all = lock.held_for_fork && all;
  }
  for (int i = 0; i < lock_list_count; i++)
    all = lock_lists[i].try_hold() && all;
  if (!all && !keep)
    ReleaseForFork(false);
  return all;
}
} // namespace

std::mutex &LockRecordListLock()
{
  // A function-local static, so that it exists before any other static
  // initialiser needs it.
  static std::mutex lock;
  return lock;
}

bool RegisterLibraryLock(std::mutex *lock)
{
  return Register(LibraryLock{lock, nullptr, false});
}

bool RegisterLibraryLock(std::recursive_mutex *lock)
{
  return Register(LibraryLock{nullptr, lock, false});
}

bool AddLockListForFork(bool (*try_hold)(), void (*release)(bool child))
{
  InstallForkHandlers();
  std::lock_guard<std::mutex> guard(LockRecordListLock());
  if (lock_list_count == kLockLists)
    std::abort(); // the table is sized for the library's own lists
  lock_lists[lock_list_count++] = LockList{try_hold, release};
  return true;
}

void HoldLibraryLocks()
{
  for (unsigned long attempt = 0;; attempt++)
  {
    // Never waits for a lock while holding another: a thread that holds one
    // and waits for the next goes on once everything is given back.
    LockRecordListLock().lock();
    const bool last = attempt == 64 + kForkPauses;
    if (TryHoldAll(last) || last)
      return;
    LockRecordListLock().unlock();
    if (attempt < 64)
      sched_yield();
    else
    {
      const timespec pause = {0, kForkPause};
      nanosleep(&pause, nullptr);
    }
  }
}

void ReleaseLibraryLocksInParent()
{
  ReleaseForFork(false);
  LockRecordListLock().unlock();
}

void ReleaseLibraryLocksInChild()
{
  ReleaseForFork(true);
  LockRecordListLock().unlock();
}
