// Histogram writer: a picture of an image's red, green and blue histograms.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/attribute.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/read_write.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/monitor.h"
#include "quarle/path.h"
#include "quarle/utility.h"

namespace
{
// The colour table of the image as text (GetNumberColors' lines); empty when
// it cannot be made.
std::string ColorTable(const Image *image, ExceptionInfo *exception)
{
  // open_memstream fills in both variables through these pointers, and their values are dependable
  // only after a flush or close.
  char *buffer = nullptr;
  std::size_t size = 0;
  std::FILE *file = open_memstream(&buffer, &size);
  if (file == nullptr)
    return {};
  (void)GetNumberColors(image, file, exception);
  // Closing comes before the read below because it flushes the text and settles buffer and size.
  std::fclose(file);
  std::string text(buffer != nullptr ? buffer : "", size);
  // The stream's buffer belongs to the caller and is released with free, once text holds its own
  // copy.
  std::free(buffer);
  return text;
}

// Draws a bar per sample value for each channel, scaled to the tallest, on
// black, and writes the picture as QIFF with the colour table as its comment.
bool WriteHISTOGRAMImage(const ImageInfo *image_info, Image *image)
{
  image->depth = static_cast<unsigned int>(GetImageDepth(image));
  long x_offset = 0, y_offset = 0;
  // The density string serves as the size of the picture, 256x200 when none is set, with the
  // image's own size as the starting value. The offsets are received but not used.
  unsigned long width = image->columns, height = image->rows;
  (void)ParseMetaGeometry(image_info->density != nullptr ? image_info->density : "256x200",
                          &x_offset, &y_offset, &width, &height);
  if (width == 0 || height == 0)
    return FailWriter(image, OptionError, "GeometryDimensionsAreZero");
  ImagePtr histogram(CloneImage(image, width, height, true, &image->exception));
  if (histogram == nullptr)
    return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
  histogram->matte = 1;
  histogram->storage_class = DirectClass;
  // At least 256 entries, so that sample values 0 to 255 can index the counts when the picture is
  // narrow, and at least width, so that the drawing loop can index them when it is wide. A width
  // of 300 gives 300 entries, the last 44 staying zero.
  const std::size_t entries = std::max<std::size_t>(256, width);
  std::vector<unsigned long> red(entries, 0), green(entries, 0), blue(entries, 0);
  for (long y = 0; y < static_cast<long>(image->rows); y++)
  {
    const PixelPacket *p = AcquireImagePixels(image, 0, y, image->columns, 1, &image->exception);
    if (p == nullptr)
      return ThrowWriterStop(image, WriterStop::UnreadableRow);
    for (unsigned long x = 0; x < image->columns; x++)
    {
      red[p[x].red]++;
      green[p[x].green]++;
      blue[p[x].blue]++;
    }
  }
  // Only drawn columns count towards the tallest bar: at width 100, samples of 100 and above are
  // tallied but neither shown nor allowed to shrink the others.
  unsigned long maximum = 0;
  for (std::size_t x = 0; x < width; x++)
    maximum = std::max({maximum, red[x], green[x], blue[x]});
  // No counts inside the picture's width: every bar is empty.
  const double scale = maximum != 0 ? static_cast<double>(height) / maximum : 0.0;
  // A separate record keeps a failed colour lookup out of the image's own exception.
  ScopedException color_exception;
  (void)QueryColorDatabase("black", &histogram->background_color, color_exception.get());
  // The whole picture must be filled first, because the bars below set single samples and leave
  // the rest of each pixel as it was.
  if (!SetImage(histogram.get(), FullyOpaque))
    return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
  for (long x = 0; x < static_cast<long>(width); x++)
  {
    // The region is one pixel wide and height tall, so q[y] is the pixel in row y of column x.
    PixelPacket *q = GetImagePixels(histogram.get(), x, 0, 1, height);
    if (q == nullptr)
      return ThrowWriterStop(image, WriterStop::UnreadableRow);
    auto bar = [&](unsigned long count, Quantum PixelPacket::*sample)
    {
      // With height 200 and a maximum of 50 the scale is 4, so a count of 10 fills rows 160 to
      // 199. A bar shorter than one pixel rounds down to nothing. Bars of different channels
      // overlap by adding their samples: red with green shows yellow, all three show white.
      const long top = static_cast<long>(height) - static_cast<long>(std::floor(count * scale));
      for (long y = std::max<long>(top, 0); y < static_cast<long>(height); y++)
        q[y].*sample = MaxSample;
    };
    bar(red[x], &PixelPacket::red);
    bar(green[x], &PixelPacket::green);
    bar(blue[x], &PixelPacket::blue);
    if (!SyncImagePixels(histogram.get()))
      return ThrowWriterStop(image, WriterStop::UnreadableRow);
    if ((x == 0 || x % 256 == 0 || x == static_cast<long>(width) - 1) &&
        !ReportProgress(SaveImageTag, x, width, &image->exception))
      return ThrowWriterStop(image, WriterStop::Cancelled);
  }
  // The table lists the colours of the source image, not those of the drawn picture.
  const std::string table = ColorTable(image, &image->exception);
  (void)SetImageAttribute(histogram.get(), "comment", nullptr);
  if (!table.empty())
    (void)SetImageAttribute(histogram.get(), "comment", table.c_str());
  // The prefix must not cut the name: one that no longer fits is refused.
  if (!CopyFileName(histogram->filename, std::string("qiff:") + histogram->filename,
                    &image->exception))
    return false;
  const bool status = WriteImage(image_info, histogram.get());
  // The failure is recorded in the temporary picture, so it is copied to the caller's image before
  // that picture goes away.
  if (!status)
    ThrowException(&image->exception, histogram->exception.severity, histogram->exception.reason,
                   histogram->exception.description);
  return status;
}

// No decoder is given, so the format can only be written.
const FormatRow format_rows[] = {
    {.tag = "HISTOGRAM",
     .description = "Histogram of the image",
     .encoder = WriteHISTOGRAMImage,
     .adjoin = false},
};
} // namespace

void RegisterHISTOGRAMImage()
{
  RegisterFormatRows("HISTOGRAM", format_rows);
}

void UnregisterHISTOGRAMImage()
{
  UnregisterFormatRows(format_rows);
}
