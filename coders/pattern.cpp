// PATTERN pseudo format: the compiled-in fill patterns, alone or tiled over an
// image of the size option.
#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/generated_images.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/utility.h"

namespace
{
// The filename of the request selects the pattern. The handle frees it on each return except the
// one without a size, which releases it to the caller.
Image *ReadPATTERNImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  ImagePtr pattern(
      ReadBuiltinImage(image_info, BuiltinTable::Patterns, image_info->filename, exception));
  if (pattern == nullptr)
    return nullptr;
  if (image_info->size == nullptr)
    return pattern.release();
  Image *image = AllocateImage(image_info);
  if (image->columns == 0 || image->rows == 0)
    return FailReader(exception, OptionError, "MustSpecifyImageSize", image);
  // The ratio of 0 bytes per 1 pixel asks for no file data, since the pixels come from the
  // pattern.
  if (!CheckImageHeader(image, 0, 1, "ImproperImageHeader", exception))
    return AbortReader(image);
  // Must precede SetImage, which fills the canvas with this colour before the tiles go over it.
  image->background_color = pattern->background_color;
  if (!SetImage(image, FullyOpaque) || !TextureImage(image, pattern.get()))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  return image;
}

const FormatRow format_rows[] = {
    {.tag = "PATTERN",
     .description = "Predefined pattern",
     .decoder = ReadPATTERNImage,
     .adjoin = false},
};
} // namespace

void RegisterPATTERNImage()
{
  RegisterFormatRows("PATTERN", format_rows);
}

void UnregisterPATTERNImage()
{
  // Takes the table that was registered, so a row added there is covered here too.
  UnregisterFormatRows(format_rows);
}
