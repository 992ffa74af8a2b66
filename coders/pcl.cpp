// Printer Control Language writer.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A printer reset followed by another escape.
bool IsPCL(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && std::memcmp(magic, "\033E\033", 3) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "PCL", .description = "Page Control Language", .magic = IsPCL, .adjoin = false},
};
} // namespace

void RegisterPCLImage()
{
  RegisterFormatRows("PCL", format_rows);
}

void UnregisterPCLImage()
{
  UnregisterFormatRows(format_rows);
}
