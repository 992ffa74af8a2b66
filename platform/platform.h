// Operating-system services the core is written against, for Linux: folder
// listing, file mapping, dynamic loading, process end, clocks, error texts,
// the program's own path and system values.
#ifndef QUARLE_PLATFORM_H
#define QUARLE_PLATFORM_H

#include <cstddef>
#include <cstdint>

// One open folder listing: the stream and the name of the current entry.
struct DirectoryInfo;

// Opens a listing of the folder; null when it cannot be listed.
DirectoryInfo *OpenDirectory(const char *path);
// The next entry's name (held in the listing until the next call), or null at
// the end and for a null listing. "." and ".." are delivered too.
const char *ReadDirectory(DirectoryInfo *directory);
// Ends the listing and frees it; a null listing is ignored.
void CloseDirectory(DirectoryInfo *directory);

// Maps length bytes of the open descriptor file from offset (any offset: it
// need not be page aligned). Protection 2 maps for writing, 3 for reading and
// writing, anything else read-only; start and flags are not used. Returns the
// address, or MAP_FAILED ((void *) -1) on failure.
void *MapFileRegion(void *start, std::size_t length, int protection, int flags, int file,
                    std::int64_t offset);
// Unmaps a region that MapFileRegion returned; 0 on success, -1 on failure.
int UnmapFileRegion(void *address, std::size_t length);

// Loads a shared library: the name as given first, then each folder of the
// module search path in order. Null when none loads (GetModuleLoaderError says why).
void *OpenModuleLibrary(const char *name);
// The address of a symbol of a loaded library, or null.
void *GetModuleSymbol(void *module, const char *name);
// Unloads a library: 0 on success, non-zero on failure.
int CloseModuleLibrary(void *module);
// Replaces the module search path by a copy of path (null clears it). Folders
// are separated by ':' or ';', so paths written for either convention work.
// Returns 0.
int SetModuleSearchPath(const char *path);
// The text of the last loader failure (a static buffer shared by all threads;
// empty when nothing failed).
const char *GetModuleLoaderError();
// Nothing to prepare or release for the system loader; both return 0.
int InitializeModuleLoader();
int ExitModuleLoader();

// Ends the process with status (atexit handlers run); does not return.
[[noreturn]] void ExitWithStatus(int status);
// Always false: kept for callers written for the Windows 95 family.
bool IsWindows95Family();
// The current system time in seconds since 1 January 1601.
double GetSystemClockSeconds();
// Seconds of processor time (user plus system) used by the process; 0 when
// the system cannot tell.
double GetProcessUserTime();
// A new heap text (AcquireMemory; free it with ReleaseMemory) with the
// system's message for errno, or "An unknown error occurred" when errno holds
// none; null when memory is short.
char *GetLastErrorText();
// Writes the running program's full path into path (MaxTextSize bytes);
// false, with path empty, when the system cannot tell.
bool GetExecutablePath(char *path);

enum SystemValueType
{
  PageSizeValue = 1,
  PhysicalPagesValue = 2
};
// 1: the memory page size; 2: the physical memory in pages; anything else 0.
long GetSystemValue(int kind);

// Drive letters do not exist on Linux: always false, so "c:x" names the format C.
bool IsWindowsDriveLetter(const char *text);

#endif
