// Images exported as plain 32-bit bitmaps, rows from the top, for the clipboard.
#include "platform/bitmap.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "quarle/cache.h"
#include "quarle/colorspace.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/base_types.h"

namespace
{
struct BitmapDeleter
{
  void operator()(BitmapInfo *bitmap) const { DestroyBitmap(bitmap); }
};
using BitmapPointer = std::unique_ptr<BitmapInfo, BitmapDeleter>;

// A bitmap of width x height with room for its pixels; null when the size
// overflows or memory runs out (the reason goes to exception).
BitmapPointer AcquireBitmap(unsigned long width, unsigned long height, ExceptionInfo *exception)
{
  std::size_t bytes_per_line = 0, length = 0;
  BitmapPointer bitmap;
  if (CheckedMultiply(width, sizeof(PixelPacket), &bytes_per_line) &&
      CheckedMultiply(bytes_per_line, height, &length) && length != 0)
  {
    bitmap.reset(static_cast<BitmapInfo *>(AcquireMemory(sizeof(BitmapInfo))));
    if (bitmap != nullptr)
    {
      *bitmap = BitmapInfo{width, height, bytes_per_line, nullptr};
      bitmap->pixels = static_cast<unsigned char *>(AcquireMemory(length));
      if (bitmap->pixels == nullptr)
        bitmap.reset();
    }
  }
  if (bitmap == nullptr)
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", "UnableToCreateBitmap");
  return bitmap;
}

// Copies the region's rows into the bitmap; progress under tag (none for a
// null tag). False when a row cannot be read or the hook asks to stop.
bool CopyRows(const Image *image, const RectangleInfo &region, BitmapInfo *bitmap, const char *tag,
              ExceptionInfo *exception)
{
  for (unsigned long y = 0; y < region.height; y++)
  {
    const PixelPacket *p = AcquireImagePixels(image, region.x, region.y + static_cast<long>(y),
                                              region.width, 1, exception);
    if (p == nullptr)
      return false;
    std::memcpy(bitmap->pixels + y * bitmap->bytes_per_line, p, bitmap->bytes_per_line);
    if (tag != nullptr && QuantumTick(static_cast<std::int64_t>(y), region.height) &&
        !ReportProgress(tag, static_cast<std::int64_t>(y), region.height, exception))
      return false;
  }
  return true;
}

// Brings the image's samples to RGB; false with the reason in exception.
bool MakeRGB(Image *image, ExceptionInfo *exception)
{
  if (image->colorspace == RGBColorspace || SetImageColorspace(image, RGBColorspace))
    return true;
  ThrowException(exception, image->exception.severity, image->exception.reason,
                 image->exception.description);
  return false;
}
} // namespace

BitmapInfo *ImageToBitmap(Image *image)
{
  ExceptionInfo *exception = &image->exception;
  if (image->columns == 0 || image->rows == 0)
  {
    ThrowException(exception, ImageError, "NegativeOrZeroImageSize", image->filename);
    return nullptr;
  }
  BitmapPointer bitmap = AcquireBitmap(image->columns, image->rows, exception);
  if (bitmap == nullptr || !MakeRGB(image, exception))
    return nullptr;
  const RectangleInfo region{image->columns, image->rows, 0, 0};
  if (!CopyRows(image, region, bitmap.get(), nullptr, exception))
    return nullptr;
  return bitmap.release();
}

BitmapInfo *CropImageToBitmap(Image *image, const RectangleInfo *geometry, ExceptionInfo *exception)
{
  // In 64 bits: sizes and offsets come from the caller's geometry.
  const std::int64_t columns = static_cast<std::int64_t>(image->columns);
  const std::int64_t rows = static_cast<std::int64_t>(image->rows);
  std::int64_t x = geometry->x, y = geometry->y;
  std::int64_t width = static_cast<std::int64_t>(geometry->width);
  std::int64_t height = static_cast<std::int64_t>(geometry->height);
  if (x + width < 0 || y + height < 0 || x >= columns || y >= rows)
  {
    ThrowException(exception, OptionError, "GeometryDoesNotContainImage", "UnableToCropImage");
    return nullptr;
  }
  if (x + width > columns)
    width = columns - x;
  if (y + height > rows)
    height = rows - y;
  if (x < 0)
  {
    width += x;
    x = 0;
  }
  if (y < 0)
  {
    height += y;
    y = 0;
  }
  if (width <= 0 || height <= 0)
  {
    ThrowException(exception, OptionError, "GeometryDimensionsAreZero", "UnableToCropImage");
    return nullptr;
  }
  const RectangleInfo region{static_cast<unsigned long>(width), static_cast<unsigned long>(height),
                             static_cast<long>(x), static_cast<long>(y)};
  BitmapPointer bitmap = AcquireBitmap(region.width, region.height, exception);
  if (bitmap == nullptr || !MakeRGB(image, exception))
    return nullptr;
  if (!CopyRows(image, region, bitmap.get(), "  Crop image...  ", exception))
    return nullptr;
  return bitmap.release();
}

void DestroyBitmap(BitmapInfo *bitmap)
{
  if (bitmap == nullptr)
    return;
  ReleaseMemory(&bitmap->pixels);
  ReleaseMemory(&bitmap);
}
