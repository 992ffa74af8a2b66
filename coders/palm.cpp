// Palm pixmap coder.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "PALM", .description = "Palm pixmap", .adjoin = false, .seekable_stream = true},
};
} // namespace

void RegisterPALMImage()
{
  RegisterFormatRows("PALM", format_rows);
}

void UnregisterPALMImage()
{
  UnregisterFormatRows(format_rows);
}
