// Utah run-length encoded image reader.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The Utah RLE magic number 0xCC52.
bool IsRLE(const unsigned char *magic, const std::size_t length)
{
  return length >= 2 && std::memcmp(magic, "\122\314", 2) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "RLE", .description = "Utah Run length encoded image", .magic = IsRLE, .adjoin = false},
};
} // namespace

void RegisterRLEImage()
{
  RegisterFormatRows("RLE", format_rows);
}

void UnregisterRLEImage()
{
  UnregisterFormatRows(format_rows);
}
