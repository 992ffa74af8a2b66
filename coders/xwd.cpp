// X Windows window dump coder: dumps are detected, and every read or write
// reports that no X Window library is available.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/x_server.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A small header size and file version 7 in either byte order.
bool IsXWD(const unsigned char *magic, const std::size_t length)
{
  return length >= 8 && magic[1] == 0 && magic[2] == 0 &&
         (std::memcmp(magic + 4, "\007\000\000", 3) == 0 ||
          std::memcmp(magic + 5, "\000\000\007", 3) == 0);
}

Image *ReadXWDImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  return RefuseXServerRead(image_info, exception);
}

bool WriteXWDImage(const ImageInfo *, Image *image)
{
  return RefuseXServerWrite(image);
}

const FormatRow format_rows[] = {
    {.tag = "XWD",
     .description = "X Windows system window dump (color)",
     .decoder = ReadXWDImage,
     .encoder = WriteXWDImage,
     .magic = IsXWD,
     .adjoin = false},
};
} // namespace

void RegisterXWDImage()
{
  RegisterFormatRows("XWD", format_rows);
}

void UnregisterXWDImage()
{
  UnregisterFormatRows(format_rows);
}
