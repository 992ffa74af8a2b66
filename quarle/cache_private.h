// What the pixel cache shares with its persistent-cache operation.
#ifndef QUARLE_CACHE_PRIVATE_H
#define QUARLE_CACHE_PRIVATE_H

#include "quarle/log.h"

#include <cstddef>

#include "quarle/base_types.h"

struct CacheInfo;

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
