// What the filter and effect modules share: the image and buffer owners, the
// result image every filter starts from, and a sample store that never wraps.
// Their rows go through the door of quarle/rows.h.
#ifndef QUARLE_EFFECT_FRAME_H
#define QUARLE_EFFECT_FRAME_H

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "quarle/cache.h"
#include "quarle/image.h"
#include "quarle/handles.h"
#include "quarle/monitor.h"
#include "quarle/rows.h"
#include "quarle/base_types.h"

namespace detail
{
// An image destroyed at scope end unless released.
using ImageOwner = ImagePtr;

// A buffer of count values, or null when the count overflows or memory runs
// out; the filters turn null into their "MemoryAllocationFailed" error.
template <typename T> std::unique_ptr<T[]> TryAllocate(std::size_t count)
{
  std::size_t bytes;
  if (count == 0 || !CheckedMultiply(count, sizeof(T), &bytes))
    return nullptr;
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]());
}

// The result every filter starts from: an orphan clone of the source's size
// (with its own empty pixel cache), DirectClass. Null with the clone's reason.
inline Image *CloneResultImage(const Image *image, ExceptionInfo *exception)
{
  Image *result = CloneImage(image, image->columns, image->rows, true, exception);
  if (result != nullptr)
    result->storage_class = DirectClass;
  return result;
}

// A real sample truncated to 0..255 (not a number gives 0).
inline Quantum TruncateToQuantum(double value)
{
  if (!(value > 0.0))
    return 0;
  if (value >= 255.0)
    return 255;
  return static_cast<Quantum>(value);
}
// Sample c of a pixel (0 red, 1 green, 2 blue, 3 opacity), read and written.
inline int SampleOf(const PixelPacket &p, int c)
{
  switch (c)
  {
  case 0:
    return p.red;
  case 1:
    return p.green;
  case 2:
    return p.blue;
  default:
    return p.opacity;
  }
}

inline void StoreSample(PixelPacket &q, int c, Quantum v)
{
  switch (c)
  {
  case 0:
    q.red = v;
    break;
  case 1:
    q.green = v;
    break;
  case 2:
    q.blue = v;
    break;
  default:
    q.opacity = v;
    break;
  }
}

// The intensity of a pixel as the thresholds and the shading take it: an
// 8-bit value.
inline unsigned int Intensity(const PixelPacket &p)
{
  return PixelIntensityToQuantum(p) & 0xff;
}

// Ends a filter whose rows stopped part way: the partial result is freed and
// NULL returned. The reason the read recorded stays; a write's (recorded on
// the result) is copied; otherwise reason with the image's name is recorded,
// as a monitor error for a stop.
inline Image *AbandonResult(ImageOwner &result, RowsEnd stop, const char *reason,
                            ExceptionInfo *exception)
{
  const ExceptionInfo &own = result->exception;
  if (own.severity != UndefinedException)
    ThrowException(exception, own.severity, own.reason, own.description);
  ThrowException(exception, stop == RowsEnd::Cancelled ? MonitorError : CacheError, reason,
                 result->filename);
  result.reset();
  return nullptr;
}

} // namespace detail

#endif
