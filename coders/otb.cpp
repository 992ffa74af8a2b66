// On-the-air bitmap coder.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "OTB", .description = "On-the-air bitmap", .adjoin = false},
};
} // namespace

void RegisterOTBImage()
{
  RegisterFormatRows("OTB", format_rows);
}

void UnregisterOTBImage()
{
  UnregisterFormatRows(format_rows);
}
