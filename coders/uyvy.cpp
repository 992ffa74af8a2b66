// Raw interleaved YUV 4:2:2 coder.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "PAL", .description = "16bit/pixel interleaved YUV", .adjoin = false, .raw = true},
    {.tag = "UYVY", .description = "16bit/pixel interleaved YUV", .adjoin = false, .raw = true},
};
} // namespace

void RegisterUYVYImage()
{
  RegisterFormatRows("UYVY", format_rows);
}

void UnregisterUYVYImage()
{
  UnregisterFormatRows(format_rows);
}
