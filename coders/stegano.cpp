// Steganographic image reader: a gray picture gathered from the low bits of
// a carrier image.
#include <vector>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/generated_images.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/monitor.h"
#include "quarle/utility.h"

namespace
{
// Bit plane n of each index, from the most significant down, takes bit j of
// the carrier's red, green and blue samples in turn; the carrier position
// starts at the image's offset and wraps over the whole carrier, and j moves
// on each time the position comes back to its start.
Image *ReadSTEGANOImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (image->columns == 0 || image->rows == 0)
    return FailReader(exception, OptionError, "MustSpecifyImageSize", image);
  ImagePtr carrier(ReadArgumentImage(image_info, exception));
  if (carrier == nullptr)
    return AbortReader(image);
  carrier->depth = 8;
  if (!AllocateImageColormap(image, 256))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  if (image_info->ping)
    return image;
  if (!CheckImageHeader(image, 0, 1, "ImproperImageHeader", exception))
    return AbortReader(image);
  // The carrier's samples, read once: every pass visits all of them.
  const std::size_t area = static_cast<std::size_t>(carrier->columns) * carrier->rows;
  std::vector<PixelPacket> samples;
  samples.reserve(area);
  for (long y = 0; y < static_cast<long>(carrier->rows); y++)
  {
    const PixelPacket *p = AcquireImagePixels(carrier.get(), 0, y, carrier->columns, 1, exception);
    if (p == nullptr)
      return AbortReader(image);
    samples.insert(samples.end(), p, p + carrier->columns);
  }
  if (!SetImage(image, FullyOpaque))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  // An offset outside the carrier starts at its place modulo the carrier.
  const long long offset = image->offset % static_cast<long long>(area);
  const std::size_t start =
      static_cast<std::size_t>(offset < 0 ? offset + static_cast<long long>(area) : offset);
  std::size_t k = start;
  unsigned j = 0, c = 0;
  for (int n = 7; n >= 0 && j < 8; n--)
  {
    for (long y = 0; y < static_cast<long>(image->rows) && j < 8; y++)
    {
      if (GetImagePixels(image, 0, y, image->columns, 1) == nullptr)
        return FailReader(exception, CorruptImageError, "UnableToReadImageData", image);
      IndexPacket *indexes = GetIndexes(image);
      for (unsigned long x = 0; x < image->columns && j < 8; x++)
      {
        const PixelPacket &pixel = samples[k];
        const Quantum sample = c == 0 ? pixel.red : c == 1 ? pixel.green : pixel.blue;
        const unsigned bit = (sample >> j) & 1U;
        indexes[x] = static_cast<IndexPacket>((indexes[x] & ~(1U << n)) | (bit << n));
        c = (c + 1) % 3;
        if (++k == area)
          k = 0;
        if (k == start)
          j++;
      }
      if (!SyncImagePixels(image))
        return FailReader(exception, CorruptImageError, "UnableToReadImageData", image);
    }
    if (!ReportProgress(LoadImagesTag, n, 8, &image->exception))
      break;
  }
  if (!SyncImage(image))
    return FailReader(exception, CorruptImageError, "UnableToReadImageData", image);
  return image;
}

const FormatRow format_rows[] = {
    {.tag = "STEGANO", .description = "Steganographic image", .decoder = ReadSTEGANOImage},
};
} // namespace

void RegisterSTEGANOImage()
{
  RegisterFormatRows("STEGANO", format_rows);
}

void UnregisterSTEGANOImage()
{
  UnregisterFormatRows(format_rows);
}
