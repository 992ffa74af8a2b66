// Khoros Visualization image coder.
#include <cstddef>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The Khoros file identifier and release.
bool IsVIFF(const unsigned char *magic, const std::size_t length)
{
  return length >= 2 && magic[0] == 0xab && magic[1] == 0x01;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "VIFF", .description = "Khoros Visualization image", .magic = IsVIFF},
    {.tag = "XV", .description = "Khoros Visualization image", .module = NoModuleName},
};
} // namespace

void RegisterVIFFImage()
{
  RegisterFormatRows("VIFF", format_rows);
}

void UnregisterVIFFImage()
{
  UnregisterFormatRows(format_rows);
}
