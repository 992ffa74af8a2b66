// Image label coder: text rendered as an image.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "LABEL", .description = "Image label", .adjoin = false},
};
} // namespace

void RegisterLABELImage()
{
  RegisterFormatRows("LABEL", format_rows);
}

void UnregisterLABELImage()
{
  UnregisterFormatRows(format_rows);
}
