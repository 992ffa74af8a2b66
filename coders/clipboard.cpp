// System clipboard coder: reads the image on the process's clipboard and puts
// an image on it (platform/clipboard.h).
#include <algorithm>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "platform/clipboard.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/utility.h"

namespace
{
// The clipboard's image, opaque, as columns x rows taken from its top-left
// corner (the clipboard's own size when the options give none); the part
// outside the clipboard's image is black.
Image *ReadCLIPBOARDImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  ImagePtr bitmap(GetClipboardImage(exception));
  if (bitmap == nullptr)
  {
    if (exception->severity != UndefinedException)
      return AbortReader(image);
    return FailReader(exception, CoderError, "NoBitmapOnClipboard", image);
  }
  if (image->columns == 0 || image->rows == 0)
  {
    image->columns = bitmap->columns;
    image->rows = bitmap->rows;
  }
  if (!CheckImageHeader(image, 0, 1, "UnableToCreateBitmap", exception))
    return AbortReader(image);
  if (image_info->ping)
    return CloseReader(image);
  const unsigned long shared = std::min(image->columns, bitmap->columns);
  RowWriter target(image);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    PixelPacket *q = target.Begin(y);
    if (q == nullptr)
      break;
    PixelPacket black{};
    black.opacity = FullyOpaque;
    std::fill(q, q + image->columns, black);
    if (y < bitmap->rows)
    {
      const PixelPacket *p =
          AcquireImagePixels(bitmap.get(), 0, static_cast<long>(y), shared, 1, exception);
      if (p == nullptr)
        break;
      for (unsigned long x = 0; x < shared; x++)
      {
        q[x] = p[x];
        q[x].opacity = FullyOpaque;
      }
    }
    if (!target.End())
      break;
  }
  return CloseReader(image);
}

// Puts a copy of the image on the clipboard; false with the reason in the
// image's exception when the copy cannot be made.
bool WriteCLIPBOARDImage(const ImageInfo *, Image *image)
{
  return SetClipboardImage(image, &image->exception);
}

const FormatRow format_rows[] = {
    {.tag = "CLIPBOARD",
     .description = "the system clipboard",
     .decoder = ReadCLIPBOARDImage,
     .encoder = WriteCLIPBOARDImage,
     .adjoin = false},
};
} // namespace

void RegisterCLIPBOARDImage()
{
  RegisterFormatRows("CLIPBOARD", format_rows);
}

void UnregisterCLIPBOARDImage()
{
  UnregisterFormatRows(format_rows);
}
