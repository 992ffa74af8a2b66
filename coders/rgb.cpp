// Raw red, green and blue sample coder.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "RGB", .description = "Raw red, green, and blue samples", .raw = true},
    {.tag = "RGBA", .description = "Raw red, green, blue, and matte samples", .raw = true},
};
} // namespace

void RegisterRGBImage()
{
  RegisterFormatRows("RGB", format_rows);
}

void UnregisterRGBImage()
{
  UnregisterFormatRows(format_rows);
}
