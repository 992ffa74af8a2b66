// What the filter and effect modules share: the image and buffer owners, the
// result image every filter starts from, and a sample store that never wraps.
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

// How the rows of a filter ended.
enum class RowsEnd
{
  Done,
  Read,   // a source row could not be read
  Write,  // a result row could not be opened or committed
  Stopped // the progress hook asked to stop
};

// Opens a fresh result's cache for rows written straight in: see
// OpenCacheForOverwrite (the caller writes every row and destroys the result
// when it cannot). The indexes, when kept, are cleared as in a fresh cache.
// Null when the rows must go through the pixel methods.
inline PixelPacket *OpenResultForOverwrite(Image *result)
{
  PixelPacket *direct = OpenCacheForOverwrite(result);
  if (direct != nullptr && result->cache->indexes != nullptr)
    std::memset(result->cache->indexes, 0,
                static_cast<std::size_t>(result->columns) * result->rows);
  return direct;
}

// Row y of a result opened by OpenResultForOverwrite (direct, or null) for
// writing. The last row goes through the pixel methods, which leave the
// result bound to it as a row-by-row fill does; null when it cannot be had.
inline PixelPacket *ResultRow(Image *result, PixelPacket *direct, long y)
{
  if (direct != nullptr && y + 1 < static_cast<long>(result->rows))
    return direct + static_cast<std::size_t>(y) * result->columns;
  return SetImagePixels(result, 0, y, result->columns, 1);
}

// Commits row y as ResultRow opened it; false when it cannot be written.
inline bool CommitResultRow(Image *result, PixelPacket *direct, long y)
{
  if (direct != nullptr && y + 1 < static_cast<long>(result->rows))
    return true;
  return SyncImagePixels(result);
}

// Writes every row of result, opened for overwriting when direct is set: opens
// row y, lets fill(y, q) make its pixels (fill answers false, having written
// none, when its source cannot be read), commits and reports progress under
// tag. Stops at the first failure or stop answer and says which; the rows
// written by then stay, and in an overwritten result the rows not made are
// cleared, so that a result kept after a stop holds what a fresh one would.
template <typename Fill>
RowsEnd FillResultRows(Image *result, PixelPacket *direct, const char *tag,
                       ExceptionInfo *exception, Fill fill)
{
  const long rows = static_cast<long>(result->rows);
  RowsEnd end = RowsEnd::Done;
  long made = 0; // rows written and committed
  for (long y = 0; y < rows; y++)
  {
    PixelPacket *q = ResultRow(result, direct, y);
    if (q == nullptr)
    {
      end = RowsEnd::Write;
      break;
    }
    if (!fill(y, q))
    {
      end = RowsEnd::Read;
      break;
    }
    if (!CommitResultRow(result, direct, y))
    {
      end = RowsEnd::Write;
      break;
    }
    made = y + 1;
    if (QuantumTick(y, result->rows) && !ReportProgress(tag, y, result->rows, exception))
    {
      end = RowsEnd::Stopped;
      break;
    }
  }
  if (end != RowsEnd::Done && direct != nullptr && made < rows)
    std::memset(static_cast<void *>(direct + static_cast<std::size_t>(made) * result->columns), 0,
                static_cast<std::size_t>(rows - made) * result->columns * sizeof(PixelPacket));
  return end;
}

// FillResultRows through the pixel methods.
template <typename Fill>
RowsEnd WriteResultRows(Image *result, const char *tag, ExceptionInfo *exception, Fill fill)
{
  return FillResultRows(result, nullptr, tag, exception, fill);
}

// FillResultRows over a fresh result opened by OpenResultForOverwrite (its
// pixels are not cleared first): fill must write every pixel of its row.
template <typename Fill>
RowsEnd OverwriteResultRows(Image *result, const char *tag, ExceptionInfo *exception, Fill fill)
{
  return FillResultRows(result, OpenResultForOverwrite(result), tag, exception, fill);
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
  ThrowException(exception, stop == RowsEnd::Stopped ? MonitorError : CacheError, reason,
                 result->filename);
  result.reset();
  return nullptr;
}

} // namespace detail

#endif
