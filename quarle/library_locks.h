// The library's own locks as a fork meets them: the short ones taken before
// it and given back after it, the ones held through work tried once, and
// every other lock made anew in the child when the child first takes it.
#ifndef QUARLE_LIBRARY_LOCKS_H
#define QUARLE_LIBRARY_LOCKS_H

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

// Registers a lock of the library's own that guards its bookkeeping for
// moments and lives as long as the process (a namespace-scope one), so that
// a fork takes it with the others; answers true, for a registration at
// namespace scope.
bool RegisterLibraryLock(std::mutex *lock);
bool RegisterLibraryLock(std::recursive_mutex *lock);

// Registers a lock held through long work (a whole render), which a fork
// never waits for: it tries it once. In the child the lock is made anew;
// when another thread held it as the process forked, *busy_in_child is set
// there (and stays set in the child's own children), since what the lock
// guards may be half-changed. Answers true, for a registration at namespace
// scope.
bool RegisterWorkLock(std::recursive_mutex *lock, std::atomic<bool> *busy_in_child);

// Guards the lists of the locks a fork takes, and the lazy creation of lock
// records; a fork holds it while it takes them.
std::mutex &LockRecordListLock();

// How a fork takes the locks of one such list (under LockRecordListLock):
// try_hold takes every lock it can without waiting, adds how many it tried
// to *tried and answers whether it took them all; release gives back what it took, in the parent or
// in the child, which makes anew a lock the fork went on without. Given once for each list, by the
// module that keeps it.
bool AddLockListForFork(bool (*try_hold)(unsigned long *tried), void (*release)(bool child));

// How long a fork waits for the short locks before it goes on without those
// another thread still holds (and the child makes them anew).
constexpr std::chrono::seconds kForkLockWait{10};

namespace detail
{
// How many forks made the process from the first one, bumped in each child.
inline std::atomic<unsigned long> fork_generation{0};
} // namespace detail

// The generation of the calling process: 0 in the first one, one more in
// each forked child than in its parent.
inline unsigned long ForkGeneration()
{
  return detail::fork_generation.load(std::memory_order_acquire);
}

// The thread of this process that may still hold a lock last taken in a
// process of generation stamp: the thread whose fork made this process (the
// child's first thread, which goes on holding what it held), when it was
// already the forking thread's line back to that generation; none otherwise,
// as a thread made later may have the number of a thread that is gone.
std::thread::id SurvivingHolder(unsigned long stamp);

// Serialises the making anew of locks after a fork (RenewAfterFork).
std::mutex &ForkRenewalLock();

// For a lock made in a process of another generation (stamp): makes it
// usable in this one, once, under a lock of its own. renew(survivor) makes
// the lock anew, unless survivor (SurvivingHolder, never none) held it: it
// lives on in the child and gives it back; then the stamp takes this
// generation. Costs two loads when the lock is of this generation.
template <typename Renew> void RenewAfterFork(std::atomic<unsigned long> *stamp, Renew &&renew)
{
  const unsigned long generation = ForkGeneration();
  if (stamp->load(std::memory_order_acquire) == generation)
    return;
  std::lock_guard<std::mutex> guard(ForkRenewalLock());
  if (stamp->load(std::memory_order_relaxed) == generation)
    return;
  renew(SurvivingHolder(stamp->load(std::memory_order_relaxed)));
  stamp->store(generation, std::memory_order_release);
}

// How many locks the last fork of this process took before it, for tests: it
// grows with the library's own short locks, never with its pictures.
unsigned long LocksTakenByLastFork();

// What a fork does, installed once with the first registration: before it,
// the calling thread takes every short lock of the library's own (also those
// it holds already), waiting for no lock while it holds another, then tries
// each work lock once; after it, the parent gives them back, and the child
// gives them back or makes them anew, so that it can read, write and end.
void HoldLibraryLocks();
void ReleaseLibraryLocksInParent();
void ReleaseLibraryLocksInChild();

#endif
