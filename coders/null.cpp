// NULL pseudo format: a constant image, and a writer that discards.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "NULL", .description = "Constant image of uniform color", .adjoin = false},
};
} // namespace

void RegisterNULLImage()
{
  RegisterFormatRows("NULL", format_rows);
}

void UnregisterNULLImage()
{
  UnregisterFormatRows(format_rows);
}
