// Cache views and pixel streams: a private region slot on an image's cache,
// and the pixel methods that hand each committed region to a caller's handler
// instead of storing it.
#include "quarle/stream.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "quarle/blob.h"
#include "quarle/memory.h"

// Cache views.

CacheView *OpenCacheView(Image *image)
{
  // The nothrow form turns a failed allocation into a null that goes down the fatal-error path
  // instead of an exception.
  CacheView *view = new (std::nothrow) CacheView{};
  if (view == nullptr)
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed",
                     "UnableToAllocateCacheView");
  view->image = image;
  view->slot = GetNexus(image->cache);
  view->signature = QuarleSignature;
  // Slot 0 means that no slot was given, so the record is freed directly: CloseCacheView would
  // hand slot 0 back to the cache.
  if (view->slot == 0)
  {
    delete view;
    return nullptr;
  }
  return view;
}

// Accepts null. The image must still have its cache, because the slot is given back through
// view->image before the record goes.
void CloseCacheView(CacheView *view)
{
  if (view == nullptr)
    return;
  DestroyCacheNexus(view->image->cache, view->slot);
  view->signature = 0;
  delete view;
}

const PixelPacket *AcquireCacheViewPixels(const CacheView *view, long x, long y,
                                          unsigned long columns, unsigned long rows,
                                          ExceptionInfo *exception)
{
  return AcquireCacheNexus(view->image, x, y, columns, rows, view->slot, exception);
}

PixelPacket *GetCacheViewPixels(const CacheView *view, long x, long y, unsigned long columns,
                                unsigned long rows)
{
  return GetCacheNexus(view->image, x, y, columns, rows, view->slot);
}

PixelPacket *SetCacheViewPixels(const CacheView *view, long x, long y, unsigned long columns,
                                unsigned long rows)
{
  return SetCacheNexusPixels(view->image, x, y, columns, rows, view->slot);
}

// The view is const here only as a record: the region committed is that of its slot, and the image
// behind it can still change.
bool SyncCacheViewPixels(const CacheView *view)
{
  return SyncCacheNexus(view->image, view->slot);
}

IndexPacket *GetCacheViewIndexes(const CacheView *view)
{
  return GetNexusIndexes(view->image->cache, view->slot);
}

PixelPacket *GetCacheViewLastPixels(const CacheView *view)
{
  return GetNexusPixels(view->image->cache, view->slot);
}

// Pixel streams. Each image's CacheInfo is its row buffer: only its class,
// colourspace, region size, buffer length, pixels, indexes, reference count
// and lock are used.

namespace
{
// True when the region lies inside the image and is not empty.
bool RegionInsideImage(const Image *image, long x, long y, unsigned long columns,
                       unsigned long rows)
{
  // Negative offsets go first, so the casts below keep their values.
  if (x < 0 || y < 0 || columns == 0 || rows == 0)
    return false;
  const auto ux = static_cast<unsigned long>(x), uy = static_cast<unsigned long>(y);
  // Subtracting instead of adding x and columns avoids overflow, and the test on ux keeps the
  // subtraction from wrapping. With 100 columns and x 90, 10 columns pass and 11 fail; x 100
  // leaves room for 0, which no non-empty region fits.
  return ux <= image->columns && columns <= image->columns - ux && uy <= image->rows &&
         rows <= image->rows - uy;
}

// Always returns null; the geometry only decides which error is recorded.
const PixelPacket *AcquirePixelStream(const Image *image, long x, long y, unsigned long columns,
                                      unsigned long rows, ExceptionInfo *exception)
{
  // A stream keeps no frame to read back from.
  if (!RegionInsideImage(image, x, y, columns, rows))
    ThrowException(exception, StreamError, "UnableToAcquirePixelStream",
                   "ImageDoesNotContainTheStreamGeometry");
  else
    ThrowException(exception, StreamError, "PixelCacheIsNotOpen", image->filename);
  return nullptr;
}

// As the acquire above never yields pixels, the result is the background colour, with the error
// left in exception.
PixelPacket AcquireOnePixelFromStream(const Image *image, long x, long y, ExceptionInfo *exception)
{
  const PixelPacket *pixel = AcquirePixelStream(image, x, y, 1, 1, exception);
  return pixel != nullptr ? *pixel : image->background_color;
}

void DestroyPixelStream(Image *image)
{
  CacheInfo *cache = image->cache;
  if (cache == nullptr)
    return;
  // The image lets go of the cache even when other holders keep it alive.
  image->cache = nullptr;
  {
    // The inner scope releases the lock before the semaphore itself is destroyed below.
    SemaphoreLock lock(&cache->semaphore);
    if (--cache->reference_count > 0)
      return;
  }
  // The indexes lie in the same block as the pixels, so this frees both.
  ReleaseMemory(&cache->pixels);
  DestroySemaphoreInfo(&cache->semaphore);
  cache->signature = 0;
  ReleaseMemory(&cache);
}

IndexPacket *GetIndexesFromStream(const Image *image)
{
  return image->cache != nullptr ? image->cache->indexes : nullptr;
}

PixelPacket *GetPixelsFromStream(const Image *image)
{
  return image->cache != nullptr ? image->cache->pixels : nullptr;
}

// Every region starts at the front of the one buffer; x and y serve only the bounds check. A
// region must therefore be synced before the next one is set, or its pixels are overwritten
// without reaching the handler.
PixelPacket *SetPixelStream(Image *image, long x, long y, unsigned long columns, unsigned long rows)
{
  if (!RegionInsideImage(image, x, y, columns, rows))
  {
    ThrowException(&image->exception, StreamError, "UnableToSetPixelStream",
                   "ImageDoesNotContainTheStreamGeometry");
    return nullptr;
  }
  StreamHandler handler = image->blob != nullptr ? image->blob->stream : nullptr;
  if (handler == nullptr)
  {
    ThrowException(&image->exception, StreamError, "UnableToSetPixelStream",
                   "NoStreamHandlerIsDefined");
    return nullptr;
  }
  CacheInfo *cache = image->cache;
  // Only a cache whose class is still undefined triggers the call with null pixels, so a handler
  // must accept null. Its result is ignored there.
  if (cache->storage_class != image->storage_class || cache->colorspace != image->colorspace)
  {
    // The first region of an image is announced to the handler.
    if (cache->storage_class == UndefinedClass)
      (void)handler(image, nullptr, cache->columns);
    cache->storage_class = image->storage_class;
    cache->colorspace = image->colorspace;
    cache->columns = image->columns;
    cache->rows = image->rows;
  }
  // SyncPixelStream passes this width to the handler, so it has to be that of the current region,
  // not of the image.
  cache->columns = columns;
  cache->rows = rows;
  const bool indexes = image->storage_class == PseudoClass || image->colorspace == CMYKColorspace;
  const std::size_t packet = sizeof(PixelPacket) + (indexes ? sizeof(IndexPacket) : 0);
  std::size_t number_pixels, length;
  // Both products are checked because a wrapped length would give a buffer too small for the
  // region; the last test keeps length within the signed field that stores it.
  if (!CheckedMultiply(columns, rows, &number_pixels) ||
      !CheckedMultiply(number_pixels, packet, &length) ||
      static_cast<std::uint64_t>(length) > static_cast<std::uint64_t>(INT64_MAX))
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToAllocateImagePixels");
    return nullptr;
  }
  // With the packet size unchanged, a 200-pixel region followed by one of 100 reuses the buffer,
  // earlier bytes included, while one of 300 replaces it.
  if (cache->pixels == nullptr || static_cast<std::size_t>(cache->length) < length)
  {
    // The buffer only grows; a new one starts zeroed, so a region the caller
    // reads before filling it holds no stale bytes.
    ReleaseMemory(&cache->pixels);
    // Should the allocation fail, a null buffer of length 0 makes the next call try again.
    cache->length = 0;
    cache->pixels = static_cast<PixelPacket *>(AcquireMemory(length));
    if (cache->pixels == nullptr)
    {
      // The old indexes pointed into the block just released.
      cache->indexes = nullptr;
      ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                     "UnableToAllocateImagePixels");
      return nullptr;
    }
    std::memset(static_cast<void *>(cache->pixels), 0, length);
    cache->length = static_cast<SignedSize>(length);
  }
  // The indexes follow this region's pixels, not the end of the buffer: a 100 by 2 region puts
  // them after 200 pixel packets. Their place thus moves with the region size, and pointers from
  // an earlier region must not be reused.
  cache->indexes =
      indexes ? reinterpret_cast<IndexPacket *>(cache->pixels + number_pixels) : nullptr;
  return cache->pixels;
}

// There is no stored frame to load, so getting a region is the same as setting one.
PixelPacket *GetPixelStream(Image *image, long x, long y, unsigned long columns, unsigned long rows)
{
  return SetPixelStream(image, x, y, columns, rows);
}

// This makes the current region 1 by 1, so a region still being filled must be synced first.
PixelPacket GetOnePixelFromStream(Image *image, long x, long y)
{
  const PixelPacket *pixel = GetPixelStream(image, x, y, 1, 1);
  return pixel != nullptr ? *pixel : image->background_color;
}

bool SyncPixelStream(Image *image)
{
  StreamHandler handler = image->blob != nullptr ? image->blob->stream : nullptr;
  if (handler == nullptr)
  {
    ThrowException(&image->exception, StreamError, "UnableToSyncPixelStream",
                   "NoStreamHandlerIsDefined");
    return false;
  }
  const CacheInfo *cache = image->cache;
  // The handler gets the width but not the row count; a return of zero is reported as failure.
  return handler(image, cache->pixels, cache->columns) != 0;
}
} // namespace

void AttachPixelStream(ImageInfo *read_info, StreamHandler handler)
{
  // Options that already have a cache give it up first, so attaching again replaces the earlier
  // stream.
  if (read_info->cache != nullptr)
    DestroyCacheInfo(read_info->cache);
  read_info->cache = GetCacheInfo();
  SetPixelCacheMethods(read_info->cache, AcquirePixelStream, GetPixelStream, SetPixelStream,
                       SyncPixelStream, GetPixelsFromStream, GetIndexesFromStream,
                       AcquireOnePixelFromStream, GetOnePixelFromStream, DestroyPixelStream);
  // The stream methods read the handler from the image's blob, not from these options; until it is
  // there, setting or syncing a region fails with NoStreamHandlerIsDefined.
  read_info->stream = handler;
}
