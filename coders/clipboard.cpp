// System clipboard coder.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "CLIPBOARD", .description = "the system clipboard", .adjoin = false},
};
} // namespace

void RegisterCLIPBOARDImage()
{
  RegisterFormatRows("CLIPBOARD", format_rows);
}

void UnregisterCLIPBOARDImage()
{
  UnregisterFormatRows(format_rows);
}
