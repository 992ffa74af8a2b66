// MPEG video coder through delegates.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A sequence header start code.
bool IsMPEG(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && std::memcmp(magic, "\000\000\001\263", 4) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "MPEG", .description = "MPEG Video Stream", .magic = IsMPEG, .blob_support = false},
    {.tag = "MPG", .description = "MPEG Video Stream", .magic = IsMPEG, .blob_support = false},
    {.tag = "M2V", .description = "MPEG Video Stream", .magic = IsMPEG, .blob_support = false},
};
} // namespace

void RegisterMPEGImage()
{
  RegisterFormatRows("MPEG", format_rows);
}

void UnregisterMPEGImage()
{
  UnregisterFormatRows(format_rows);
}
