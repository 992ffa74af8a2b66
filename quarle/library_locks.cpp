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
// A namespace-scope lock of the library's own (plain or recursive), and
// whether a fork holds it: a short one, or, with busy_in_child, one held
// through work, which a fork tries once.
struct LibraryLock
{
  std::mutex *plain;
  std::recursive_mutex *recursive;
  std::atomic<bool> *busy_in_child;
  bool held_for_fork;

  bool work() const { return busy_in_child != nullptr; }
  bool try_lock() const { return plain != nullptr ? plain->try_lock() : recursive->try_lock(); }
};

// The library registers about a dozen such locks, each once at start-up
// (under LockRecordListLock).
constexpr int kLibraryLocks = 64;
LibraryLock library_locks[kLibraryLocks];
int library_lock_count = 0;

// The lists of locks the library keeps for a fork: its short-held lock
// records.
struct LockList
{
  bool (*try_hold)(unsigned long *tried);
  void (*release)(bool child);
};
constexpr int kLockLists = 4;
LockList lock_lists[kLockLists];
int lock_list_count = 0;

// The thread whose fork made this process (set in the child, where it is
// the one thread), and what the last fork took (set by the fork handlers,
// which run one at a time).
std::thread::id forking_thread;
unsigned long locks_taken = 0;

// Whether the calling thread is the forking thread of this process or of one
// of its forebears, so far back as the generation lineage_since: a lock last
// taken before that was held by a thread gone from this process, whatever
// number it had.
thread_local bool forking_line = false;
unsigned long lineage_since = 0;

// Serialises the making anew of locks after a fork. A fork never takes it:
// a thread holds it for a few stores and waits for nothing under it, and
// the child makes it anew (a renewal cut short by the fork is done again
// there, since its stamp was not stored).
std::mutex renewal_lock;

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

// Gives back every short lock taken for a fork. In the child a lock another
// thread held is made anew, and so is every recursive mutex, whose owner is
// the parent's thread number; a plain mutex the fork took is merely unlocked.
void ReleaseShortLocks(bool child)
{
  for (int i = 0; i < lock_list_count; i++)
    lock_lists[i].release(child);
  for (int i = 0; i < library_lock_count; i++)
  {
    LibraryLock &lock = library_locks[i];
    if (lock.work())
      continue;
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

// Gives back the work locks a fork took. In the child each is made anew
// (the owner of a recursive mutex is a thread number of the parent), and one
// another thread held marks what it guards as unusable there.
void ReleaseWorkLocks(bool child)
{
  for (int i = 0; i < library_lock_count; i++)
  {
    LibraryLock &lock = library_locks[i];
    if (!lock.work())
      continue;
    if (child)
    {
      if (lock.recursive != nullptr)
        new (lock.recursive) std::recursive_mutex;
      else
        new (lock.plain) std::mutex;
      if (!lock.held_for_fork)
        lock.busy_in_child->store(true, std::memory_order_relaxed);
    }
    else if (lock.held_for_fork)
    {
      if (lock.recursive != nullptr)
        lock.recursive->unlock();
      else
        lock.plain->unlock();
    }
    lock.held_for_fork = false;
  }
}

// Takes every short lock it can without waiting (under LockRecordListLock);
// true when it took them all. With keep, what it took stays taken either way.
bool TryHoldShortLocks(bool keep)
{
  bool all = true;
  for (int i = 0; i < library_lock_count; i++)
  {
    LibraryLock &lock = library_locks[i];
    if (lock.work())
      continue;
    lock.held_for_fork = lock.try_lock();
    all = lock.held_for_fork && all;
    locks_taken++;
  }
  for (int i = 0; i < lock_list_count; i++)
    all = lock_lists[i].try_hold(&locks_taken) && all;
  if (!all && !keep)
    ReleaseShortLocks(false);
  return all;
}

// Tries each work lock once, with the short locks held: a thread inside one
// may be waiting for a short lock, so waiting for it could never end.
void TryHoldWorkLocks()
{
  for (int i = 0; i < library_lock_count; i++)
  {
    LibraryLock &lock = library_locks[i];
    if (!lock.work())
      continue;
    lock.held_for_fork = lock.try_lock();
    locks_taken++;
  }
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
  return Register(LibraryLock{lock, nullptr, nullptr, false});
}

bool RegisterLibraryLock(std::recursive_mutex *lock)
{
  return Register(LibraryLock{nullptr, lock, nullptr, false});
}

bool RegisterWorkLock(std::recursive_mutex *lock, std::atomic<bool> *busy_in_child)
{
  return Register(LibraryLock{nullptr, lock, busy_in_child, false});
}

bool AddLockListForFork(bool (*try_hold)(unsigned long *tried), void (*release)(bool child))
{
  InstallForkHandlers();
  std::lock_guard<std::mutex> guard(LockRecordListLock());
  if (lock_list_count == kLockLists)
    std::abort(); // the table is sized for the library's own lists
  lock_lists[lock_list_count++] = LockList{try_hold, release};
  return true;
}

std::thread::id SurvivingHolder(unsigned long stamp)
{
  return stamp >= lineage_since ? forking_thread : std::thread::id();
}

std::mutex &ForkRenewalLock()
{
  return renewal_lock;
}

unsigned long LocksTakenByLastFork()
{
  return locks_taken;
}

void HoldLibraryLocks()
{
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kForkLockWait;
  for (unsigned long attempt = 0;; attempt++)
  {
    // Never waits for a lock while holding another: a thread that holds one
    // and waits for the next goes on once everything is given back. The
    // locks are short-held, so a few yields usually find them all free.
    LockRecordListLock().lock();
    locks_taken = 1;
    const bool last = attempt > 64 && Clock::now() >= deadline;
    if (TryHoldShortLocks(last) || last)
      break;
    LockRecordListLock().unlock();
    if (attempt < 64)
      sched_yield();
    else
    {
      // A tenth of a millisecond: short against the locks' hold times,
      // long enough that the waiting costs no core.
      const timespec pause = {0, 100000};
      nanosleep(&pause, nullptr);
    }
  }
  TryHoldWorkLocks();
}

void ReleaseLibraryLocksInParent()
{
  ReleaseWorkLocks(false);
  ReleaseShortLocks(false);
  LockRecordListLock().unlock();
}

void ReleaseLibraryLocksInChild()
{
  // Every lock made before this fork is of an older generation now: the
  // first to take one makes it anew unless this thread holds it.
  const unsigned long parent = detail::fork_generation.fetch_add(1, std::memory_order_release);
  if (!forking_line)
  {
    forking_line = true;
    lineage_since = parent;
  }
  // Set here, not before the fork: the parent's own older locks are still
  // made anew with the thread that made the parent.
  forking_thread = std::this_thread::get_id();
  new (&renewal_lock) std::mutex;
  ReleaseWorkLocks(true);
  ReleaseShortLocks(true);
  LockRecordListLock().unlock();
}
