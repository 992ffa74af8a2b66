// Display PostScript interpreter reader.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "DPS", .description = "Display Postscript Interpreter", .blob_support = false},
};
} // namespace

void RegisterDPSImage()
{
  RegisterFormatRows("DPS", format_rows);
}

void UnregisterDPSImage()
{
  UnregisterFormatRows(format_rows);
}
