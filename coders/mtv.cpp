// MTV ray-tracer image coder: a line with the width and height, then red,
// green and blue bytes per pixel; images may follow one another.
#include <cctype>
#include <cstdio>
#include <string_view>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/fixed_codec.h"
#include "coders/raster_common.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/list.h"
#include "quarle/utility.h"

namespace
{
// Reads and writes plain-text-headed RGB images, several of which can sit in one file.
// Registration hands the reader and writer to the format table. The reader scans one header line,
// decodes the rows it announces, then scans again; the outcome type here tells it whether to go
// on, stop quietly or report an error. The scanned width and height live outside the frame loop,
// so the header that ends one frame supplies the sizes of the next. The writer produces the same
// layout frame by frame.
enum class HeaderLine
{
  Sizes,   // two numbers
  None,    // no line, or no number on it
  Improper // one number only, or a number too large
};

// Scans the header line "columns rows": two decimal numbers after optional
// white space.
HeaderLine ReadMTVHeader(Image *image, std::uint64_t *columns, std::uint64_t *rows)
{
  char line[MaxTextSize];
  if (ReadBlobString(image, line) == nullptr)
    return HeaderLine::None;
  std::string_view text(line);
  auto skip_space = [&]
  {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
      text.remove_prefix(1);
  };
  auto number = [&](std::uint64_t *value)
  {
    skip_space();
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())))
      return false;
    const bool fits = ParseHeaderDecimal(text, value);
    // Digits still in front are dropped even when the number did not fit, so the view ends up past
    // the whole number.
    while (!text.empty() && std::isdigit(static_cast<unsigned char>(text.front())))
      text.remove_prefix(1);
    return fits;
  };
  skip_space();
  // This test separates a line that is no header from a broken one: "abc" gives None, while "640"
  // or "640 x" gets past it and gives Improper, because the second number is missing.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())))
    return HeaderLine::None;
  if (!number(columns) || !number(rows))
    return HeaderLine::Improper;
  return HeaderLine::Sizes;
}
} // namespace

Image *ReadMTVImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  std::uint64_t columns = 0, rows = 0;
  const HeaderLine first = ReadMTVHeader(image, &columns, &rows);
  if (first == HeaderLine::None)
    return FailReader(exception, CorruptImageError, "NotAMTVImageFile", image);
  if (first == HeaderLine::Improper)
    return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
  for (;;)
  {
    // A size above 32 bits becomes 0 instead of being cut by the cast: with a 32-bit unsigned
    // long, 4294967297 would otherwise turn into a width of 1.
    image->columns = columns > UINT32_MAX ? 0 : static_cast<unsigned long>(columns);
    image->rows = rows > UINT32_MAX ? 0 : static_cast<unsigned long>(rows);
    image->depth = 8;
    if (!CheckImageHeader(image, 3, 1, "NegativeOrZeroImageSize", exception))
    {
      // A bad first frame ends the read. A bad later frame is taken off the list and the loop
      // left, so the frames before it are still returned.
      if (image->previous == nullptr)
        return AbortReader(image);
      DeleteImageFromList(&image);
      break;
    }
    // Pinging can skip the pixels just for the last wanted frame; before that, the rows must be
    // read to reach the next header.
    if (image_info->ping && IsLastFrameInRange(image_info, image))
      break;
    const std::size_t row_bytes = 3 * static_cast<std::size_t>(image->columns);
    CoderBuffer<unsigned char> buffer = AcquireCoderBuffer<unsigned char>(row_bytes);
    if (buffer == nullptr)
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    const RowsEnd end = DecodeRows(
        image, image->rows, exception,
        [&](unsigned long) { return ReadBlobRow(image, row_bytes, buffer.get()); },
        [&](unsigned long, const unsigned char *p, PixelPacket *q, IndexPacket *)
        {
          ImportRGBRow(p, image->columns, q);
          return true;
        });
    if (end == RowsEnd::Aborted)
      return FailReader(exception, CorruptImageError, "UnableToReadImageData", image);
    // A malformed next header is recorded as an exception, whereas a line without a leading number
    // ends the sequence silently. Both make the callback return false.
    const NextFrameStatus next = EndReaderFrame(
        image_info, &image, exception,
        [&]
        {
          const HeaderLine line = ReadMTVHeader(image, &columns, &rows);
          if (line == HeaderLine::Improper)
            ThrowException(exception, CorruptImageError, "ImproperImageHeader", image->filename);
          return line == HeaderLine::Sizes;
        });
    if (next == NextFrameStatus::Failed)
      return nullptr;
    if (next == NextFrameStatus::Stop)
      break;
  }
  return CloseReader(image);
}

bool WriteMTVImage(const ImageInfo *image_info, Image *image)
{
  return EncodeFrames(
      image_info, image, {.more = image_info->adjoin != 0, .close_first = true},
      [](Image *frame)
      {
        if (!WriterColorspaceIsRGB(frame))
          return FailWriter(frame, ImageError, "UnableToTransformColorspace");
        char header[MaxTextSize];
        // The pixel bytes follow the newline directly, so a 640 by 480 frame starts with "640 480"
        // and a newline, then rows of 1920 bytes.
        std::snprintf(header, sizeof(header), "%lu %lu\n", frame->columns, frame->rows);
        WriteBlobString(frame, header);
        return EncodeRows(frame, {.row_bytes = 3 * static_cast<std::size_t>(frame->columns)},
                          [frame](unsigned long, const PixelPacket *p, const IndexPacket *,
                                  unsigned char *q) { ExportRGBRow(p, frame->columns, q); });
      });
}

namespace
{
const FormatRow format_rows[] = {
    {.tag = "MTV",
     .description = "MTV Raytracing image format",
     .decoder = ReadMTVImage,
     .encoder = WriteMTVImage},
};
} // namespace

void RegisterMTVImage()
{
  RegisterFormatRows("MTV", format_rows);
}

void UnregisterMTVImage()
{
  UnregisterFormatRows(format_rows);
}
