// X-Motif UIL table writer.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "UIL", .description = "X-Motif UIL table", .adjoin = false},
};
} // namespace

void RegisterUILImage()
{
  RegisterFormatRows("UIL", format_rows);
}

void UnregisterUILImage()
{
  UnregisterFormatRows(format_rows);
}
