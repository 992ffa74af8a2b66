// X server image coder: the X tag is known, and every read or write reports
// that no X Window library is available.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/x_server.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
Image *ReadXImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  return RefuseXServerRead(image_info, exception);
}

bool WriteXImage(const ImageInfo *, Image *image)
{
  return RefuseXServerWrite(image);
}

const FormatRow format_rows[] = {
    {.tag = "X",
     .description = "X Image",
     .decoder = ReadXImage,
     .encoder = WriteXImage,
     .adjoin = false},
};
} // namespace

void RegisterXImage()
{
  RegisterFormatRows("X", format_rows);
}

void UnregisterXImage()
{
  UnregisterFormatRows(format_rows);
}
