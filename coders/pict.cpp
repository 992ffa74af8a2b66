// Apple Macintosh QuickDraw/PICT coder.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The version 2 opcodes after the 512-byte header, size and frame.
bool IsPICT(const unsigned char *magic, const std::size_t length)
{
  return length >= 528 && std::memcmp(magic + 522, "\000\021\002\377\014\000", 6) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "PCT",
     .description = "Apple Macintosh QuickDraw/PICT",
     .magic = IsPICT,
     .adjoin = false},
    {.tag = "PICT",
     .description = "Apple Macintosh QuickDraw/PICT",
     .magic = IsPICT,
     .adjoin = false},
};
} // namespace

void RegisterPICTImage()
{
  RegisterFormatRows("PICT", format_rows);
}

void UnregisterPICTImage()
{
  UnregisterFormatRows(format_rows);
}
