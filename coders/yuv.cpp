// Raw CCIR 601 YUV coder.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "YUV", .description = "CCIR 601 4:1:1 or 4:2:2", .adjoin = false, .raw = true},
};
} // namespace

void RegisterYUVImage()
{
  RegisterFormatRows("YUV", format_rows);
}

void UnregisterYUVImage()
{
  UnregisterFormatRows(format_rows);
}
