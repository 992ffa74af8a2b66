// MTV ray-tracer image coder.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "MTV", .description = "MTV Raytracing image format"},
};
} // namespace

void RegisterMTVImage()
{
  RegisterFormatRows("MTV", format_rows);
}

void UnregisterMTVImage()
{
  UnregisterFormatRows(format_rows);
}
