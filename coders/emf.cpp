// Windows enhanced and old metafile readers.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The " EMF" signature and version 0x00010000 of the enhanced metafile header.
bool IsEMF(const unsigned char *magic, const std::size_t length)
{
  return length >= 48 && std::memcmp(magic + 40, "\040\105\115\106\000\000\001\000", 8) == 0;
}

// The placeable-metafile key, or a metafile header of type 1 and 9 words.
bool IsWMF(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && (std::memcmp(magic, "\327\315\306\232", 4) == 0 ||
                         std::memcmp(magic, "\001\000\011\000", 4) == 0);
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "EMF",
     .description = "Windows WIN32 API rendered Enhanced Meta File",
     .magic = IsEMF,
     .blob_support = false},
    {.tag = "WMFWIN32",
     .description = "Windows WIN32 API rendered Meta File",
     .module = "WMFWIN32",
     .magic = IsWMF,
     .blob_support = false},
};
} // namespace

void RegisterEMFImage()
{
  RegisterFormatRows("WMF", format_rows);
}

void UnregisterEMFImage()
{
  UnregisterFormatRows(format_rows);
}
