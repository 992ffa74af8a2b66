// Matte writer: an image's opacity channel as a gray image.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "MATTE", .description = "MATTE format", .raw = true},
};
} // namespace

void RegisterMATTEImage()
{
  RegisterFormatRows("MATTE", format_rows);
}

void UnregisterMATTEImage()
{
  UnregisterFormatRows(format_rows);
}
