// Built-in pictures and their C source writer.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "GRANITE", .description = "Granite texture", .adjoin = false},
    {.tag = "H", .description = "Internal format", .adjoin = false, .stealth = true},
    {.tag = "LOGO", .description = "Pictorvane Logo", .adjoin = false},
    {.tag = "QUARLE", .description = "Predefined Quarle Image", .adjoin = false},
    {.tag = "NETSCAPE", .description = "Netscape 216 color cube", .adjoin = false},
    {.tag = "ROSE", .description = "70x46 Truecolor rose", .adjoin = false, .stealth = true},
};
} // namespace

void RegisterQUARLEImage()
{
  RegisterFormatRows("QUARLE", format_rows);
}

void UnregisterQUARLEImage()
{
  UnregisterFormatRows(format_rows);
}
