// PostScript language level 2 writer.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "EPS2",
     .description = "Adobe Level II Encapsulated PostScript",
     .adjoin = false,
     .seekable_stream = true},
    {.tag = "PS2",
     .description = "Adobe Level II PostScript",
     .module = NoModuleName,
     .seekable_stream = true},
};
} // namespace

void RegisterPS2Image()
{
  RegisterFormatRows("PS2", format_rows);
}

void UnregisterPS2Image()
{
  UnregisterFormatRows(format_rows);
}
