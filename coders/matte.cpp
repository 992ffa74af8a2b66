// Matte writer: an image's opacity channel as a gray image.
#include <cstdio>
#include <string>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/cache.h"
#include "quarle/read_write.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/path.h"
#include "quarle/utility.h"

namespace
{
// Writes the opacity of every pixel as the gray level of a QIFF image.
bool WriteMATTEImage(const ImageInfo *image_info, Image *image)
{
  // Tested before the clone, so an image without the channel fails without the cost of a copy.
  if (!image->matte)
    return FailWriter(image, CoderError, "ImageDoesNotHaveAMatteChannel");
  // The gray levels go into a copy of the same size, so the caller's pixels stay untouched and one
  // x and y serve both images.
  ImagePtr matte(CloneImage(image, image->columns, image->rows, true, &image->exception));
  if (matte == nullptr)
    return false;
  // The loop below stores colours and no colormap indexes, so the copy must be true colour first.
  if (!SetImageType(matte.get(), TrueColorType))
    return false;
  for (long y = 0; y < static_cast<long>(image->rows); y++)
  {
    const PixelPacket *p = AcquireImagePixels(image, 0, y, image->columns, 1, &image->exception);
    PixelPacket *q = SetImagePixels(matte.get(), 0, y, matte->columns, 1);
    if (p == nullptr || q == nullptr)
      return ThrowWriterStop(image, WriterStop::UnreadableRow);
    // The stored opacity is copied without inversion: 200 becomes the gray 200, 200, 200, itself
    // fully opaque.
    for (unsigned long x = 0; x < image->columns; x++)
      q[x] = PixelPacket{p[x].opacity, p[x].opacity, p[x].opacity, FullyOpaque};
    if (!SyncImagePixels(matte.get()))
      return ThrowWriterStop(image, WriterStop::UnreadableRow);
    // A false return from the progress report ends the write as cancelled, before any output is
    // started.
    if (!ReportRowProgress(image, SaveImageTag, y, &image->exception))
      return ThrowWriterStop(image, WriterStop::Cancelled);
  }
  // The prefix must not cut the name: one that no longer fits is refused.
  if (!CopyFileName(matte->filename, std::string("QIFF:") + image->filename, &image->exception))
    return false;
  const bool status = WriteImage(image_info, matte.get());
  // The nested write leaves its error on the copy, which is freed on return, so the error is
  // carried over to the caller's image.
  if (!status)
    ThrowException(&image->exception, matte->exception.severity, matte->exception.reason,
                   matte->exception.description);
  return status;
}

// With no decoder in the row, the format can only be written.
const FormatRow format_rows[] = {
    {.tag = "MATTE", .description = "MATTE format", .encoder = WriteMATTEImage, .raw = true},
};
} // namespace

void RegisterMATTEImage()
{
  RegisterFormatRows("MATTE", format_rows);
}

void UnregisterMATTEImage()
{
  UnregisterFormatRows(format_rows);
}
