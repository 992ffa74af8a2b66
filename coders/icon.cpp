// Microsoft icon and cursor reader.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "CUR",
     .description = "Microsoft icon",
     .module = "CUR",
     .adjoin = false,
     .seekable_stream = true},
    {.tag = "ICO", .description = "Microsoft icon", .adjoin = false, .seekable_stream = true},
    {.tag = "ICON", .description = "Microsoft icon", .adjoin = false, .seekable_stream = true},
};
} // namespace

void RegisterICONImage()
{
  RegisterFormatRows("ICON", format_rows);
}

void UnregisterICONImage()
{
  UnregisterFormatRows(format_rows);
}
