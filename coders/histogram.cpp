// Histogram writer: a picture of an image's colour histograms.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "HISTOGRAM", .description = "Histogram of the image", .adjoin = false},
};
} // namespace

void RegisterHISTOGRAMImage()
{
  RegisterFormatRows("HISTOGRAM", format_rows);
}

void UnregisterHISTOGRAMImage()
{
  UnregisterFormatRows(format_rows);
}
