// Photo CD coder.
#include <cstddef>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// "PCD_" at the start of the image pack's second sector.
bool IsPCD(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length > 2051 && LocaleNCompare(text + 2048, "PCD_", 4) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "PCD", .description = "Photo CD", .magic = IsPCD, .adjoin = false},
    {.tag = "PCDS", .description = "Photo CD", .adjoin = false},
};
} // namespace

void RegisterPCDImage()
{
  RegisterFormatRows("PCD", format_rows);
}

void UnregisterPCDImage()
{
  UnregisterFormatRows(format_rows);
}
