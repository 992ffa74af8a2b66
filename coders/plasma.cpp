// Plasma fractal pseudo format: a gradient disturbed by recursive midpoint
// subdivision.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/cache.h"
#include "quarle/path.h"
#include "quarle/read_write.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/monitor.h"
#include "quarle/random.h"
#include "quarle/utility.h"

namespace
{
long RoundCoordinate(double value)
{
  return static_cast<long>(std::ceil(value - 0.5));
}

Quantum RandomSample()
{
  return static_cast<Quantum>(QuarleRandom() * 255.0 / QuarleRandomMax + 0.5);
}

// Sets one pixel to a random colour, red, green and blue drawn in that order.
bool SetRandomPixel(Image *image, long x, long y)
{
  PixelPacket *q = GetImagePixels(image, x, y, 1, 1);
  if (q == nullptr)
    return false;
  q->red = RandomSample();
  q->green = RandomSample();
  q->blue = RandomSample();
  return SyncImagePixels(image);
}

// The argument names the underlying gradient ("red-blue"); "fractal" seeds
// nine random points over the default white-to-black gradient first, since
// "fractal" is no colour.
Image *ReadPLASMAImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  const bool fractal = LocaleCompare(image_info->filename, "fractal") == 0;
  ImageInfoPtr read_info(CloneImageInfo(image_info));
  read_info->blob = nullptr;
  read_info->length = 0;
  // The colours are the caller's name: refused whole when the prefix makes
  // them too long for the field, never cut.
  if (!CopyFileName(read_info->filename,
                    std::string("gradient:") + (fractal ? "" : image_info->filename), exception))
    return nullptr;
  Image *image = ReadImage(read_info.get(), exception);
  if (image == nullptr)
    return nullptr;
  image->storage_class = DirectClass;
  for (long y = 0; y < static_cast<long>(image->rows); y++)
  {
    PixelPacket *q = GetImagePixels(image, 0, y, image->columns, 1);
    if (q == nullptr)
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    for (unsigned long x = 0; x < image->columns; x++)
      q[x].opacity = 127;
    if (!SyncImagePixels(image))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  }
  SegmentInfo segment;
  segment.x1 = 0;
  segment.y1 = 0;
  segment.x2 = static_cast<double>(image->columns) - 1;
  segment.y2 = static_cast<double>(image->rows) - 1;
  if (fractal)
  {
    const long x1 = RoundCoordinate(segment.x1), y1 = RoundCoordinate(segment.y1);
    const long x2 = RoundCoordinate(segment.x2), y2 = RoundCoordinate(segment.y2);
    const long xm = RoundCoordinate((segment.x1 + segment.x2) / 2);
    const long ym = RoundCoordinate((segment.y1 + segment.y2) / 2);
    const long points[9][2] = {{x1, y1}, {x1, ym}, {x1, y2}, {xm, y1}, {xm, ym},
                               {xm, y2}, {x2, y1}, {x2, ym}, {x2, y2}};
    for (const auto &point : points)
      if (!SetRandomPixel(image, point[0], point[1]))
        return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  }
  // Each pass halves the segments once more: the bits of half the longer side.
  unsigned long max_depth = 0;
  for (unsigned long i = std::max(image->columns, image->rows) / 2; i != 0; i >>= 1)
    max_depth++;
  for (unsigned long depth = 1;; depth++)
  {
    if (!ReportProgress("Plasma/Image", static_cast<std::int64_t>(depth), max_depth,
                        &image->exception))
      break;
    if (PlasmaImage(image, &segment, 0, depth))
      break;
  }
  return image;
}

const FormatRow format_rows[] = {
    {.tag = "PLASMA",
     .description = "Plasma fractal image",
     .decoder = ReadPLASMAImage,
     .adjoin = false},
    {.tag = "FRACTAL",
     .description = "Plasma fractal image",
     .decoder = ReadPLASMAImage,
     .adjoin = false},
};
} // namespace

void RegisterPLASMAImage()
{
  RegisterFormatRows("PLASMA", format_rows);
}

void UnregisterPLASMAImage()
{
  UnregisterFormatRows(format_rows);
}
