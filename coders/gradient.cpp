// Gradient pseudo format: a gradual passing between two colours.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "GRADIENT",
     .description = "Gradual passing from one shade to another",
     .adjoin = false,
     .raw = true},
};
} // namespace

void RegisterGRADIENTImage()
{
  RegisterFormatRows("GRADIENT", format_rows);
}

void UnregisterGRADIENTImage()
{
  UnregisterFormatRows(format_rows);
}
