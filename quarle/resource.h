// Resource limits (open temporary files, memory, maps, disk, delegate run time)
// and temporary files.
#ifndef QUARLE_RESOURCE_H
#define QUARLE_RESOURCE_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "quarle/error.h"
#include "quarle/base_types.h"

enum ResourceType
{
  UndefinedResource = 0,
  FileResource = 1,
  MemoryResource = 2,
  MapResource = 3,
  DiskResource = 4,
  // Seconds a delegate (Ghostscript, ffmpeg, any delegate command) may run
  // for one read or write, and that one read or drawing may work in process
  // (see TimeLimitScope); a limit only, with no usage.
  TimeResource = 5
};

// A limit of this value means no limit.
constexpr unsigned long ResourceInfinity = 0xFFFFFFFFUL;

// Sets the default limits, then those of "QUARLE_DISK_LIMIT", "QUARLE_FILES_LIMIT",
// "QUARLE_MEMORY_LIMIT", "QUARLE_MAP_LIMIT" and "QUARLE_TIME_LIMIT" (-1 means
// no limit).
void InitializeQuarleResources();
// limit: a count for files, seconds for time, megabytes otherwise;
// ResourceInfinity (or more) means no limit.
void SetQuarleResourceLimit(ResourceType type, unsigned long limit);
// The limit in force (a count for files, seconds for time, megabytes
// otherwise); 0 for other types.
unsigned long GetQuarleResourceLimit(ResourceType type);
// True when the request (a count for files, bytes otherwise) fits its limit;
// only granted requests stay counted.
bool AcquireQuarleResource(ResourceType type, SignedSize size);
void ReleaseQuarleResource(ResourceType type, SignedSize size);
// The usage: the count for files, whole megabytes otherwise (for memory, the
// pixel caches alone: see WorkingMemoryCharge); 0 for other types.
SignedSize GetQuarleResource(ResourceType type);
// Adds size to the usage whatever the limit, for memory the library holds in
// any case (its own records); ReleaseQuarleResource gives it back. True when
// the usage is still within the limit.
bool ChargeQuarleResource(ResourceType type, SignedSize size);
// What can still be acquired below the limit (a count for files, bytes
// otherwise), or -1 when the type has no limit.
SignedSize GetQuarleResourceAvailable(ResourceType type);

// Working memory: everything the library must hold in memory beside pixel
// caches (frame records, profiles, attributes, resize plans, path points,
// coders' and codec libraries' working buffers). It is counted apart from
// MemoryResource, which counts pixel caches alone, and bounded by the larger
// of the memory limit and WorkingMemoryFloor: a small memory limit sends
// caches to disk without refusing ordinary files, while a file that asks for
// millions of frames, profiles or points still fails. No memory limit means
// no bound here either. The floor is the memory limit the README suggests for
// untrusted input: an ordinary file's working memory (hundreds of frame
// records, a camera's profiles, the coefficient buffers of a progressive JPEG
// of 50 megapixels, about 150 MB) stays well below it, and one hostile file
// still holds no more than that beside its caches.
constexpr SignedSize WorkingMemoryFloor = SignedSize(256) << 20;
// The raw counter under WorkingMemoryCharge, for this module and its tests:
// library code holds working memory through a WorkingMemoryCharge. Acquire
// answers true when size more bytes fit the working bound (only granted
// requests stay counted); Charge adds size whatever the bound and answers true
// when the usage is still within it; Release gives either back.
bool AcquireWorkingMemory(SignedSize size);
void ReleaseWorkingMemory(SignedSize size);
bool ChargeWorkingMemory(SignedSize size);
// The working memory in use, in bytes.
SignedSize GetWorkingMemory();
// What can still be acquired below the working bound, in bytes, or -1 when
// there is no memory limit.
SignedSize GetWorkingMemoryAvailable();
// The one owner of working memory: what it holds is given back by Release or
// when the owner ends. Acquire is the charge every site uses, before the
// allocation; Force is only for memory the library holds in any case (a
// record already allocated, copies already made), where refusing would free
// nothing: each call site says why. A record that is not a C++ object (the
// image record) keeps its count in a field: Detach hands the bytes to it, and
// Adopt takes them back into an owner that gives them back.
class WorkingMemoryCharge
{
public:
  WorkingMemoryCharge() = default;
  WorkingMemoryCharge(WorkingMemoryCharge &&other) noexcept : bytes_(other.Detach()) {}
  WorkingMemoryCharge &operator=(WorkingMemoryCharge &&other) noexcept
  {
    if (this != &other)
    {
      Release();
      bytes_ = other.Detach();
    }
    return *this;
  }
  ~WorkingMemoryCharge() { Release(); }
  // An owner of bytes counted before and handed over by Detach.
  static WorkingMemoryCharge Adopt(std::uint64_t bytes)
  {
    WorkingMemoryCharge charge;
    charge.bytes_ = bytes;
    return charge;
  }
  // True when bytes more fit; they stay counted (with what the charge already
  // holds) until Release or the end of scope. Nothing more is held when false.
  bool Acquire(std::uint64_t bytes);
  // Counts bytes more whatever the bound; true when the usage is still within
  // it. The bytes are held either way.
  bool Force(std::uint64_t bytes);
  void Release();
  // Gives back bytes of what the charge holds (at most all of it).
  void Release(std::uint64_t bytes);
  // Stops owning what the charge holds, which stays counted, and answers it.
  std::uint64_t Detach()
  {
    const std::uint64_t bytes = bytes_;
    bytes_ = 0;
    return bytes;
  }
  std::uint64_t bytes() const { return bytes_; }

private:
  std::uint64_t bytes_ = 0;
};
// Working memory whose size a file decides (the points of a drawing's
// primitives), charged before it is allocated and given back when it is
// freed: an allocator for the containers that hold it. A block the working
// bound refuses throws std::bad_alloc, as one the system refuses does; the
// containers' callers report both as ResourceLimitError
// "MemoryAllocationFailed".
template <typename T> struct ChargedAllocator
{
  using value_type = T;

  ChargedAllocator() = default;
  template <typename U> ChargedAllocator(const ChargedAllocator<U> &) noexcept {}

  T *allocate(std::size_t count)
  {
    std::size_t bytes = 0;
    WorkingMemoryCharge charge;
    if (__builtin_mul_overflow(count, sizeof(T), &bytes) || !charge.Acquire(bytes))
      throw std::bad_alloc();
    T *block = std::allocator<T>().allocate(count);
    // The container holds the bytes with the block, until deallocate.
    (void)charge.Detach();
    return block;
  }
  void deallocate(T *block, std::size_t count) noexcept
  {
    std::allocator<T>().deallocate(block, count);
    WorkingMemoryCharge::Adopt(count * sizeof(T)).Release();
  }
  template <typename U> bool operator==(const ChargedAllocator<U> &) const noexcept { return true; }
};
// Called after the memory limit is set and after memory is granted. Start-up
// installs the pixel memory pool's (TrimPixelMemoryPool), which drops pooled
// blocks until the pool fits in what the limit still leaves; the resource
// table sits below the pool and calls nothing of it. Answers the previous one.
using MemoryRoomHook = void (*)();
MemoryRoomHook SetMemoryRoomHook(MemoryRoomHook hook);
// The random reservoir's seed event (start-up installs it with
// SetRandomSeedEvent): the name of a fresh temporary file, drawn on the
// reservoir distilled so far. The file is removed again.
void DistillTemporaryFileName();
// In-process work is held to the time limit as delegates are: the outermost
// scope on a thread (a read, a drawing) starts the clock, and nested scopes
// leave it running, so a read that draws, or a drawing that reads a reference,
// has one budget in all. Without a time limit a scope starts nothing.
class TimeLimitScope
{
public:
  TimeLimitScope();
  ~TimeLimitScope();
  TimeLimitScope(const TimeLimitScope &) = delete;
  TimeLimitScope &operator=(const TimeLimitScope &) = delete;

private:
  bool outermost_;
};
// The clock the time limit runs on (monotonic), in nanoseconds.
std::int64_t TimeLimitClock();
// The moment, on TimeLimitClock, at which this thread's time limit runs out:
// inside a scope the outermost scope's, so that work started within a read
// (a delegate it runs) gets only what is left of the read's limit; outside
// every scope a limit that starts now. 0 when there is no time limit.
std::int64_t TimeLimitDeadline();
// True once the time limit of this thread's outermost scope has passed; false
// outside every scope. Cheap enough to ask once a row or once a primitive.
bool TimeLimitReached();
// Records ResourceLimitError "TimeLimitExceeded" (with description) and
// answers true once the limit has passed; answers false otherwise.
bool CheckTimeLimit(ExceptionInfo *exception, const char *description);
// Writes the limits to file (standard output when null); returns true.
bool ListQuarleResourceInfo(std::FILE *file, ExceptionInfo *exception);
// The temporary folder as the environment names it: the first set of
// "TMPDIR", "TMP" and "TEMP", else "/tmp".
const char *GetTemporaryFolder();
// Fills path (MaxTextSize bytes) with the template of a temporary file name:
// in the temporary folder, or in the working folder when that names no
// folder. False, with path empty and errno ENAMETOOLONG, when the folder's
// name leaves no room for a file's name under it.
bool GetTemporaryFileTemplate(char *path);
// An open descriptor of a new temporary file (its path written into path), or
// -1 with errno when none can be created or the file limit is reached. The
// file stays recorded until it is relinquished or the library ends.
int AcquireTemporaryFileDescriptor(char *path);
// Creates a new unique temporary file, writes its name into path and closes
// it; false when none could be created. The file stays recorded as above.
bool CreateTemporaryFileName(char *path);
// Deletes the file and forgets it, only when the library created and recorded it.
void RelinquishTemporaryFile(const char *path);
// Counts size more bytes of the recorded temporary file path against the disk
// limit, until the file is relinquished; false when the limit refuses them or
// the file is not recorded.
bool ChargeTemporaryFile(const char *path, SignedSize size);
// Deletes every recorded temporary file and frees the locks.
void DestroyQuarleResources();
// Unlinks every recorded temporary file; only async-signal-safe calls, for the
// termination-signal handler. The records stay.
void RemoveTemporaryFilesOnSignal();
// Makes the termination-signal handler unlink path (a file not in the
// temporary-file records, such as a new file written beside its final name)
// until ForgetFileOnSignal(path).
void RemoveFileOnSignal(const char *path);
void ForgetFileOnSignal(const char *path);
// The handler's record of path (RemoveFileOnSignal), or -1 when it keeps
// none; for ForgetFileRecordOnSignal.
int FileRecordOnSignal(const char *path);
// Drops the record FileRecordOnSignal gave (once; -1 is ignored) without a
// lock: for a thread that holds the termination signals (TerminationHold)
// and so may take no lock the handler's thread holds.
void ForgetFileRecordOnSignal(int record);
// Holds the termination signals off a stretch of work that must end whole
// (a copy into a file, which a signal part way would leave holding neither
// picture): while the object lives, SIGHUP, SIGINT, SIGQUIT and SIGTERM wait
// in this thread, and the library's handler, run by another thread, waits for
// the object to go (WaitForTerminationHolds) before it removes files and ends
// the process. begun() is false when the handler had already begun: the
// process is ending, and the work should not start.
class TerminationHold
{
public:
  TerminationHold();
  ~TerminationHold();
  TerminationHold(const TerminationHold &) = delete;
  TerminationHold &operator=(const TerminationHold &) = delete;
  bool begun() const { return begun_; }

private:
  sigset_t saved_mask_;
  int slot_ = -1;
  bool begun_ = true;
};
// For the termination-signal handler: marks the process as ending and waits
// until no other thread holds a TerminationHold. Only async-signal-safe calls.
void WaitForTerminationHolds();

#endif
