// Scitex HandShake reader.
#include <cstddef>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The "CT" that opens a Scitex file.
bool IsSCT(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 2 && LocaleNCompare(text, "CT", 2) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "SCT", .description = "Scitex HandShake", .magic = IsSCT, .adjoin = false},
};
} // namespace

void RegisterSCTImage()
{
  RegisterFormatRows("SCT", format_rows);
}

void UnregisterSCTImage()
{
  UnregisterFormatRows(format_rows);
}
