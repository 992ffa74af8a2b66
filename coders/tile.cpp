// Tile pseudo format: an image of the size option tiled with a texture.
#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/generated_images.h"
#include "quarle/composite.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/monitor.h"
#include "quarle/utility.h"

namespace
{
// Fills the canvas with the background through SetImage, then copies the texture over it tile by
// tile, left to right and top to bottom. The size and name checks come first, so a request lacking
// either ends before a texture is read.
Image *ReadTILEImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (image->columns == 0 || image->rows == 0)
    return FailReader(exception, OptionError, "MustSpecifyImageSize", image);
  if (image_info->filename[0] == '\0')
    return FailReader(exception, OptionError, "MustSpecifyAnImageName", image);
  ImagePtr texture(ReadArgumentImage(image_info, exception));
  if (texture == nullptr)
    return AbortReader(image);
  if (!CheckImageHeader(image, 0, 1, "ImproperImageHeader", exception))
    return AbortReader(image);
  if (!SetImage(image, FullyOpaque))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  const long rows = static_cast<long>(image->rows), columns = static_cast<long>(image->columns);
  const long step_y = static_cast<long>(texture->rows),
             step_x = static_cast<long>(texture->columns);
  // The loops step by the texture's size from the top left corner: a canvas 100 columns wide with
  // a texture of 40 gets tiles at x = 0, 40 and 80, the last reaching 20 columns past the edge.
  for (long y = 0; y < rows; y += step_y)
  {
    for (long x = 0; x < columns; x += step_x)
      if (!CompositeImage(image, CopyComposite, texture.get(), x, y))
        return FailReader(exception, CorruptImageError, "UnableToReadImageData", image);
    // Progress counts canvas rows, not tiles. A refusal ends the tiling but still returns the
    // image, with the rows below left as background.
    if (!ReportProgress(LoadImageTag, y, image->rows, exception))
      break;
  }
  return image;
}

const FormatRow format_rows[] = {
    {.tag = "TILE",
     .description = "Tile image with a texture",
     .decoder = ReadTILEImage,
     .raw = true},
};
} // namespace

void RegisterTILEImage()
{
  RegisterFormatRows("TILE", format_rows);
}

void UnregisterTILEImage()
{
  UnregisterFormatRows(format_rows);
}
