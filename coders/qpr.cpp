// In-memory registry format.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "QPR", .description = "Quarle Persistent Registry", .adjoin = false, .stealth = true},
    {.tag = "QPRI",
     .description = "Quarle Persistent Registry",
     .module = "QPRI",
     .adjoin = false,
     .stealth = true},
};
} // namespace

void RegisterQPRImage()
{
  RegisterFormatRows("QPR", format_rows);
}

void UnregisterQPRImage()
{
  UnregisterFormatRows(format_rows);
}
