// Resource limits (open temporary files, memory, maps, disk, delegate run time)
// and temporary files.
#ifndef QUARLE_RESOURCE_H
#define QUARLE_RESOURCE_H

#include <cstdio>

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
// The usage: the count for files, whole megabytes otherwise; 0 for other types.
SignedSize GetQuarleResource(ResourceType type);
// Adds size to the usage whatever the limit, for memory the library holds in
// any case (its own records); ReleaseQuarleResource gives it back. True when
// the usage is still within the limit.
bool ChargeQuarleResource(ResourceType type, SignedSize size);
// What can still be acquired below the limit (a count for files, bytes
// otherwise), or -1 when the type has no limit.
SignedSize GetQuarleResourceAvailable(ResourceType type);
// Called after the memory limit is set and after memory is granted. The pixel
// memory pool installs one that drops pooled blocks until the pool fits in what
// the limit still leaves, from the moment it is part of the program; the
// resource table sits below the pool and calls nothing of it. Answers the
// previous one.
using MemoryRoomHook = void (*)();
MemoryRoomHook SetMemoryRoomHook(MemoryRoomHook hook);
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
// True once the time limit of this thread's outermost scope has passed; false
// outside every scope. Cheap enough to ask once a row or once a primitive.
bool TimeLimitReached();
// Records ResourceLimitError "TimeLimitExceeded" (with description) and
// answers true once the limit has passed; answers false otherwise.
bool CheckTimeLimit(ExceptionInfo *exception, const char *description);
// Writes the limits to file (standard output when null); returns true.
bool ListQuarleResourceInfo(std::FILE *file, ExceptionInfo *exception);
// Fills path (MaxTextSize bytes) with the template of a temporary file name.
void GetTemporaryFileTemplate(char *path);
// An open descriptor of a new temporary file (its path written into path), or
// -1 when none can be created or the file limit is reached. The file stays
// recorded until it is relinquished or the library ends.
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

#endif
