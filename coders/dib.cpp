// Microsoft Windows packed device-independent bitmap coder.
#include <cstddef>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The low half of the 40-byte info header's size word.
bool IsDIB(const unsigned char *magic, const std::size_t length)
{
  return length >= 2 && magic[0] == 0x28 && magic[1] == 0x00;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "DIB",
     .description = "Microsoft Windows 3.X Packed Device-Independent Bitmap",
     .magic = IsDIB,
     .adjoin = false,
     .stealth = true},
};
} // namespace

void RegisterDIBImage()
{
  RegisterFormatRows("DIB", format_rows);
}

void UnregisterDIBImage()
{
  UnregisterFormatRows(format_rows);
}
