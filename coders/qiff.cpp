// The library's native image file format: registration of the QIFF tag; the
// codec is in qiff_codec.cpp.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/qiff_codec.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "QIFF",
     .description = "Quarle Image File Format",
     .decoder = ReadQIFFImage,
     .encoder = WriteQIFFImage,
     .magic = IsQIFF,
     .sequential_read = true},
};
} // namespace

void RegisterQIFFImage()
{
  RegisterFormatRows("QIFF", format_rows);
}

void UnregisterQIFFImage()
{
  UnregisterFormatRows(format_rows);
}
