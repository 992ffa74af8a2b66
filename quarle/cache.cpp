// The pixel cache: storage in memory, on disk or in a mapped file, its
// opening, copy-on-write and persistent caches. The region slots handing out
// pointers into it, and virtual pixels, are in cache_nexus.cpp.
#include "quarle/cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "quarle/cache_private.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/pixel_pool.h"
#include "quarle/resource.h"
#include "quarle/utility.h"

namespace
{
// Disk caches up to this many bytes are never mapped: a small file is read
// faster than it is mapped.
constexpr SignedSize kMapThreshold = 65536;
// Copy buffer of a disk-to-disk clone.
constexpr std::size_t kCopyBufferSize = 65541;

// Memory caches of at least this many bytes are anonymous mappings of their
// own, taken from the pixel memory pool (quarle/pixel_pool.h). Growing one (an
// image that becomes PseudoClass adds its index area) then takes zero pages
// from the system or the block's spare room: no copy.
constexpr std::size_t kMappedMemoryThreshold = 1U << 20;

// Frees the memory cache's block, a mapping or a heap block, and sets
// cache->pixels to null.
void ReleaseCacheMemory(CacheInfo *cache)
{
  if (cache->mapped_bytes != 0)
  {
    RelinquishPixelMemory(cache->pixels, cache->mapped_bytes);
    cache->pixels = nullptr;
    cache->mapped_bytes = 0;
    return;
  }
  ReleaseMemory(&cache->pixels);
}

// A new memory cache of bytes, all zero, in cache->pixels; false when memory
// runs out. Small caches come from the C heap, whose calloc clears only what it
// reuses; large ones are mappings, fresh or pooled and cleared. Either way the
// pixels are never read uninitialised. With UnclearedPixels a pooled block is
// not cleared: the caller overwrites it.
bool AcquireCacheMemory(CacheInfo *cache, std::size_t bytes, CacheFill fill)
{
  ReleaseCacheMemory(cache);
  if (bytes >= kMappedMemoryThreshold)
  {
    std::size_t mapped = 0;
    cache->pixels =
        static_cast<PixelPacket *>(AcquirePixelMemory(bytes, &mapped, fill == ClearedPixels));
    if (cache->pixels != nullptr)
      cache->mapped_bytes = mapped;
    return cache->pixels != nullptr;
  }
  cache->pixels = static_cast<PixelPacket *>(std::calloc(bytes == 0 ? 1 : bytes, 1));
  return cache->pixels != nullptr;
}

// Resizes the memory cache's block to bytes, keeping the first old_bytes (or
// bytes, when fewer) and zeroing the rest; on failure frees the block, leaves
// cache->pixels null and answers false.
bool ResizeCacheMemory(CacheInfo *cache, std::size_t old_bytes, std::size_t bytes)
{
  if (cache->mapped_bytes != 0)
  {
    void *block = cache->pixels;
    const bool resized = ResizePixelMemory(&block, &cache->mapped_bytes, old_bytes, bytes);
    cache->pixels = static_cast<PixelPacket *>(block);
    return resized;
  }
  if (bytes >= kMappedMemoryThreshold)
  {
    // A heap block grown past the threshold moves into a mapping once.
    std::size_t mapped = 0;
    void *block = AcquirePixelMemory(bytes, &mapped);
    if (block == nullptr)
    {
      ReleaseCacheMemory(cache);
      return false;
    }
    if (cache->pixels != nullptr)
      std::memcpy(block, cache->pixels, old_bytes < bytes ? old_bytes : bytes);
    ReleaseMemory(&cache->pixels);
    cache->pixels = static_cast<PixelPacket *>(block);
    cache->mapped_bytes = mapped;
    return true;
  }
  ResizeMemory(&cache->pixels, bytes == 0 ? 1 : bytes);
  if (cache->pixels == nullptr)
    return false;
  if (bytes > old_bytes)
    std::memset(reinterpret_cast<unsigned char *>(cache->pixels) + old_bytes, 0, bytes - old_bytes);
  return true;
}

// Records that persist in their files: each holds a reference of its own, so
// that a write to an image using it makes a private copy instead of writing
// into the file, and is kept here until the last image using it goes.
std::vector<CacheInfo *> *persistent_caches = nullptr;
SemaphoreInfo *persistent_semaphore = nullptr;
[[maybe_unused]] const bool persistent_semaphore_registered =
    RegisterLibraryRecord(&persistent_semaphore);

// Takes the record off the persistent records; false when it is not one. The
// caller then drops the record's own reference.
bool DropPersistentCache(CacheInfo *cache)
{
  SemaphoreLock lock(&persistent_semaphore);
  if (persistent_caches == nullptr)
    return false;
  const auto found = std::find(persistent_caches->begin(), persistent_caches->end(), cache);
  if (found == persistent_caches->end())
    return false;
  persistent_caches->erase(found);
  if (persistent_caches->empty())
  {
    delete persistent_caches;
    persistent_caches = nullptr;
  }
  return true;
}

// A size in the log's short form: "1024.0", "1.5kb", "3.0mb".
void FormatCacheSize(SignedSize size, char *text)
{
  static const char *const units[] = {"", "kb", "mb", "gb", "tb"};
  double length = static_cast<double>(size);
  int divisions = 0;
  while (length > 1024.0)
  {
    length /= 1024.0;
    divisions++;
  }
  std::snprintf(text, MaxTextSize, "%.1f%s", length, divisions <= 4 ? units[divisions] : "");
}

bool ImageKeepsIndexes(const Image *image)
{
  return image->storage_class == PseudoClass || image->colorspace == CMYKColorspace;
}
} // namespace

bool ReadFully(int file, void *buffer, std::size_t size, SignedSize offset)
{
  unsigned char *p = static_cast<unsigned char *>(buffer);
  while (size > 0)
  {
    const ssize_t count = pread(file, p, size, static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      return false;
    p += count;
    size -= static_cast<std::size_t>(count);
    offset += count;
  }
  return true;
}

bool WriteFully(int file, const void *buffer, std::size_t size, SignedSize offset)
{
  const unsigned char *p = static_cast<const unsigned char *>(buffer);
  while (size > 0)
  {
    const ssize_t count = pwrite(file, p, size, static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      return false;
    p += count;
    size -= static_cast<std::size_t>(count);
    offset += count;
  }
  return true;
}

namespace
{
// Gives back what the storage of an opened record holds in the limits.
void ReleaseCharges(CacheInfo *cache)
{
  if (cache->memory_charge != 0)
    ReleaseQuarleResource(MemoryResource, cache->memory_charge);
  if (cache->map_charge != 0)
    ReleaseQuarleResource(MapResource, cache->map_charge);
  if (cache->disk_charge != 0)
    ReleaseQuarleResource(DiskResource, cache->disk_charge);
  cache->memory_charge = cache->map_charge = cache->disk_charge = 0;
}

// Makes the cache file at least length bytes long. What it adds gets its
// blocks reserved, so that a disk without room is a failure here, with the
// system's reason in errno, and never a store into a mapped page that has no
// block behind it (a bus error). A file system that cannot reserve
// (posix_fallocate answers EOPNOTSUPP or EINVAL) gets a sparse end, as every
// cache file once had, and *reserved false: such a file is not mapped, so a
// full disk meets a write, which fails with its reason.
bool ExtendCacheFile(int file, SignedSize length, bool *reserved)
{
  *reserved = true;
  const off_t end = lseek(file, 0, SEEK_END);
  if (end < 0)
    return false;
  if (end >= length)
    return true;
  const int error = posix_fallocate(file, end, static_cast<off_t>(length) - end);
  if (error == 0)
    return true;
  if (error != EOPNOTSUPP && error != EINVAL)
  {
    errno = error;
    return false;
  }
  *reserved = false;
  const unsigned char zero = 0;
  return pwrite(file, &zero, 1, static_cast<off_t>(length - 1)) == 1;
}

// Opens the cache file by the open mode; -1 on failure.
int OpenCacheFile(const char *path, MapMode mode)
{
  int file = -1;
  switch (mode)
  {
  case ReadMode:
    file = open(path, O_RDONLY | O_CLOEXEC);
    break;
  case WriteMode:
    file = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file < 0)
      file = open(path, O_WRONLY | O_CLOEXEC);
    break;
  default:
    file = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file < 0)
      file = open(path, O_RDWR | O_CLOEXEC);
    break;
  }
  return file;
}

// The default pixel methods: the image's own slot 0 of its cache.
const PixelPacket *AcquirePixelCache(const Image *image, long x, long y, unsigned long columns,
                                     unsigned long rows, ExceptionInfo *exception)
{
  return AcquireCacheNexus(image, x, y, columns, rows, 0, exception);
}

PixelPacket AcquireOnePixelFromCache(const Image *image, long x, long y, ExceptionInfo *exception)
{
  const PixelPacket *p = AcquirePixelCache(image, x, y, 1, 1, exception);
  return p != nullptr ? *p : image->background_color;
}

void DestroyPixelCache(Image *image)
{
  if (image->cache != nullptr)
    DestroyCacheInfo(image->cache);
  image->cache = nullptr;
}

IndexPacket *GetIndexesFromCache(const Image *image)
{
  return GetNexusIndexes(image->cache, 0);
}

PixelPacket *GetPixelCache(Image *image, long x, long y, unsigned long columns, unsigned long rows)
{
  return GetCacheNexus(image, x, y, columns, rows, 0);
}

PixelPacket GetOnePixelFromCache(Image *image, long x, long y)
{
  const PixelPacket *p = GetPixelCache(image, x, y, 1, 1);
  return p != nullptr ? *p : image->background_color;
}

PixelPacket *GetPixelsFromCache(const Image *image)
{
  return GetNexusPixels(image->cache, 0);
}

PixelPacket *SetPixelCache(Image *image, long x, long y, unsigned long columns, unsigned long rows)
{
  return SetCacheNexusPixels(image, x, y, columns, rows, 0);
}

bool SyncPixelCache(Image *image)
{
  return SyncCacheNexus(image, 0);
}
} // namespace

// Shared with the persistent-cache operation.

void KeepPersistentCache(CacheInfo *cache)
{
  SemaphoreLock lock(&persistent_semaphore);
  if (persistent_caches == nullptr)
    persistent_caches = new std::vector<CacheInfo *>;
  persistent_caches->push_back(cache);
}

void UnmapCache(CacheInfo *cache)
{
  if (cache->type == MapCache && cache->pixels != nullptr)
    UnmapBlob(cache->pixels, static_cast<std::size_t>(cache->length));
  cache->pixels = nullptr;
  cache->indexes = nullptr;
}

void ReleaseCacheStorage(CacheInfo *cache)
{
  // The charges go first, so that a pooled block finds the room it leaves.
  ReleaseCharges(cache);
  switch (cache->type)
  {
  case MapCache:
    UnmapCache(cache);
    [[fallthrough]];
  case DiskCache:
    if (cache->file >= 0)
      close(cache->file);
    cache->file = -1;
    if (cache->cache_filename[0] != '\0')
      RelinquishTemporaryFile(cache->cache_filename);
    break;
  default:
    ReleaseCacheMemory(cache);
    break;
  }
  cache->indexes = nullptr;
  cache->cache_filename[0] = '\0';
  cache->reserved_file = 0;
  cache->type = UndefinedCache;
  cache->storage_class = UndefinedClass;
}

void ReadCacheFileThrough(CacheInfo *cache, int file)
{
  if (cache->type == MapCache)
  {
    UnmapCache(cache);
    if (cache->map_charge != 0)
      ReleaseQuarleResource(MapResource, cache->map_charge);
    cache->map_charge = 0;
    cache->type = DiskCache;
    // Slots bound straight into the view would point into nothing.
    auto unbind = [](NexusInfo *n)
    {
      if (n != nullptr && n->in_core)
      {
        n->in_core = 0;
        n->pixels = nullptr;
        n->indexes = nullptr;
        n->columns = n->rows = 0;
      }
    };
    for (unsigned long i = 1; i < cache->nexus_count; i++)
      unbind(Nexus(cache, i));
    ForEachThreadSlot(cache, unbind);
  }
  if (cache->file >= 0)
    close(cache->file);
  cache->file = file;
  cache->reserved_file = 0;
}

// Image-level access through the image's methods.

const PixelPacket *AcquireImagePixels(const Image *image, long x, long y, unsigned long columns,
                                      unsigned long rows, ExceptionInfo *exception)
{
  if (image->cache == nullptr || image->cache->methods.acquire_pixel_handler == nullptr)
    return nullptr;
  return image->cache->methods.acquire_pixel_handler(image, x, y, columns, rows, exception);
}

PixelPacket *GetImagePixels(Image *image, long x, long y, unsigned long columns, unsigned long rows)
{
  if (image->cache == nullptr || image->cache->methods.get_pixel_handler == nullptr)
    return nullptr;
  return image->cache->methods.get_pixel_handler(image, x, y, columns, rows);
}

PixelPacket *SetImagePixels(Image *image, long x, long y, unsigned long columns, unsigned long rows)
{
  if (image->cache == nullptr || image->cache->methods.set_pixel_handler == nullptr)
    return nullptr;
  return image->cache->methods.set_pixel_handler(image, x, y, columns, rows);
}

bool SyncImagePixels(Image *image)
{
  if (image->cache == nullptr || image->cache->methods.sync_pixel_handler == nullptr)
    return false;
  return image->cache->methods.sync_pixel_handler(image);
}

PixelPacket *GetPixels(const Image *image)
{
  if (image->cache == nullptr || image->cache->methods.get_pixels_from_handler == nullptr)
    return nullptr;
  return image->cache->methods.get_pixels_from_handler(image);
}

IndexPacket *GetIndexes(const Image *image)
{
  if (image->cache == nullptr || image->cache->methods.get_indexes_from_handler == nullptr)
    return nullptr;
  return image->cache->methods.get_indexes_from_handler(image);
}

PixelPacket AcquireOnePixel(const Image *image, long x, long y, ExceptionInfo *exception)
{
  if (image->cache == nullptr || image->cache->methods.acquire_one_pixel_from_handler == nullptr)
    return image->background_color;
  return image->cache->methods.acquire_one_pixel_from_handler(image, x, y, exception);
}

PixelPacket GetOnePixel(Image *image, long x, long y)
{
  if (image->cache == nullptr || image->cache->methods.get_one_pixel_from_handler == nullptr)
    return image->background_color;
  return image->cache->methods.get_one_pixel_from_handler(image, x, y);
}

void DestroyImagePixels(Image *image)
{
  if (image->cache != nullptr && image->cache->methods.destroy_pixel_handler != nullptr)
    image->cache->methods.destroy_pixel_handler(image);
}

VirtualPixelMethod GetImageVirtualPixelMethod(const Image *image)
{
  return image->cache != nullptr ? image->cache->virtual_pixel_method : UndefinedVirtualPixelMethod;
}

bool SetImageVirtualPixelMethod(const Image *image, VirtualPixelMethod method)
{
  if (image->cache == nullptr)
    return false;
  image->cache->virtual_pixel_method = method;
  return true;
}

// The record.

CacheInfo *GetCacheInfo()
{
  CacheInfo *cache = static_cast<CacheInfo *>(AcquireMemory(sizeof(CacheInfo)));
  if (cache == nullptr)
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed",
                     "UnableToAllocateCacheInfo");
  std::memset(static_cast<void *>(cache), 0, sizeof(*cache));
  cache->colorspace = RGBColorspace;
  cache->file = -1;
  cache->reference_count = 1;
  cache->signature = QuarleSignature;
  cache->serial = NewCacheSerial();
  SetPixelCacheMethods(cache, AcquirePixelCache, GetPixelCache, SetPixelCache, SyncPixelCache,
                       GetPixelsFromCache, GetIndexesFromCache, AcquireOnePixelFromCache,
                       GetOnePixelFromCache, DestroyPixelCache);
  return cache;
}

SignedSize GetCacheRecordBytes()
{
  return static_cast<SignedSize>(sizeof(CacheInfo) + sizeof(NexusInfo *) +
                                 kNexusBlock * sizeof(NexusInfo) + sizeof(ThreadNexus) +
                                 4 * HeapBlockOverhead);
}

void DestroyCacheInfo(CacheInfo *cache)
{
  if (cache == nullptr)
    return;
  {
    SemaphoreLock lock(&cache->semaphore);
    // The last image using a persistent record is gone: its own reference
    // goes too, and with it the descriptor of its pixel file.
    if (--cache->reference_count == 1 && DropPersistentCache(cache))
      cache->reference_count = 0;
    if (cache->reference_count > 0)
      return;
  }
  ReleaseCacheStorage(cache);
  if (cache->nexus_blocks != nullptr)
  {
    // Threads add records only to an opened record's slots.
    ReleaseThreadSlots(cache);
    for (unsigned long b = 0; b * kNexusBlock < cache->nexus_count; b++)
    {
      NexusInfo *block = cache->nexus_blocks[b];
      if (block == nullptr)
        continue;
      for (unsigned long i = 0; i < kNexusBlock; i++)
        ReleaseMemory(&block[i].staging);
      ReleaseMemory(&block);
    }
    ReleaseMemory(&cache->nexus_blocks);
  }
  DestroySemaphoreInfo(&cache->semaphore);
  LogCacheEvent("destroy %.1024s", cache->filename);
  cache->signature = 0;
  ReleaseMemory(&cache);
}

CacheInfo *ReferenceCache(CacheInfo *cache)
{
  SemaphoreLock lock(&cache->semaphore);
  cache->reference_count++;
  return cache;
}

ClassType GetCacheClass(const CacheInfo *cache)
{
  return cache->storage_class;
}

ColorspaceType GetCacheColorspace(const CacheInfo *cache)
{
  return cache->colorspace;
}

void SetPixelCacheMethods(CacheInfo *cache, AcquirePixelHandler acquire_pixel,
                          GetPixelHandler get_pixel, SetPixelHandler set_pixel,
                          SyncPixelHandler sync_pixel, GetPixelsFromHandler get_pixels_from,
                          GetIndexesFromHandler get_indexes_from,
                          AcquireOnePixelFromHandler acquire_one_pixel_from,
                          GetOnePixelFromHandler get_one_pixel_from,
                          DestroyPixelHandler destroy_pixel)
{
  cache->methods.acquire_pixel_handler = acquire_pixel;
  cache->methods.get_pixel_handler = get_pixel;
  cache->methods.set_pixel_handler = set_pixel;
  cache->methods.sync_pixel_handler = sync_pixel;
  cache->methods.get_pixels_from_handler = get_pixels_from;
  cache->methods.get_indexes_from_handler = get_indexes_from;
  cache->methods.acquire_one_pixel_from_handler = acquire_one_pixel_from;
  cache->methods.get_one_pixel_from_handler = get_one_pixel_from;
  cache->methods.destroy_pixel_handler = destroy_pixel;
}

void ClonePixelCacheMethods(CacheInfo *destination, const CacheInfo *source)
{
  destination->methods = source->methods;
}

// Opening the storage.

bool OpenCache(Image *image, MapMode mode, CacheFill fill)
{
  CacheInfo *cache = image->cache;
  if (image->columns == 0 || image->rows == 0)
    ThrowBinaryException(&image->exception, ResourceLimitError, "NoPixelsDefinedInCache",
                         image->filename);
  // The name serves the log alone, and its index walks the list: without
  // cache logging it is the file name, so that opening the cache of each
  // frame of a long list costs the same.
  if (IsEventLogged(CacheEvent))
    FormatString(cache->filename, "%.1024s[%ld]", image->filename, GetImageIndexInList(image));
  else
    FormatString(cache->filename, "%.1024s", image->filename);
  const SignedSize old_length = cache->length;
  const std::size_t packet = sizeof(PixelPacket) + (ImageKeepsIndexes(image) ? 1 : 0);
  std::size_t number_pixels, bytes;
  if (!CheckedMultiply(image->columns, image->rows, &number_pixels) ||
      !CheckedMultiply(number_pixels, packet, &bytes) ||
      bytes > static_cast<std::size_t>(INT64_MAX))
    ThrowBinaryException(&image->exception, ResourceLimitError, "PixelCacheAllocationFailed",
                         image->filename);
  const SignedSize length = static_cast<SignedSize>(bytes);
  if (cache->nexus_blocks == nullptr)
  {
    // One slot for the image's own methods, the rest for views and the
    // internal reads; the count follows the image's larger side.
    const unsigned long count = (image->columns > image->rows ? image->columns : image->rows) + 3;
    const unsigned long blocks = count / kNexusBlock + 1;
    std::size_t table_bytes;
    if (CheckedMultiply(blocks, sizeof(NexusInfo *), &table_bytes))
      cache->nexus_blocks = static_cast<NexusInfo **>(AcquireMemory(table_bytes));
    if (cache->nexus_blocks == nullptr)
      ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                           image->filename);
    std::memset(static_cast<void *>(cache->nexus_blocks), 0, table_bytes);
    cache->nexus_count = count;
    if (!MakeNexusBlock(cache, 0))
    {
      ReleaseMemory(&cache->nexus_blocks);
      ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                           image->filename);
    }
  }
  // Give back what the old storage holds; a heap block is kept for resizing.
  if (cache->type == MapCache)
    UnmapCache(cache);
  // A descriptor kept open is the checked pixel file of an attached cache:
  // the disk storage below takes it again instead of opening the name.
  FileHandle handed(std::exchange(cache->file, -1));
  ReleaseCharges(cache);
  cache->columns = image->columns;
  cache->rows = image->rows;
  cache->length = length;

  if (cache->type == MemoryCache ||
      (cache->type == UndefinedCache && AcquireQuarleResource(MemoryResource, length)))
  {
    bool opened = false;
    if (cache->type == MemoryCache)
    {
      // A memory cache stays in memory whatever the limits say; only a
      // granted charge is counted, so that a release never goes below zero.
      if (AcquireQuarleResource(MemoryResource, length))
        cache->memory_charge = length;
      if (!ResizeCacheMemory(cache, static_cast<std::size_t>(old_length), bytes))
      {
        ReleaseCharges(cache);
        cache->type = UndefinedCache;
        cache->storage_class = UndefinedClass;
        cache->indexes = nullptr;
        ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                             image->filename);
      }
      opened = true;
    }
    else
    {
      cache->memory_charge = length;
      if (AcquireCacheMemory(cache, bytes, fill))
        opened = true;
      else
        ReleaseCharges(cache);
    }
    if (opened)
    {
      cache->storage_class = image->storage_class;
      cache->colorspace = image->colorspace;
      cache->type = MemoryCache;
      cache->indexes = ImageKeepsIndexes(image)
                           ? reinterpret_cast<IndexPacket *>(cache->pixels + number_pixels)
                           : nullptr;
      if (IsEventLogged(CacheEvent))
      {
        char size[MaxTextSize];
        FormatCacheSize(length, size);
        LogCacheEvent("open %.1024s (%.1024s)", cache->filename, size);
      }
      return true;
    }
  }
  // The pixel area must end where a file offset still reaches.
  if (cache->offset < 0 || cache->offset > INT64_MAX - length)
  {
    cache->type = UndefinedCache;
    cache->storage_class = UndefinedClass;
    ThrowBinaryException(&image->exception, CacheError, "UnableToOpenCache", image->filename);
  }
  // The disk: a heap block of an earlier memory cache is not needed any more.
  if (cache->type != MapCache && cache->type != DiskCache)
    ReleaseCacheMemory(cache);
  cache->indexes = nullptr;
  if (!AcquireQuarleResource(DiskResource, length))
  {
    cache->type = UndefinedCache;
    cache->storage_class = UndefinedClass;
    ThrowBinaryException(&image->exception, ResourceLimitError, "CacheResourcesExhausted",
                         image->filename);
  }
  cache->disk_charge = length;
  bool temporary = false;
  // The checked file is open for reading alone; another mode opens the name.
  const bool keep = handed.get() >= 0 && mode == ReadMode && cache->cache_filename[0] != '\0';
  int file;
  if (cache->cache_filename[0] == '\0')
  {
    file = AcquireTemporaryFileDescriptor(cache->cache_filename);
    temporary = file >= 0;
    if (file < 0)
      cache->cache_filename[0] = '\0';
    // Reserved from its first block on, once extended below.
    cache->reserved_file = temporary ? 1 : 0;
  }
  else if (keep)
    file = handed.release();
  else
    file = OpenCacheFile(cache->cache_filename, mode);
  if (file < 0)
  {
    const int error_number = errno;
    ReleaseCharges(cache);
    cache->type = UndefinedCache;
    cache->storage_class = UndefinedClass;
    ThrowSystemException(&image->exception, CacheError, "UnableToOpenCache", image->filename,
                         error_number);
    return false;
  }
  FileHandle handle(file);
  errno = 0;
  bool reserved = false;
  if (!ExtendCacheFile(file, cache->offset + length, &reserved))
  {
    const int error_number = errno;
    if (temporary)
    {
      RelinquishTemporaryFile(cache->cache_filename);
      cache->cache_filename[0] = '\0';
      cache->reserved_file = 0;
    }
    ReleaseCharges(cache);
    cache->type = UndefinedCache;
    cache->storage_class = UndefinedClass;
    ThrowSystemException(&image->exception, CacheError, "UnableToExtendCache", image->filename,
                         error_number);
    return false;
  }
  cache->storage_class = image->storage_class;
  cache->colorspace = image->colorspace;
  cache->type = DiskCache;
  if (!reserved)
    cache->reserved_file = 0;
  if (length > kMapThreshold && cache->reserved_file && AcquireQuarleResource(MapResource, length))
  {
    cache->pixels = static_cast<PixelPacket *>(
        MapBlob(file, mode, cache->offset, static_cast<std::size_t>(length)));
    if (cache->pixels != nullptr)
    {
      cache->map_charge = length;
      cache->type = MapCache;
      if (ImageKeepsIndexes(image))
        cache->indexes = reinterpret_cast<IndexPacket *>(cache->pixels + number_pixels);
    }
    else
      ReleaseQuarleResource(MapResource, length);
  }
  if (IsEventLogged(CacheEvent))
  {
    char size[MaxTextSize];
    FormatCacheSize(length, size);
    LogCacheEvent("open %.1024s (%.1024s[%d], %.1024s, %.1024s)", cache->filename,
                  cache->cache_filename, cache->file,
                  cache->type == MapCache ? "memory-mapped" : "disk", size);
  }
  if (keep)
    cache->file = handle.release();
  return true;
}

bool ExtendCache(int file, SignedSize length)
{
  bool reserved;
  return ExtendCacheFile(file, length, &reserved);
}

PixelPacket *OpenCacheForOverwrite(Image *result)
{
  CacheInfo *cache = result->cache;
  if (cache == nullptr || cache->type != UndefinedCache || result->clip_mask != nullptr ||
      !OpenCache(result, IOMode, UnclearedPixels) || cache->type == DiskCache)
    return nullptr;
  // Rows written straight in mark the image as changed, as committing them
  // does.
  result->taint = 1;
  return cache->pixels;
}

bool RefreshPixelCache(Image *image)
{
  const CacheInfo *cache = image->cache;
  if (cache->storage_class == image->storage_class && cache->colorspace == image->colorspace &&
      cache->type != UndefinedCache)
    return true;
  return OpenCache(image, IOMode);
}

// Copy-on-write.

bool ModifyCache(Image *image)
{
  CacheInfo *shared = image->cache;
  bool copied = false, orphaned = false;
  {
    SemaphoreLock lock(&shared->semaphore);
    if (shared->reference_count <= 1)
      return true;
    shared->reference_count--;
    // A copy of the image record still reaches the shared cache; the image
    // itself gets a private one.
    Image copy;
    std::memcpy(static_cast<void *>(&copy), static_cast<const void *>(image), sizeof(copy));
    copy.clip_mask = nullptr;
    image->cache = GetCacheInfo();
    image->cache->virtual_pixel_method = shared->virtual_pixel_method;
    copied = OpenCache(image, IOMode);
    if (copied && shared->type != UndefinedCache)
    {
      // The copy passes through the shared record's slot 0: leave it bound as before.
      const NexusInfo *slot = Nexus(shared, 0);
      const NexusInfo before = slot != nullptr ? *slot : NexusInfo{};
      copied = ClonePixelCache(&copy, image);
      if (before.columns != 0 && before.rows != 0)
      {
        ExceptionInfo exception;
        InitializeExceptionInfo(&exception);
        AcquireCacheNexus(&copy, before.x, before.y, before.columns, before.rows, 0, &exception);
        DestroyExceptionInfo(&exception);
      }
    }
    if (!copied)
    {
      // The image keeps sharing its pixels rather than losing them.
      DestroyCacheInfo(image->cache);
      image->cache = shared;
      shared->reference_count++;
    }
    // A persistent record whose last image took a copy of its own is left
    // with its own reference alone.
    orphaned = copied && shared->reference_count == 1 && DropPersistentCache(shared);
  }
  if (orphaned)
    DestroyCacheInfo(shared);
  return copied;
}

bool ClonePixelCache(const Image *image, Image *clone)
{
  const CacheInfo *source = image->cache;
  CacheInfo *destination = clone->cache;
  if (source->length != destination->length)
  {
    LogCacheEvent("unoptimized");
    Image *clip_mask = clone->clip_mask;
    clone->clip_mask = nullptr;
    const unsigned long rows = source->rows < destination->rows ? source->rows : destination->rows;
    const unsigned long columns =
        source->columns < destination->columns ? source->columns : destination->columns;
    bool ok = true;
    for (unsigned long y = 0; ok && y < rows; y++)
    {
      const PixelPacket *p = AcquireCacheNexus(image, 0, static_cast<long>(y), source->columns, 1,
                                               0, &clone->exception);
      PixelPacket *q =
          SetCacheNexusPixels(clone, 0, static_cast<long>(y), destination->columns, 1, 0);
      if (p == nullptr || q == nullptr)
      {
        ok = false;
        break;
      }
      std::memcpy(q, p, columns * sizeof(PixelPacket));
      const IndexPacket *pi = GetNexusIndexes(source, 0);
      IndexPacket *qi = GetNexusIndexes(destination, 0);
      if (pi != nullptr && qi != nullptr)
        std::memcpy(qi, pi, columns);
      ok = SyncCacheNexus(clone, 0);
    }
    clone->clip_mask = clip_mask;
    return ok;
  }
  const std::size_t length = static_cast<std::size_t>(source->length);
  if (source->type != DiskCache && destination->type != DiskCache)
  {
    LogCacheEvent("memory => memory");
    if (source->pixels == nullptr || destination->pixels == nullptr)
      ThrowBinaryException(&clone->exception, CacheError, "UnableToCloneCache", clone->filename);
    std::memcpy(destination->pixels, source->pixels, length);
    return true;
  }
  int source_file = -1, destination_file = -1;
  if (source->type == DiskCache)
  {
    source_file = source->file >= 0 ? fcntl(source->file, F_DUPFD_CLOEXEC, 0)
                                    : open(source->cache_filename, O_RDONLY | O_CLOEXEC);
    if (source_file < 0)
      ThrowBinaryException(&clone->exception, FileOpenError, "UnableToOpenFile",
                           source->cache_filename);
  }
  FileHandle source_handle(source_file);
  if (destination->type == DiskCache)
  {
    destination_file = open(destination->cache_filename, O_WRONLY | O_CLOEXEC);
    if (destination_file < 0)
      ThrowBinaryException(&clone->exception, FileOpenError, "UnableToOpenFile",
                           destination->cache_filename);
  }
  FileHandle destination_handle(destination_file);
  bool ok;
  if (destination->type != DiskCache)
  {
    LogCacheEvent("disk => memory");
    ok = destination->pixels != nullptr &&
         ReadFully(source_file, destination->pixels, length, source->offset);
  }
  else if (source->type != DiskCache)
  {
    LogCacheEvent("memory => disk");
    ok = source->pixels != nullptr &&
         WriteFully(destination_file, source->pixels, length, destination->offset);
  }
  else
  {
    LogCacheEvent("disk => disk");
    unsigned char *buffer = static_cast<unsigned char *>(AcquireMemory(kCopyBufferSize));
    if (buffer == nullptr)
    {
      ThrowException(&clone->exception, ResourceLimitFatalError, "MemoryAllocationFailed",
                     "UnableToCloneImage");
      return false;
    }
    // Exactly the cache's length moves: what follows it in the source file
    // belongs to other frames.
    ok = true;
    for (std::size_t done = 0; ok && done < length;)
    {
      const std::size_t count = length - done < kCopyBufferSize ? length - done : kCopyBufferSize;
      ok = ReadFully(source_file, buffer, count, source->offset + static_cast<SignedSize>(done)) &&
           WriteFully(destination_file, buffer, count,
                      destination->offset + static_cast<SignedSize>(done));
      done += count;
    }
    ReleaseMemory(&buffer);
  }
  if (!ok)
    ThrowBinaryException(&clone->exception, CacheError, "UnableToCloneCache", clone->filename);
  return true;
}
