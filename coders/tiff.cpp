// TIFF and pyramid TIFF coder (libtiff).
#include <array>
#include <cstddef>
#include <cstring>

#include <tiff.h>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The byte-order mark and the number 42, big- or little-endian.
bool IsTIFF(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && (std::memcmp(magic, "\115\115\000\052", 4) == 0 ||
                         std::memcmp(magic, "\111\111\052\000", 4) == 0);
}
} // namespace

namespace
{
// The records of the module; version is the TIFF version number, 42.
std::array<FormatRow, 3> FormatRows(const char *version)
{
  return {{{.tag = "PTIF",
            .description = "Pyramid encoded TIFF",
            .adjoin = false,
            .seekable_stream = true},
           {.tag = "TIF",
            .description = "Tagged Image File Format",
            .version = version,
            .seekable_stream = true},
           {.tag = "TIFF",
            .description = "Tagged Image File Format",
            .version = version,
            .magic = IsTIFF,
            .seekable_stream = true}}};
}
} // namespace

void RegisterTIFFImage()
{
  char version[MaxTextSize];
  FormatString(version, "%d", TIFF_VERSION_CLASSIC);
  RegisterFormatRows("TIFF", FormatRows(version));
}

void UnregisterTIFFImage()
{
  UnregisterFormatRows(FormatRows(nullptr));
}
