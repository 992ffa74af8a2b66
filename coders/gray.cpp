// Raw gray sample coder.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "GRAY", .description = "Raw gray samples", .raw = true},
    {.tag = "R", .description = "Raw red samples", .raw = true, .stealth = true},
    {.tag = "C", .description = "Raw cyan samples", .raw = true, .stealth = true},
    {.tag = "G", .description = "Raw green samples", .raw = true, .stealth = true},
    {.tag = "M", .description = "Raw magenta samples", .raw = true, .stealth = true},
    {.tag = "B", .description = "Raw blue samples", .raw = true, .stealth = true},
    {.tag = "Y", .description = "Raw yellow samples", .raw = true, .stealth = true},
    {.tag = "O", .description = "Raw opacity samples", .raw = true, .stealth = true},
    {.tag = "K", .description = "Raw black samples", .raw = true, .stealth = true},
};
} // namespace

void RegisterGRAYImage()
{
  RegisterFormatRows("GRAY", format_rows);
}

void UnregisterGRAYImage()
{
  UnregisterFormatRows(format_rows);
}
