// Wireless bitmap coder.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "WBMP", .description = "Wireless Bitmap (level 0) image", .adjoin = false},
};
} // namespace

void RegisterWBMPImage()
{
  RegisterFormatRows("WBMP", format_rows);
}

void UnregisterWBMPImage()
{
  UnregisterFormatRows(format_rows);
}
