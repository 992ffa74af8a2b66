// PostScript language level 3 writer.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "EPS3", .description = "Adobe Level III Encapsulated PostScript"},
    {.tag = "PS3", .description = "Adobe Level III PostScript"},
};
} // namespace

void RegisterPS3Image()
{
  RegisterFormatRows("PS3", format_rows);
}

void UnregisterPS3Image()
{
  UnregisterFormatRows(format_rows);
}
