// VICAR rasterfile coder.
#include <cstddef>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A VICAR label or a JPL header.
bool IsVICAR(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 7 &&
         (LocaleNCompare(text, "LBLSIZE", 7) == 0 || LocaleNCompare(text, "NJPL1I", 6) == 0);
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "VICAR", .description = "VICAR rasterfile format", .magic = IsVICAR, .adjoin = false},
};
} // namespace

void RegisterVICARImage()
{
  RegisterFormatRows("VICAR", format_rows);
}

void UnregisterVICARImage()
{
  UnregisterFormatRows(format_rows);
}
