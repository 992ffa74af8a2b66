// Operating-system services for Linux: folder listing (opendir), file mapping
// (mmap), dynamic loading (dlopen), process end, clocks and system values.
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "quarle/memory.h"
#include "quarle/base_types.h"
#include "quarle/library_locks.h"

// Wraps Linux system calls in plain functions that report failure by return value. A folder
// listing passes from open through repeated reads to close, which frees it. File mapping and
// unmapping agree on one piece of page arithmetic, so an address handed out can be turned back
// into the mapping's start. The module loader functions share a search path and an error text
// behind one lock; the clock, path and system value queries keep no state.
struct DirectoryInfo
{
  DIR *stream;
  char name[MaxTextSize];
  std::size_t length;
};

namespace
{
// Seconds between 1 January 1601 and 1 January 1970.
constexpr double kEpochOffset = 11644473600.0;

// Held while the search path is read or replaced and while the error text is written.
std::mutex loader_lock;
[[maybe_unused]] const bool loader_lock_registered = RegisterLibraryLock(&loader_lock);
std::string module_search_path;
char loader_error[MaxTextSize];

// Keeps the loader's own text of the failure that just happened.
void RecordLoaderError()
{
  // dlerror clears its message as it returns it, so it is called once per failure and the result
  // kept.
  const char *text = dlerror();
  std::snprintf(loader_error, sizeof(loader_error), "%.2052s",
                text != nullptr ? text : "An unknown error occurred");
}

std::size_t PageSize()
{
  const long size = sysconf(_SC_PAGESIZE);
  // The result is used as a divisor, so a failed sysconf must not let -1 or 0 through.
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}
} // namespace

DirectoryInfo *OpenDirectory(const char *path)
{
  if (path == nullptr || *path == '\0')
    return nullptr;
  DIR *stream = opendir(path);
  if (stream == nullptr)
    return nullptr;
  // The non-throwing form lets a shortage of memory reach the branch that closes the stream.
  DirectoryInfo *directory = new (std::nothrow) DirectoryInfo;
  if (directory == nullptr)
  {
    closedir(stream);
    return nullptr;
  }
  directory->stream = stream;
  directory->name[0] = '\0';
  directory->length = 0;
  return directory;
}

const char *ReadDirectory(DirectoryInfo *directory)
{
  if (directory == nullptr)
    return nullptr;
  const dirent *entry = readdir(directory->stream);
  if (entry == nullptr)
    return nullptr;
  // Copied because the next readdir on this stream may overwrite the entry.
  std::snprintf(directory->name, sizeof(directory->name), "%.2052s", entry->d_name);
  directory->length = std::strlen(directory->name);
  return directory->name;
}

void CloseDirectory(DirectoryInfo *directory)
{
  if (directory == nullptr)
    return;
  closedir(directory->stream);
  delete directory;
}

void *MapFileRegion(void *, std::size_t length, int protection, int, int file, std::int64_t offset)
{
  // A negative offset would become a huge number in the unsigned arithmetic below.
  if (length == 0 || offset < 0)
    return MAP_FAILED;
  int access = PROT_READ;
  if (protection == 2)
    access = PROT_WRITE;
  else if (protection == 3)
    access = PROT_READ | PROT_WRITE;
  // mmap wants a page-aligned offset: map from the page that holds the offset
  // and hand back the address of the byte asked for.
  const std::size_t slack = static_cast<std::size_t>(offset) % PageSize();
  std::size_t span;
  if (!CheckedAdd(length, slack, &span))
    return MAP_FAILED;
  // With 4096-byte pages, offset 10000 and length 100 give slack 1808: 1908 bytes are mapped from
  // 8192, and the caller gets base + 1808. MAP_SHARED carries writes through to the file.
  void *base = mmap(nullptr, span, access, MAP_SHARED, file, static_cast<off_t>(offset) - slack);
  if (base == MAP_FAILED)
    return MAP_FAILED;
  return static_cast<unsigned char *>(base) + slack;
}

int UnmapFileRegion(void *address, std::size_t length)
{
  if (address == nullptr || address == MAP_FAILED)
    return -1;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(address);
  // mmap returns page-aligned addresses, so the remainder is the slack MapFileRegion added; length
  // must be the one passed there.
  const std::size_t slack = at % PageSize();
  return munmap(reinterpret_cast<void *>(at - slack), length + slack) == 0 ? 0 : -1;
}

void *OpenModuleLibrary(const char *name)
{
  if (name == nullptr || *name == '\0')
    return nullptr;
  // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
  // keeps the library's symbols from serving libraries loaded later.
  void *module = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  std::lock_guard<std::mutex> guard(loader_lock);
  if (module != nullptr)
    return module;
  // Stays as the reason when no folder is tried; otherwise each failed folder overwrites it,
  // leaving the last attempt's text.
  RecordLoaderError();
  std::size_t start = 0;
  while (start <= module_search_path.size())
  {
    std::size_t stop = module_search_path.find_first_of(":;", start);
    if (stop == std::string::npos)
      stop = module_search_path.size();
    // Empty pieces are skipped, as they would name a file in the root folder. "/a:/b;" tries /a
    // and /b, then meets an empty piece at 6 and ends with start at 7.
    if (stop > start)
    {
      char path[MaxTextSize];
      std::snprintf(path, sizeof(path), "%.*s/%s", static_cast<int>(stop - start),
                    module_search_path.c_str() + start, name);
      module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
      if (module != nullptr)
        return module;
      RecordLoaderError();
    }
    start = stop + 1;
  }
  return nullptr;
}

void *GetModuleSymbol(void *module, const char *name)
{
  if (module == nullptr || name == nullptr)
    return nullptr;
  // Drops any older message, so the text recorded below belongs to this lookup.
  dlerror();
  void *symbol = dlsym(module, name);
  if (symbol == nullptr)
  {
    std::lock_guard<std::mutex> guard(loader_lock);
    RecordLoaderError();
  }
  return symbol;
}

int CloseModuleLibrary(void *module)
{
  if (module == nullptr)
    return -1;
  if (dlclose(module) == 0)
    return 0;
  std::lock_guard<std::mutex> guard(loader_lock);
  RecordLoaderError();
  return -1;
}

int SetModuleSearchPath(const char *path)
{
  std::lock_guard<std::mutex> guard(loader_lock);
  // A std::string cannot be assigned from a null pointer, hence the empty text.
  module_search_path = path != nullptr ? path : "";
  return 0;
}

const char *GetModuleLoaderError()
{
  return loader_error;
}

int InitializeModuleLoader()
{
  return 0;
}

int ExitModuleLoader()
{
  return 0;
}

void ExitWithStatus(int status)
{
  std::exit(status);
}

bool IsWindows95Family()
{
  return false;
}

double GetSystemClockSeconds()
{
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // At this size a double moves in steps of about two microseconds, so finer digits of tv_nsec are
  // lost.
  return kEpochOffset + static_cast<double>(now.tv_sec) + now.tv_nsec * 1.0e-9;
}

double GetProcessUserTime()
{
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0)
    return 0.0;
  // Microseconds are summed before scaling, so they may pass a million: 1.7 s user and 0.6 s
  // system give 1 + 1.3 = 2.3.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1.0e-6;
}

char *GetLastErrorText()
{
  // Read first, before another call can change errno.
  const int number = errno;
  const char *text = number != 0 ? strerrordesc_np(number) : nullptr;
  if (text == nullptr)
    text = "An unknown error occurred";
  // Sized as the library's other heap texts: room to append to it.
  const std::size_t length = std::strlen(text);
  char *copy = static_cast<char *>(AcquireMemory(length + 2 * MaxTextSize));
  if (copy != nullptr)
    std::memcpy(copy, text, length + 1);
  return copy;
}

bool GetExecutablePath(char *path)
{
  // readlink writes no terminator; the byte held back leaves room for it.
  const ssize_t length = readlink("/proc/self/exe", path, MaxTextSize - 1);
  if (length <= 0)
  {
    path[0] = '\0';
    return false;
  }
  path[length] = '\0';
  return true;
}

long GetSystemValue(int kind)
{
  long value = 0;
  if (kind == PageSizeValue)
    value = sysconf(_SC_PAGESIZE);
  else if (kind == PhysicalPagesValue)
    value = sysconf(_SC_PHYS_PAGES);
  // sysconf's -1 on failure becomes 0, the same answer as for an unknown kind.
  return value > 0 ? value : 0;
}

bool IsWindowsDriveLetter(const char *)
{
  return false;
}
