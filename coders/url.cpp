// Web address pseudo formats.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "HTTP", .description = "Uniform Resource Locator (http://)", .stealth = true},
    {.tag = "FTP", .description = "Uniform Resource Locator (ftp://)", .stealth = true},
    {.tag = "FILE", .description = "Uniform Resource Locator (file://)", .stealth = true},
};
} // namespace

void RegisterURLImage()
{
  RegisterFormatRows("URL", format_rows);
}

void UnregisterURLImage()
{
  UnregisterFormatRows(format_rows);
}
