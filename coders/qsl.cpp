// Quarle scripting language coder.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "QSL", .description = "Quarle Scripting Language"},
};
} // namespace

void RegisterQSLImage()
{
  RegisterFormatRows("QSL", format_rows);
}

void UnregisterQSLImage()
{
  UnregisterFormatRows(format_rows);
}
