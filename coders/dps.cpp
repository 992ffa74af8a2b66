// Display PostScript interpreter reader: no such interpreter exists here.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// Records that the interpreter is missing; always null.
Image *ReadDPSImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  ThrowException(exception, MissingDelegateError, "DPSLibraryIsNotAvailable", image_info->filename);
  return nullptr;
}

const FormatRow format_rows[] = {
    {.tag = "DPS",
     .description = "Display Postscript Interpreter",
     .decoder = ReadDPSImage,
     .blob_support = false},
};
} // namespace

void RegisterDPSImage()
{
  RegisterFormatRows("DPS", format_rows);
}

void UnregisterDPSImage()
{
  UnregisterFormatRows(format_rows);
}
