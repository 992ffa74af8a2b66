// Persistent pixel caches: attaching an image to pixels kept in a file, and
// keeping an image's pixels in one.
#include "quarle/cache_persist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quarle/cache.h"
#include "quarle/cache_private.h"
#include "quarle/image.h"
#include "quarle/resource.h"
#include "quarle/utility.h"

namespace
{
// Persistent caches of one pixel file start at multiples of this.
constexpr SignedSize kPersistQuantum = 16384;

// An open descriptor of filename when it names a regular file, else -1 with
// *error the system's reason why it could not be opened (a missing or
// unreadable file), or 0 when it is no regular file. A pixel file named by a
// header is data: a FIFO there would block the read for ever, and a folder or
// a device holds no pixels. The file is opened without waiting for a writer
// and its descriptor is looked at; the cache then reads through that
// descriptor, so what is judged is what is read, even when the name is given
// to another file meanwhile.
int OpenRegularPixelFile(const char *filename, int *error)
{
  const int file = open(filename, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  *error = errno;
  if (file < 0)
    return -1;
  struct stat attributes;
  *error = fstat(file, &attributes) == 0 ? 0 : errno;
  if (*error == 0 && S_ISREG(attributes.st_mode))
    return file;
  close(file);
  return -1;
}
} // namespace

bool PersistCache(Image *image, const char *filename, bool attach, SignedSize *offset,
                  ExceptionInfo *exception)
{
  CacheInfo *cache = image->cache;
  if (attach)
  {
    // The frame must lie where a file offset reaches.
    if (*offset < 0)
    {
      ThrowException(exception, CacheError, "UnableToOpenCache", filename);
      return false;
    }
    int error = 0;
    const int file = OpenRegularPixelFile(filename, &error);
    if (file < 0)
    {
      if (error != 0)
        ThrowSystemException(exception, CacheError, "UnableToOpenCache", filename, error);
      else
        ThrowException(exception, CacheError, "NotARegularFile", filename);
      return false;
    }
    if (cache->reference_count > 1)
    {
      // Other images share the record: the image alone takes the file.
      CacheInfo *own = GetCacheInfo();
      own->virtual_pixel_method = cache->virtual_pixel_method;
      ClonePixelCacheMethods(own, cache);
      DestroyCacheInfo(cache);
      image->cache = cache = own;
    }
    else
      ReleaseCacheStorage(cache);
    CopyFixedText(cache->cache_filename, filename);
    cache->type = DiskCache;
    cache->offset = *offset;
    // The cache owns the descriptor from here and closes it with its storage.
    cache->file = file;
    if (!OpenCache(image, ReadMode))
    {
      cache->cache_filename[0] = '\0';
      cache->offset = 0;
      return false;
    }
    ReferenceCache(cache);
    KeepPersistentCache(cache);
    LogCacheEvent("Attach persistent cache");
    *offset += cache->length / kPersistQuantum * kPersistQuantum + kPersistQuantum;
    return true;
  }
  {
    SemaphoreLock lock(&cache->semaphore);
    // The cache file itself becomes the pixel file, when nothing else uses it
    // and it would land at the requested offset.
    // Its descriptor, taken before the rename, is how the image reads it from
    // then on: the file is no temporary file of the library's own any more.
    int file = -1;
    if (cache->reference_count == 1 && (cache->type == DiskCache || cache->type == MapCache) &&
        cache->offset == 0 && *offset == 0 &&
        (file = open(cache->cache_filename, O_RDONLY | O_CLOEXEC)) >= 0 &&
        rename(cache->cache_filename, filename) == 0)
    {
      ReadCacheFileThrough(cache, file);
      CopyFixedText(cache->cache_filename, filename);
      cache->reference_count++;
      KeepPersistentCache(cache);
      LogCacheEvent("Usurp resident persistent cache");
      *offset += cache->length / kPersistQuantum * kPersistQuantum + kPersistQuantum;
      return true;
    }
    if (file >= 0)
      close(file);
  }
  Image *clone = CloneImage(image, image->columns, image->rows, true, exception);
  if (clone == nullptr)
    return false;
  CacheInfo *target = clone->cache;
  CopyFixedText(target->cache_filename, filename);
  target->type = DiskCache;
  target->offset = *offset;
  bool ok = OpenCache(clone, IOMode);
  for (unsigned long y = 0; ok && y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, exception);
    PixelPacket *q = SetImagePixels(clone, 0, static_cast<long>(y), clone->columns, 1);
    if (p == nullptr || q == nullptr)
    {
      ok = false;
      break;
    }
    std::memcpy(q, p, image->columns * sizeof(PixelPacket));
    const IndexPacket *pi = GetIndexes(image);
    IndexPacket *qi = GetIndexes(clone);
    if (pi != nullptr && qi != nullptr)
      std::memcpy(qi, pi, image->columns);
    ok = SyncImagePixels(clone);
  }
  if (!ok)
  {
    if (clone->exception.severity != UndefinedException)
      ThrowException(exception, clone->exception.severity, clone->exception.reason,
                     clone->exception.description);
    // The named file is the caller's: it is left in place, not deleted.
    target->cache_filename[0] = '\0';
    if (target->type == MapCache)
      UnmapCache(target);
    target->type = UndefinedCache;
    DestroyImage(clone);
    return false;
  }
  ReferenceCache(target);
  KeepPersistentCache(target);
  *offset += target->length / kPersistQuantum * kPersistQuantum + kPersistQuantum;
  DestroyImage(clone);
  LogCacheEvent("Clone persistent cache");
  return true;
}

PixelFileReplacement::~PixelFileReplacement()
{
  if (path_.empty())
    return;
  (void)unlink(path_.c_str());
  ForgetFileOnSignal(path_.c_str());
}

bool PixelFileReplacement::Begin(const char *filename)
{
  struct stat attributes;
  const bool exists = lstat(filename, &attributes) == 0;
  if ((exists && !S_ISREG(attributes.st_mode)) || (!exists && errno != ENOENT))
    return false;
  const char *slash = std::strrchr(filename, '/');
  const std::size_t folder = slash == nullptr ? 0 : static_cast<std::size_t>(slash - filename) + 1;
  std::string path = std::string(filename, folder) + "." + (filename + folder) + ".XXXXXX";
  // The cache record keeps the path in a text of MaxTextSize.
  if (path.size() >= MaxTextSize)
    return false;
  const int file = mkostemp(path.data(), O_CLOEXEC);
  if (file < 0)
    return false;
  RemoveFileOnSignal(path.c_str());
  if (exists)
    (void)fchmod(file, attributes.st_mode & 07777);
  close(file);
  path_ = path;
  target_ = filename;
  return true;
}

bool PixelFileReplacement::Replace()
{
  if (path_.empty() || rename(path_.c_str(), target_.c_str()) != 0)
    return false;
  ForgetFileOnSignal(path_.c_str());
  path_.clear();
  return true;
}
