// Preview contact sheet writer.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "PREVIEW",
     .description = "Show a preview an image enhancement, effect, or f/x",
     .adjoin = false},
};
} // namespace

void RegisterPREVIEWImage()
{
  RegisterFormatRows("PREVIEW", format_rows);
}

void UnregisterPREVIEWImage()
{
  UnregisterFormatRows(format_rows);
}
