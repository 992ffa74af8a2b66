// Resource limits (open temporary files, heap, maps, disk, delegate run time)
// and the temporary files the library creates, records and deletes.
#include "quarle/resource.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>

#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/random.h"
#include "quarle/semaphore.h"
#include "quarle/utility.h"

namespace
{
constexpr int kResourceCount = 6;
// A delegate may run this many seconds by default: long enough for large
// legitimate documents and videos on a busy machine, and a hostile document
// that loops for ever still ends with an error. Untrusted input sets a tighter
// bound (the README gives six seconds).
constexpr unsigned long kDefaultTimeLimit = 60;
constexpr SignedSize kMegabyte = SignedSize(1) << 20;
constexpr SignedSize kGigabyte = SignedSize(1) << 30;

// Usages (a count for files, bytes otherwise) and limits (a count for files,
// seconds for time, megabytes otherwise), indexed by ResourceType.
struct ResourceTable
{
  SignedSize usage[kResourceCount];
  std::uint32_t limit[kResourceCount];
};
ResourceTable table = {{0, 0, 0, 0, 0, 0},
                       {0, 1024, 1024, 4096, ResourceInfinity, kDefaultTimeLimit}};
SemaphoreInfo *table_semaphore = nullptr;
[[maybe_unused]] const bool table_semaphore_registered = RegisterLibraryRecord(&table_semaphore);
std::atomic<MemoryRoomHook> memory_room_hook{nullptr};

// Tells the pixel memory pool that the room under the memory limit changed.
void MemoryRoomChanged()
{
  if (MemoryRoomHook hook = memory_room_hook.load(); hook != nullptr)
    hook();
}

// The recorded temporary files, newest first.
struct TemporaryFileEntry
{
  char *path;
  SignedSize disk_charge; // DiskResource bytes held until the file goes
  TemporaryFileEntry *next;
  TemporaryFileEntry *previous;
};
TemporaryFileEntry *temporary_files = nullptr;
SemaphoreInfo *list_semaphore = nullptr;
[[maybe_unused]] const bool list_semaphore_registered = RegisterLibraryRecord(&list_semaphore);

// A copy of every recorded path that the termination-signal handler can walk
// without locks or allocation: a slot is 0 free, 1 being changed, 2 ready.
// Files past the slots are still deleted at a normal teardown.
constexpr std::size_t kSignalSlots = 1024;
struct SignalSlot
{
  std::atomic<int> state;
  char path[MaxTextSize];
};
SignalSlot signal_slots[kSignalSlots];
// Adding and removing never overlap, so a removal never compares a path that
// another thread is writing into a slot; the handler reads only ready slots
// and takes no lock. Every caller (the temporary-file list and the paths
// recorded by RemoveFileOnSignal) goes through these two, which take it.
std::mutex signal_slots_mutex;
[[maybe_unused]] const bool signal_slots_mutex_registered =
    RegisterLibraryLock(&signal_slots_mutex);

void AddSignalSlot(const char *path)
{
  std::lock_guard<std::mutex> lock(signal_slots_mutex);
  for (SignalSlot &slot : signal_slots)
  {
    int expected = 0;
    if (slot.state.compare_exchange_strong(expected, 1))
    {
      std::memcpy(slot.path, path, std::strlen(path) + 1);
      slot.state.store(2);
      return;
    }
  }
}

void RemoveSignalSlot(const char *path)
{
  std::lock_guard<std::mutex> lock(signal_slots_mutex);
  for (SignalSlot &slot : signal_slots)
  {
    int expected = 2;
    if (slot.state.load() == 2 && std::strcmp(slot.path, path) == 0 &&
        slot.state.compare_exchange_strong(expected, 1))
    {
      slot.state.store(0);
      return;
    }
  }
}

// The types whose usage is counted.
bool IsLimitedType(ResourceType type)
{
  return type >= FileResource && type <= DiskResource;
}

// The types that have a limit.
bool HasLimit(ResourceType type)
{
  return type >= FileResource && type <= TimeResource;
}

// Logs the usage line of one request; sign is '+' or '-'.
void LogResource(ResourceType type, char sign, SignedSize size)
{
  const SignedSize usage = table.usage[type];
  const unsigned long limit = table.limit[type];
  switch (type)
  {
  case FileResource:
    LogEvent(ResourceEvent, __FILE__, "unknown", __LINE__, "file %c%ld/%ld/%lu", sign,
             static_cast<long>(size), static_cast<long>(usage), limit);
    break;
  case MemoryResource:
    LogEvent(ResourceEvent, __FILE__, "unknown", __LINE__, "memory %c%ldmb/%ldmb/%lumb", sign,
             static_cast<long>(size / kMegabyte), static_cast<long>(usage / kMegabyte), limit);
    break;
  case MapResource:
    LogEvent(ResourceEvent, __FILE__, "unknown", __LINE__, "map %c%ldmb/%ldmb/%lumb", sign,
             static_cast<long>(size / kMegabyte), static_cast<long>(usage / kMegabyte), limit);
    break;
  case DiskResource:
    LogEvent(ResourceEvent, __FILE__, "unknown", __LINE__, "disk %c%ldmb/%ldgb/%lugb", sign,
             static_cast<long>(size / kMegabyte), static_cast<long>(usage / kGigabyte),
             limit / 1024);
    break;
  default:
    break;
  }
}

} // namespace

void InitializeQuarleResources()
{
  struct Setting
  {
    ResourceType type;
    const char *variable;
    unsigned long fallback;
  };
  // The disk limit keeps its value when its variable is not set.
  const Setting settings[] = {{DiskResource, "QUARLE_DISK_LIMIT", 0},
                              {FileResource, "QUARLE_FILES_LIMIT", 1024},
                              {MemoryResource, "QUARLE_MEMORY_LIMIT", 1024},
                              {MapResource, "QUARLE_MAP_LIMIT", 4096},
                              {TimeResource, "QUARLE_TIME_LIMIT", kDefaultTimeLimit}};
  for (const Setting &setting : settings)
  {
    if (setting.fallback != 0)
      SetQuarleResourceLimit(setting.type, setting.fallback);
    const char *value = std::getenv(setting.variable);
    if (value == nullptr)
      continue;
    // A value that is not a whole number would become a limit of 0, which
    // refuses everything: it is ignored, and the log says so.
    char *end = nullptr;
    errno = 0;
    const long long limit = std::strtoll(value, &end, 10);
    while (end != nullptr && end != value && std::isspace(static_cast<unsigned char>(*end)))
      end++;
    if (end == value || end == nullptr || *end != '\0' || errno == ERANGE)
    {
      LogEvent(ResourceEvent, __FILE__, "unknown", __LINE__,
               "ignoring %s: \"%.64s\" is not a number", setting.variable, value);
      continue;
    }
    // -1 (or any negative value) means no limit; larger values are capped at it.
    SetQuarleResourceLimit(setting.type,
                           limit < 0 ? ResourceInfinity : static_cast<unsigned long long>(limit));
  }
}

void SetQuarleResourceLimit(ResourceType type, unsigned long limit)
{
  if (!HasLimit(type))
    return;
  {
    SemaphoreLock lock(&table_semaphore);
    table.limit[type] = static_cast<std::uint32_t>(std::min(limit, ResourceInfinity));
  }
  if (type == MemoryResource)
    MemoryRoomChanged();
}

unsigned long GetQuarleResourceLimit(ResourceType type)
{
  if (!HasLimit(type))
    return 0;
  SemaphoreLock lock(&table_semaphore);
  return table.limit[type];
}

namespace
{
bool GrantQuarleResource(ResourceType type, SignedSize size)
{
  if (!IsLimitedType(type))
    return true;
  SemaphoreLock lock(&table_semaphore);
  SignedSize &usage = table.usage[type];
  SignedSize total;
  if (__builtin_add_overflow(usage, size, &total))
    return false;
  usage = total;
  const std::uint32_t limit = table.limit[type];
  if (limit == ResourceInfinity)
    return true;
  // Byte limits are megabytes: 4096 of them is 2^32, so this is 64-bit arithmetic.
  const SignedSize bound = type == FileResource ? SignedSize(limit) : SignedSize(limit) * kMegabyte;
  const bool fits = usage <= bound;
  LogResource(type, '+', size);
  if (!fits)
    usage -= size;
  return fits;
}
} // namespace

bool AcquireQuarleResource(ResourceType type, SignedSize size)
{
  const bool granted = GrantQuarleResource(type, size);
  // Pooled pixel memory gives way to memory in use.
  if (granted && type == MemoryResource)
    MemoryRoomChanged();
  return granted;
}

bool ChargeQuarleResource(ResourceType type, SignedSize size)
{
  if (!IsLimitedType(type))
    return true;
  if (AcquireQuarleResource(type, size))
    return true;
  SemaphoreLock lock(&table_semaphore);
  SignedSize &usage = table.usage[type];
  if (__builtin_add_overflow(usage, size, &usage))
    usage = INT64_MAX;
  return false;
}

void ReleaseQuarleResource(ResourceType type, SignedSize size)
{
  if (!IsLimitedType(type))
    return;
  SemaphoreLock lock(&table_semaphore);
  table.usage[type] -= size;
  LogResource(type, '-', size);
}

SignedSize GetQuarleResource(ResourceType type)
{
  if (!IsLimitedType(type))
    return 0;
  SemaphoreLock lock(&table_semaphore);
  const SignedSize usage = table.usage[type];
  return type == FileResource ? usage : usage / kMegabyte;
}

SignedSize GetQuarleResourceAvailable(ResourceType type)
{
  if (!IsLimitedType(type))
    return -1;
  SemaphoreLock lock(&table_semaphore);
  const std::uint32_t limit = table.limit[type];
  if (limit == ResourceInfinity)
    return -1;
  const SignedSize bound = type == FileResource ? SignedSize(limit) : SignedSize(limit) * kMegabyte;
  const SignedSize usage = table.usage[type];
  return usage < bound ? bound - usage : 0;
}

namespace
{
// Bytes of working memory in use, under the table's lock.
SignedSize working_usage = 0;

// The working bound in bytes, or -1 without a memory limit; under the lock.
SignedSize WorkingBound()
{
  const std::uint32_t limit = table.limit[MemoryResource];
  if (limit == ResourceInfinity)
    return -1;
  return std::max(SignedSize(limit) * kMegabyte, WorkingMemoryFloor);
}

void LogWorkingMemory(char sign, SignedSize size, SignedSize bound)
{
  LogEvent(ResourceEvent, __FILE__, "unknown", __LINE__, "working %c%ldmb/%ldmb/%ldmb", sign,
           static_cast<long>(size / kMegabyte), static_cast<long>(working_usage / kMegabyte),
           static_cast<long>(bound < 0 ? -1 : bound / kMegabyte));
}

// Adds size; when it does not fit and force is false, takes it back out.
bool GrantWorkingMemory(SignedSize size, bool force)
{
  SemaphoreLock lock(&table_semaphore);
  SignedSize total;
  if (__builtin_add_overflow(working_usage, size, &total))
  {
    if (force)
      working_usage = INT64_MAX;
    return false;
  }
  const SignedSize bound = WorkingBound();
  const bool fits = bound < 0 || total <= bound;
  if (fits || force)
    working_usage = total;
  if (bound >= 0)
    LogWorkingMemory('+', size, bound);
  return fits;
}
} // namespace

bool AcquireWorkingMemory(SignedSize size)
{
  return GrantWorkingMemory(size, false);
}

bool ChargeWorkingMemory(SignedSize size)
{
  return GrantWorkingMemory(size, true);
}

void ReleaseWorkingMemory(SignedSize size)
{
  SemaphoreLock lock(&table_semaphore);
  working_usage -= size;
  LogWorkingMemory('-', size, WorkingBound());
}

SignedSize GetWorkingMemory()
{
  SemaphoreLock lock(&table_semaphore);
  return working_usage;
}

SignedSize GetWorkingMemoryAvailable()
{
  SemaphoreLock lock(&table_semaphore);
  const SignedSize bound = WorkingBound();
  if (bound < 0)
    return -1;
  return working_usage < bound ? bound - working_usage : 0;
}

bool WorkingMemoryCharge::Acquire(std::uint64_t bytes)
{
  if (bytes > static_cast<std::uint64_t>(INT64_MAX) ||
      !GrantWorkingMemory(static_cast<SignedSize>(bytes), false))
    return false;
  bytes_ += bytes;
  return true;
}

bool WorkingMemoryCharge::Force(std::uint64_t bytes)
{
  const SignedSize size = static_cast<SignedSize>(std::min<std::uint64_t>(bytes, INT64_MAX));
  const bool within = GrantWorkingMemory(size, true);
  bytes_ += static_cast<std::uint64_t>(size);
  return within;
}

void WorkingMemoryCharge::Release()
{
  if (bytes_ != 0)
    ReleaseWorkingMemory(static_cast<SignedSize>(bytes_));
  bytes_ = 0;
}

void WorkingMemoryCharge::Release(std::uint64_t bytes)
{
  bytes = std::min(bytes, bytes_);
  if (bytes != 0)
    ReleaseWorkingMemory(static_cast<SignedSize>(bytes));
  bytes_ -= bytes;
}

namespace
{
// The moment (CLOCK_MONOTONIC_COARSE, nanoseconds) at which this thread's
// outermost scope runs out of time; 0 outside every scope or without a limit.
thread_local std::int64_t time_limit_deadline = 0;
thread_local int time_limit_depth = 0;

// The moment the time limit runs out for work that starts now, or 0 without
// a limit.
std::int64_t DeadlineFromNow()
{
  const unsigned long seconds = GetQuarleResourceLimit(TimeResource);
  return seconds >= ResourceInfinity
             ? 0
             : TimeLimitClock() + static_cast<std::int64_t>(seconds) * 1000000000;
}
} // namespace

std::int64_t TimeLimitClock()
{
  // The coarse clock is read without a system call; its few milliseconds of
  // granularity are nothing beside a limit counted in seconds.
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::int64_t TimeLimitDeadline()
{
  return time_limit_depth > 0 ? time_limit_deadline : DeadlineFromNow();
}

TimeLimitScope::TimeLimitScope() : outermost_(time_limit_depth++ == 0)
{
  if (outermost_)
    time_limit_deadline = DeadlineFromNow();
}

TimeLimitScope::~TimeLimitScope()
{
  time_limit_depth--;
  if (outermost_)
    time_limit_deadline = 0;
}

bool TimeLimitReached()
{
  return time_limit_deadline != 0 && TimeLimitClock() >= time_limit_deadline;
}

bool CheckTimeLimit(ExceptionInfo *exception, const char *description)
{
  if (!TimeLimitReached())
    return false;
  ThrowException(exception, ResourceLimitError, "TimeLimitExceeded", description);
  return true;
}

bool ListQuarleResourceInfo(std::FILE *file, ExceptionInfo *)
{
  if (file == nullptr)
    file = stdout;
  SemaphoreLock lock(&table_semaphore);
  std::fprintf(file, "File    Memory       Map       Disk\n");
  std::fprintf(file, "-----------------------------------\n");
  std::fprintf(file, "%4lu  %6lumb  %6lumb  %6lugb\n",
               static_cast<unsigned long>(table.limit[FileResource]),
               static_cast<unsigned long>(table.limit[MemoryResource]),
               static_cast<unsigned long>(table.limit[MapResource]),
               static_cast<unsigned long>(table.limit[DiskResource] / 1024));
  std::fflush(file);
  return true;
}

const char *GetTemporaryFolder()
{
  for (const char *name : {"TMPDIR", "TMP", "TEMP"})
  {
    const char *value = std::getenv(name);
    if (value != nullptr && *value != '\0')
      return value;
  }
  return "/tmp";
}

bool GetTemporaryFileTemplate(char *path)
{
  const char *folder = GetTemporaryFolder();
  // Room for the folder, a separator, the 11 characters of the name and a NUL.
  // A longer folder is refused, as a name too long is: a cut of it, or the
  // working folder, would put the files where nobody asked for them.
  const std::size_t length = std::strlen(folder);
  if (length > MaxTextSize - 15)
  {
    path[0] = '\0';
    errno = ENAMETOOLONG;
    return false;
  }
  std::strcpy(path, "magicXXXXXX");
  struct stat attributes;
  if (stat(folder, &attributes) != 0 || !S_ISDIR(attributes.st_mode))
    return true;
  std::snprintf(path, MaxTextSize, "%s%smagicXXXXXX", folder, folder[length - 1] == '/' ? "" : "/");
  return true;
}

int AcquireTemporaryFileDescriptor(char *path)
{
  int file = -1;
  // A name is drawn again only when it is taken; the bound ends the loop even
  // if the random source keeps repeating itself.
  for (int attempt = 0; attempt < 4096; attempt++)
  {
    if (!GetTemporaryFileTemplate(path))
      return -1;
    unsigned char key[6];
    GetRandomKey(key, sizeof(key));
    char *name = path + std::strlen(path) - sizeof(key);
    for (std::size_t i = 0; i < sizeof(key); i++)
    {
      const int v = key[i] & 0x1f;
      name[i] = static_cast<char>(v <= 9 ? '0' + v : 'a' + (v - 10));
    }
    file = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (file != -1 || errno != EEXIST)
      break;
  }
  if (file != -1)
  {
    if (!AcquireQuarleResource(FileResource, 1))
    {
      close(file);
      unlink(path);
      return -1;
    }
    auto *entry = static_cast<TemporaryFileEntry *>(AcquireMemory(sizeof(TemporaryFileEntry)));
    if (entry == nullptr)
      QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed", "UnableToAcquireString");
    entry->path = AcquireString(path);
    entry->disk_charge = 0;
    SemaphoreLock lock(&list_semaphore);
    entry->previous = nullptr;
    entry->next = temporary_files;
    if (temporary_files != nullptr)
      temporary_files->previous = entry;
    temporary_files = entry;
    AddSignalSlot(entry->path);
  }
  LogEvent(ResourceEvent, __FILE__, "unknown", __LINE__, "%s", path);
  return file;
}

bool CreateTemporaryFileName(char *path)
{
  const int file = AcquireTemporaryFileDescriptor(path);
  if (file == -1)
    return false;
  close(file);
  return true;
}

void RelinquishTemporaryFile(const char *path)
{
  if (path == nullptr)
    return;
  LogEvent(ResourceEvent, __FILE__, "unknown", __LINE__, "%s", path);
  SemaphoreLock lock(&list_semaphore);
  for (TemporaryFileEntry *entry = temporary_files; entry != nullptr; entry = entry->next)
  {
    if (std::strcmp(entry->path, path) != 0)
      continue;
    if (entry->previous != nullptr)
      entry->previous->next = entry->next;
    else
      temporary_files = entry->next;
    if (entry->next != nullptr)
      entry->next->previous = entry->previous;
    RemoveSignalSlot(entry->path);
    // Only a file the library created and still records is deleted.
    std::remove(entry->path);
    if (entry->disk_charge != 0)
      ReleaseQuarleResource(DiskResource, entry->disk_charge);
    ReleaseMemory(&entry->path);
    ReleaseMemory(&entry);
    ReleaseQuarleResource(FileResource, 1);
    return;
  }
}

void DistillTemporaryFileName()
{
  char path[MaxTextSize];
  std::memset(path, 0, sizeof(path));
  const int file = AcquireTemporaryFileDescriptor(path);
  if (file >= 0)
    close(file);
  DistillRandomEvent(reinterpret_cast<const unsigned char *>(path), sizeof(path));
  if (file >= 0)
    RelinquishTemporaryFile(path);
}

bool ChargeTemporaryFile(const char *path, SignedSize size)
{
  SemaphoreLock lock(&list_semaphore);
  for (TemporaryFileEntry *entry = temporary_files; entry != nullptr; entry = entry->next)
  {
    if (std::strcmp(entry->path, path) != 0)
      continue;
    if (!AcquireQuarleResource(DiskResource, size))
      return false;
    entry->disk_charge += size;
    return true;
  }
  return false;
}

void DestroyQuarleResources()
{
  AcquireSemaphoreInfo(&list_semaphore);
  while (temporary_files != nullptr)
  {
    TemporaryFileEntry *entry = temporary_files;
    temporary_files = entry->next;
    LogEvent(ResourceEvent, __FILE__, "unknown", __LINE__, "%s", entry->path);
    RemoveSignalSlot(entry->path);
    std::remove(entry->path);
    if (entry->disk_charge != 0)
      ReleaseQuarleResource(DiskResource, entry->disk_charge);
    ReleaseMemory(&entry->path);
    ReleaseMemory(&entry);
    // The file is gone: it no longer counts against the limit of a library
    // that is initialised again.
    ReleaseQuarleResource(FileResource, 1);
  }
  DestroySemaphoreInfo(&list_semaphore);
  AcquireSemaphoreInfo(&table_semaphore);
  DestroySemaphoreInfo(&table_semaphore);
}

void RemoveFileOnSignal(const char *path)
{
  if (std::strlen(path) < MaxTextSize)
    AddSignalSlot(path);
}

void ForgetFileOnSignal(const char *path)
{
  RemoveSignalSlot(path);
}

int FileRecordOnSignal(const char *path)
{
  std::lock_guard<std::mutex> lock(signal_slots_mutex);
  for (std::size_t i = 0; i < kSignalSlots; i++)
    if (signal_slots[i].state.load() == 2 && std::strcmp(signal_slots[i].path, path) == 0)
      return static_cast<int>(i);
  return -1;
}

void ForgetFileRecordOnSignal(int record)
{
  // Only the owner of a ready slot frees it, and its path is not written
  // while it is ready: no lock is needed to free it.
  int expected = 2;
  if (record >= 0 && static_cast<std::size_t>(record) < kSignalSlots &&
      signal_slots[record].state.compare_exchange_strong(expected, 1))
    signal_slots[record].state.store(0);
}

void RemoveTemporaryFilesOnSignal()
{
  for (SignalSlot &slot : signal_slots)
    if (slot.state.load() == 2)
      unlink(slot.path);
}

namespace
{
// The threads that hold a TerminationHold, each as its process id (high half)
// and kernel thread id (low half), 0 for a free slot: the handler waits for
// every one of its own process but its own thread, and a process forked
// meanwhile passes its parent's by (and takes their slots over). A hold that
// finds every slot taken holds the signals in its own thread alone.
constexpr std::size_t kHoldSlots = 256;
std::atomic<std::uint64_t> hold_slots[kHoldSlots];
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the signal handler reads the slots without locks");
// Set by the handler before it looks at the slots; a hold recorded after
// that does not begin (each side looks after it wrote, so one of them sees
// the other).
std::atomic<bool> process_ending{false};

std::uint64_t HoldKey(pid_t process, pid_t thread)
{
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(process)) << 32 |
         static_cast<std::uint32_t>(thread);
}

// The signals a TerminationHold holds: those that end a process by default
// and that another process sends, the library's own handler's among them.
sigset_t TerminationSignals()
{
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
    sigaddset(&set, signal);
  return set;
}
} // namespace

TerminationHold::TerminationHold()
{
  const sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, &saved_mask_);
  const pid_t process = getpid();
  const std::uint64_t key = HoldKey(process, gettid());
  for (std::size_t i = 0; i < kHoldSlots && slot_ == -1; i++)
  {
    std::uint64_t seen = hold_slots[i].load();
    if ((seen == 0 || static_cast<pid_t>(seen >> 32) != process) &&
        hold_slots[i].compare_exchange_strong(seen, key))
      slot_ = static_cast<int>(i);
  }
  begun_ = !process_ending.load();
}

TerminationHold::~TerminationHold()
{
  if (slot_ != -1)
    hold_slots[slot_].store(0);
  // A signal that came meanwhile is delivered here, once the work is whole.
  pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
}

void WaitForTerminationHolds()
{
  process_ending.store(true);
  const pid_t process = getpid(), thread = gettid();
  for (std::atomic<std::uint64_t> &slot : hold_slots)
    for (std::uint64_t seen; (seen = slot.load()) != 0 &&
                             static_cast<pid_t>(seen >> 32) == process &&
                             static_cast<pid_t>(seen & 0xFFFFFFFF) != thread;)
    {
      const timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    }
}

MemoryRoomHook SetMemoryRoomHook(MemoryRoomHook hook)
{
  return memory_room_hook.exchange(hook);
}
