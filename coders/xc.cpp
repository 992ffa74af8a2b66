// XC pseudo format: a constant colour image.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "XC", .description = "Constant image uniform color", .adjoin = false, .raw = true},
};
} // namespace

void RegisterXCImage()
{
  RegisterFormatRows("XC", format_rows);
}

void UnregisterXCImage()
{
  UnregisterFormatRows(format_rows);
}
