// X server image coder: registers the X tag; no X server is reached.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "X", .description = "X Image", .adjoin = false},
};
} // namespace

void RegisterXImage()
{
  RegisterFormatRows("X", format_rows);
}

void UnregisterXImage()
{
  UnregisterFormatRows(format_rows);
}
