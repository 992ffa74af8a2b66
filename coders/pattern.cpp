// Predefined fill patterns.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "PATTERN", .description = "Predefined pattern", .adjoin = false},
};
} // namespace

void RegisterPATTERNImage()
{
  RegisterFormatRows("PATTERN", format_rows);
}

void UnregisterPATTERNImage()
{
  UnregisterFormatRows(format_rows);
}
