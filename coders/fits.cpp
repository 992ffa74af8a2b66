// Flexible Image Transport System coder.
#include <cstddef>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A FITS primary header.
bool IsFITS(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 6 &&
         (LocaleNCompare(text, "IT0", 3) == 0 || LocaleNCompare(text, "SIMPLE", 6) == 0);
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "FITS",
     .description = "Flexible Image Transport System",
     .magic = IsFITS,
     .adjoin = false},
};
} // namespace

void RegisterFITSImage()
{
  RegisterFormatRows("FITS", format_rows);
}

void UnregisterFITSImage()
{
  UnregisterFormatRows(format_rows);
}
