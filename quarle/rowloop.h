// Row-by-row passes of the in-place colour operations over an image's pixel
// cache.
#ifndef QUARLE_ROWLOOP_H
#define QUARLE_ROWLOOP_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "quarle/cache.h"
#include "quarle/cpu.h"
#include "quarle/image.h"
#include "quarle/monitor.h"

namespace detail
{
// A pixel as one 32-bit word (blue in the low byte, opacity in the high one)
// and back, for row kernels that the compiler can vectorise.
inline std::uint32_t PackPixel(const PixelPacket &p)
{
  std::uint32_t word;
  std::memcpy(&word, &p, sizeof(word));
  return word;
}

inline void UnpackPixel(std::uint32_t word, PixelPacket *p)
{
  std::memcpy(p, &word, sizeof(word));
}
static_assert(sizeof(PixelPacket) == 4 && std::endian::native == std::endian::little,
              "pixel words assume four bytes, blue first, on a little-endian machine");

// Calls visit(pixels, indexes, columns) on every row of the image (indexes is
// null unless the cache keeps them), commits the row and reports progress
// under tag (none for a null tag) at the usual cadence. False when a row
// cannot be fetched or committed (the cache records why in the image's
// exception) or the progress hook asks to stop; the rows done stay done.
template <typename Visit> bool ModifyImageRows(Image *image, const char *tag, Visit visit)
{
  const long rows = static_cast<long>(image->rows);
  for (long y = 0; y < rows; y++)
  {
    PixelPacket *q = GetImagePixels(image, 0, y, image->columns, 1);
    if (q == nullptr)
      return false;
    visit(q, GetIndexes(image), image->columns);
    if (!SyncImagePixels(image))
      return false;
    if (tag != nullptr && QuantumTick(y, image->rows) &&
        !ReportProgress(tag, y, image->rows, &image->exception))
      return false;
  }
  return true;
}

// Calls visit(pixels, indexes, columns) on every row, read only; false when a
// row cannot be read (the reason goes to exception).
template <typename Visit>
bool ReadImageRows(const Image *image, ExceptionInfo *exception, Visit visit)
{
  const long rows = static_cast<long>(image->rows);
  for (long y = 0; y < rows; y++)
  {
    const PixelPacket *p = AcquireImagePixels(image, 0, y, image->columns, 1, exception);
    if (p == nullptr)
      return false;
    visit(p, GetIndexes(image), image->columns);
  }
  return true;
}
} // namespace detail

#endif
