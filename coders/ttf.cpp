// Font sample sheets of TrueType and Type 1 fonts.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The TrueType version number 1.0 and the first byte of the table count.
bool IsTTF(const unsigned char *magic, const std::size_t length)
{
  return length >= 5 && std::memcmp(magic, "\000\001\000\000\000", 5) == 0;
}

// The first 14 characters of the "%!PS-AdobeFont-1.0" header.
bool IsPFA(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length > 13 && LocaleNCompare(text, "%!PS-AdobeFont", 14) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "TTF", .description = "TrueType font", .magic = IsTTF, .adjoin = false},
    {.tag = "PFA",
     .description = "Postscript Type 1 font (ASCII)",
     .magic = IsPFA,
     .adjoin = false},
    {.tag = "PFB",
     .description = "Postscript Type 1 font (binary)",
     .magic = IsPFA,
     .adjoin = false},
};
} // namespace

void RegisterTTFImage()
{
  RegisterFormatRows("TTF", format_rows);
}

void UnregisterTTFImage()
{
  UnregisterFormatRows(format_rows);
}
