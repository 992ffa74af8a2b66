// Web address pseudo formats: reading from web addresses is not available.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// Gives the HTTP, FTP and FILE tags a decoder that reads nothing: each call records a CoderError
// with the file name and returns null, so the reason is found in exception.
Image *ReadURLImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  ThrowException(exception, CoderError,
                 "Pictorvane must be linked with XML library to support URLs",
                 image_info->filename);
  return nullptr;
}

// One decoder serves all three tags, and no row names an encoder.
const FormatRow format_rows[] = {
    {.tag = "HTTP",
     .description = "Uniform Resource Locator (http://)",
     .decoder = ReadURLImage,
     .stealth = true},
    {.tag = "FTP",
     .description = "Uniform Resource Locator (ftp://)",
     .decoder = ReadURLImage,
     .stealth = true},
    {.tag = "FILE",
     .description = "Uniform Resource Locator (file://)",
     .decoder = ReadURLImage,
     .stealth = true},
};
} // namespace

void RegisterURLImage()
{
  RegisterFormatRows("URL", format_rows);
}

void UnregisterURLImage()
{
  UnregisterFormatRows(format_rows);
}
