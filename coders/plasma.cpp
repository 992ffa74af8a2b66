// Plasma fractal pseudo format.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "PLASMA", .description = "Plasma fractal image", .adjoin = false},
    {.tag = "FRACTAL", .description = "Plasma fractal image", .adjoin = false},
};
} // namespace

void RegisterPLASMAImage()
{
  RegisterFormatRows("PLASMA", format_rows);
}

void UnregisterPLASMAImage()
{
  UnregisterFormatRows(format_rows);
}
