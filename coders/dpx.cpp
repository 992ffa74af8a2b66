// Digital Moving Picture Exchange coder.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The magic word in either byte order.
bool IsDPX(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && (std::memcmp(magic, "SDPX", 4) == 0 || std::memcmp(magic, "XPDS", 4) == 0);
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "DPX", .description = "Digital Moving Picture Exchange", .magic = IsDPX},
};
} // namespace

void RegisterDPXImage()
{
  RegisterFormatRows("DPX", format_rows);
}

void UnregisterDPXImage()
{
  UnregisterFormatRows(format_rows);
}
