// Visual image directory coder.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "VID", .description = "Visual Image Directory"},
};
} // namespace

void RegisterVIDImage()
{
  RegisterFormatRows("VID", format_rows);
}

void UnregisterVIDImage()
{
  UnregisterFormatRows(format_rows);
}
