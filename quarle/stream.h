// Cache views (a region slot of one's own on an image's pixel cache) and pixel
// streams (a pixel cache that hands each region on instead of holding whole
// frames; ReadStream and WriteStream in read_write.h read and write through it).
#ifndef QUARLE_STREAM_H
#define QUARLE_STREAM_H

#include "quarle/cache.h"

struct CacheView
{
  Image *image;       // not owned; must outlive the view
  unsigned long slot; // never 0
  unsigned long signature;
};

// A view with its own slot, or null when the cache has no spare slot (the
// view record itself is a fatal allocation failure).
CacheView *OpenCacheView(Image *image);
void CloseCacheView(CacheView *view);
// The image's region methods on the view's slot: null (false) on failure.
const PixelPacket *AcquireCacheViewPixels(const CacheView *view, long x, long y,
                                          unsigned long columns, unsigned long rows,
                                          ExceptionInfo *exception);
PixelPacket *GetCacheViewPixels(const CacheView *view, long x, long y, unsigned long columns,
                                unsigned long rows);
PixelPacket *SetCacheViewPixels(const CacheView *view, long x, long y, unsigned long columns,
                                unsigned long rows);
[[nodiscard]] bool SyncCacheViewPixels(const CacheView *view);
// Indexes and pixels of the view's last region; null when there are none.
IndexPacket *GetCacheViewIndexes(const CacheView *view);
PixelPacket *GetCacheViewLastPixels(const CacheView *view);

// Gives the options a pixel cache of their own whose committed regions go to
// handler instead of being kept (ReadStream reads through it).
void AttachPixelStream(ImageInfo *read_info, StreamHandler handler);

#endif
