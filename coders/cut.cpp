// DR Halo CUT reader.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "CUT", .description = "DR Halo", .seekable_stream = true},
};
} // namespace

void RegisterCUTImage()
{
  RegisterFormatRows("CUT", format_rows);
}

void UnregisterCUTImage()
{
  UnregisterFormatRows(format_rows);
}
