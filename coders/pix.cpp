// Alias/Wavefront PIX reader.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "PIX", .description = "Alias/Wavefront RLE image format"},
};
} // namespace

void RegisterPIXImage()
{
  RegisterFormatRows("PIX", format_rows);
}

void UnregisterPIXImage()
{
  UnregisterFormatRows(format_rows);
}
