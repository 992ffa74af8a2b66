// The library's own locks as a fork meets them: taken before it, given back
// after it in the parent, and given back or made anew in the child.
#ifndef QUARLE_LIBRARY_LOCKS_H
#define QUARLE_LIBRARY_LOCKS_H

#include <mutex>

// Registers a lock of the library's own that lives as long as the process (a
// namespace-scope one), so that a fork takes it with the others; answers
// true, for a registration at namespace scope.
bool RegisterLibraryLock(std::mutex *lock);
bool RegisterLibraryLock(std::recursive_mutex *lock);

// Guards the lists of the locks the library makes and frees (its lock
// records, the object API's locks); a fork holds it while it takes them.
std::mutex &LockRecordListLock();

// How a fork takes the locks of one such list (under LockRecordListLock):
// try_hold takes every lock it can without waiting and answers whether it
// took them all; release gives back what it took, in the parent or in the
// child, which makes anew a lock the fork went on without. Given once for
// each list, by the module that keeps it.
bool AddLockListForFork(bool (*try_hold)(), void (*release)(bool child));

// What a fork does, installed once with the first registration: before it,
// the calling thread takes every lock of the library's own (also those it
// holds already), waiting for no lock while it holds another, so that no
// other thread is inside the library's locked work when the process is
// copied; after it, the parent gives them back, and the child gives them back
// or makes them anew, so that it can read, write and end. A lock that another
// thread still holds after about ten seconds (a whole decode under a coder's
// lock) is left to it in the parent and made anew in the child.
void HoldLibraryLocks();
void ReleaseLibraryLocksInParent();
void ReleaseLibraryLocksInChild();

#endif
