// PSX TIM reader.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "TIM", .description = "PSX TIM"},
};
} // namespace

void RegisterTIMImage()
{
  RegisterFormatRows("TIM", format_rows);
}

void UnregisterTIMImage()
{
  UnregisterFormatRows(format_rows);
}
