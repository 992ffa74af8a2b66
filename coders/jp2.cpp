// JPEG-2000 coder.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The type and start of the JP2 signature box.
bool IsJP2(const unsigned char *magic, const std::size_t length)
{
  return length >= 9 && std::memcmp(magic + 4, "\152\120\040\040\015", 5) == 0;
}

// The code stream's start-of-codestream marker.
bool IsJPC(const unsigned char *magic, const std::size_t length)
{
  return length >= 2 && std::memcmp(magic, "\377\117", 2) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "JP2",
     .description = "JPEG-2000 JP2 File Format Syntax",
     .magic = IsJP2,
     .adjoin = false,
     .seekable_stream = true,
     .thread_support = false},
    {.tag = "JPC",
     .description = "JPEG-2000 Code Stream Syntax",
     .module = "JPC",
     .magic = IsJPC,
     .adjoin = false,
     .seekable_stream = true,
     .thread_support = false},
    {.tag = "PGX",
     .description = "JPEG-2000 VM Format",
     .module = "PGX",
     .magic = IsJPC,
     .adjoin = false,
     .seekable_stream = true,
     .thread_support = false},
};
} // namespace

void RegisterJP2Image()
{
  RegisterFormatRows("JP2", format_rows);
}

void UnregisterJP2Image()
{
  UnregisterFormatRows(format_rows);
}
