// What the pixel cache's files share with each other and with its
// persistent-cache operation.
#ifndef QUARLE_CACHE_PRIVATE_H
#define QUARLE_CACHE_PRIVATE_H

#include "quarle/log.h"

#include <cstddef>
#include <unistd.h>
#include <utility>

#include "quarle/base_types.h"

// Slots come in blocks of this many, made when a slot of the block is first
// handed out: an image with a long side has that many slots, of which only a
// few are ever used at once.
constexpr unsigned long kNexusBlock = 64;

struct CacheInfo;
struct NexusInfo;

// Calls visit on every slot of every thread of the cache (no thread may be
// binding).
void ForEachThreadSlot(CacheInfo *cache, void (*visit)(NexusInfo *));

// Gives back the thread records of a record that goes: no image uses it, but
// the threads that bound its slots may be ending meanwhile.
void ReleaseThreadSlots(CacheInfo *cache);

// A serial number for a new record, never given before.
unsigned long long NewCacheSerial();

// For tests: the thread records the cache holds, and how many records of
// other threads the calling thread's lookups have walked past since it began
// (a lookup walks only after the thread's own records were given back, as it
// ends).
unsigned long CountThreadSlots(const CacheInfo *cache);
unsigned long long ThreadSlotSteps();

// The slot a number names: 0 the calling thread's own, the others a slot of
// the table.
NexusInfo *Nexus(const CacheInfo *cache, unsigned long nexus);

// Makes block b of the slot table, its slots free (slot 0 of the table is
// never handed out: each thread has its own); false when memory runs out.
bool MakeNexusBlock(CacheInfo *cache, unsigned long b);

// An open descriptor that closes itself.
class FileHandle
{
public:
  explicit FileHandle(int file) : file_(file) {}
  ~FileHandle()
  {
    if (file_ >= 0)
      close(file_);
  }
  FileHandle(const FileHandle &) = delete;
  FileHandle &operator=(const FileHandle &) = delete;
  int get() const { return file_; }
  int release() { return std::exchange(file_, -1); }

private:
  int file_;
};

// Reads or writes exactly size bytes of a cache file at offset, repeating
// partial transfers; false when the file ends or fails (errno says why).
bool ReadFully(int file, void *buffer, std::size_t size, SignedSize offset);
bool WriteFully(int file, const void *buffer, std::size_t size, SignedSize offset);

// Logs a cache event, its text formatted only when cache events are logged.
#define LogCacheEvent(...)                                                                         \
  do                                                                                               \
  {                                                                                                \
    if (IsEventLogged(CacheEvent))                                                                 \
      LogEvent(CacheEvent, "quarle/cache", "unknown", __LINE__, __VA_ARGS__);                      \
  } while (0)

// Keeps a record that persists in its file, which the caller has given a
// reference of its own, until the last image using it goes: that reference
// is then dropped and the record released with its pixel file's descriptor.
void KeepPersistentCache(CacheInfo *cache);
// Makes a disk or mapped cache whose file stops being a temporary file of the
// library's own (it became a persistent pixel file) read it through file, a
// descriptor of it that the cache then owns, and never map it again: another
// process may cut a file others can name.
void ReadCacheFileThrough(CacheInfo *cache, int file);
// Drops the mapping of a mapped cache; the record keeps its file.
void UnmapCache(CacheInfo *cache);
// Gives back the storage of a record and what it holds in the limits: the
// heap block or mapping, the view, the descriptor and a temporary cache file.
// The record is left unopened.
void ReleaseCacheStorage(CacheInfo *cache);

#endif
