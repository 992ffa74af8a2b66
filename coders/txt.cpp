// Plain text coder.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "TEXT", .description = "Text", .raw = true},
    {.tag = "TXT", .description = "Text"},
};
} // namespace

void RegisterTXTImage()
{
  RegisterFormatRows("TXT", format_rows);
}

void UnregisterTXTImage()
{
  UnregisterFormatRows(format_rows);
}
