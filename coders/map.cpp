// Raw colormap and index coder.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "MAP", .description = "Colormap intensities and indices", .adjoin = false, .raw = true},
};
} // namespace

void RegisterMAPImage()
{
  RegisterFormatRows("MAP", format_rows);
}

void UnregisterMAPImage()
{
  UnregisterFormatRows(format_rows);
}
