// NULL pseudo format: a constant image, and a writer that discards.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/generated_images.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
Image *ReadNULLImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  return ReadConstantColorImage(image_info, false, exception);
}

// Discards the image: writing to NULL always succeeds.
bool WriteNULLImage(const ImageInfo *, Image *)
{
  return true;
}

const FormatRow format_rows[] = {
    {.tag = "NULL",
     .description = "Constant image of uniform color",
     .decoder = ReadNULLImage,
     .encoder = WriteNULLImage,
     .adjoin = false},
};
} // namespace

void RegisterNULLImage()
{
  RegisterFormatRows("NULL", format_rows);
}

void UnregisterNULLImage()
{
  UnregisterFormatRows(format_rows);
}
