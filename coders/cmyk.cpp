// Raw cyan, magenta, yellow and black sample coder.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "CMYK", .description = "Raw cyan, magenta, yellow, and black samples", .raw = true},
    {.tag = "CMYKA",
     .description = "Raw cyan, magenta, yellow, black, and opacity samples",
     .raw = true},
};
} // namespace

void RegisterCMYKImage()
{
  RegisterFormatRows("CMYK", format_rows);
}

void UnregisterCMYKImage()
{
  UnregisterFormatRows(format_rows);
}
