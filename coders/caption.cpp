// Image caption coder: text set in a box.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "CAPTION", .description = "Image caption", .adjoin = false},
};
} // namespace

void RegisterCAPTIONImage()
{
  RegisterFormatRows("CAPTION", format_rows);
}

void UnregisterCAPTIONImage()
{
  UnregisterFormatRows(format_rows);
}
