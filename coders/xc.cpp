// XC pseudo format: a constant colour image.
#include "coders/coder_frame.h"
#include "coders/generated_images.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/color.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/utility.h"

// Builds an image of one colour, treating the filename as a colour specification instead of
// opening a file. The colour goes into the background and a one-entry colormap, and the pixels are
// filled only after the header check passes. The XC decoder is a thin wrapper that also asks for
// the depth to be set.
Image *ReadConstantColorImage(const ImageInfo *image_info, bool set_depth, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  // Each side left at zero becomes 1, so 0x5 gives 1x5.
  if (image->columns == 0)
    image->columns = 1;
  if (image->rows == 0)
    image->rows = 1;
  CopyFixedText(image->filename, image_info->filename);
  if (!QueryColorDatabase(image_info->filename, &image->background_color, exception))
  {
    DestroyImage(image);
    return nullptr;
  }
  if (!AllocateImageColormap(image, 1))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  image->colormap[0] = image->background_color;
  if (!CheckImageHeader(image, 0, 1, "ImproperImageHeader", exception))
    return AbortReader(image);
  if (!SetImage(image, image->background_color.opacity))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  // Has to follow the fill, because the depth is worked out from the image itself.
  if (set_depth)
    image->depth = static_cast<unsigned int>(GetImageDepth(image));
  return image;
}

namespace
{
Image *ReadXCImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  return ReadConstantColorImage(image_info, true, exception);
}

// No encoder, so XC is only read; no magic, as the input is a colour, not file data.
const FormatRow format_rows[] = {
    {.tag = "XC",
     .description = "Constant image uniform color",
     .decoder = ReadXCImage,
     .adjoin = false,
     .raw = true},
};
} // namespace

void RegisterXCImage()
{
  RegisterFormatRows("XC", format_rows);
}

void UnregisterXCImage()
{
  UnregisterFormatRows(format_rows);
}
