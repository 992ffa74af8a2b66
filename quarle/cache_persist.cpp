// Persistent pixel caches: attaching an image to pixels kept in a file, and
// keeping an image's pixels in one.
#include "quarle/cache_persist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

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

// Writes the image's pixels, and its indexes where it keeps them, into the
// pixel file filename at offset, laid out as a disk cache holds them (every
// pixel row, then every index row), through one descriptor. The bytes they
// take go to *length; false with the reason recorded. The file is the
// caller's: a failure leaves it in place.
bool WritePixelFile(Image *image, const char *filename, SignedSize offset, SignedSize *length,
                    ExceptionInfo *exception)
{
  if (image->columns == 0 || image->rows == 0)
  {
    ThrowException(exception, ResourceLimitError, "NoPixelsDefinedInCache", image->filename);
    return false;
  }
  const bool indexes = image->storage_class == PseudoClass || image->colorspace == CMYKColorspace;
  std::size_t count, bytes;
  if (!CheckedMultiply(image->columns, image->rows, &count) ||
      !CheckedMultiply(count, sizeof(PixelPacket) + (indexes ? 1 : 0), &bytes) ||
      bytes > static_cast<std::size_t>(INT64_MAX - offset))
  {
    ThrowException(exception, ResourceLimitError, "PixelCacheAllocationFailed", image->filename);
    return false;
  }
  const int file = open(filename, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (file < 0)
  {
    ThrowSystemException(exception, CacheError, "UnableToOpenCache", image->filename, errno);
    return false;
  }
  const char *reason = nullptr;
  int error = 0;
  errno = 0;
  if (!ExtendCache(file, offset + static_cast<SignedSize>(bytes)))
  {
    reason = "UnableToExtendCache";
    error = errno;
  }
  const std::size_t row = image->columns * sizeof(PixelPacket);
  // Indexes an image should keep but cannot give are written as zeros.
  std::vector<IndexPacket> zeros(indexes ? image->columns : 0);
  bool read = true;
  for (unsigned long y = 0; reason == nullptr && y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, exception);
    if (p == nullptr)
    {
      read = false;
      break;
    }
    const IndexPacket *pi = indexes ? GetIndexes(image) : nullptr;
    if (pi == nullptr)
      pi = zeros.data();
    const SignedSize at = offset + static_cast<SignedSize>(y * row);
    const SignedSize index_at =
        offset + static_cast<SignedSize>(count * sizeof(PixelPacket) + y * image->columns);
    if (!WriteFully(file, p, row, at) ||
        (indexes && !WriteFully(file, pi, image->columns, index_at)))
    {
      reason = "UnableToSyncCache";
      error = errno;
    }
  }
  // A write the file system delays can still fail here.
  if (close(file) != 0 && reason == nullptr && read)
  {
    reason = "UnableToSyncCache";
    error = errno;
  }
  if (reason != nullptr)
    ThrowSystemException(exception, CacheError, reason, image->filename, error);
  *length = static_cast<SignedSize>(bytes);
  return reason == nullptr && read;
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
    // and it would land at the requested offset. Its descriptor, taken before
    // the rename, is how the image reads it from then on: the file is no
    // temporary file of the library's own any more.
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
  SignedSize length = 0;
  if (!WritePixelFile(image, filename, *offset, &length, exception))
    return false;
  *offset += length / kPersistQuantum * kPersistQuantum + kPersistQuantum;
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
