// X Windows bitmap coder.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The first "#define" of the C text.
bool IsXBM(const unsigned char *magic, const std::size_t length)
{
  return length >= 7 && std::memcmp(magic, "#define", 7) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "XBM",
     .description = "X Windows system bitmap (black and white)",
     .magic = IsXBM,
     .adjoin = false},
};
} // namespace

void RegisterXBMImage()
{
  RegisterFormatRows("XBM", format_rows);
}

void UnregisterXBMImage()
{
  UnregisterFormatRows(format_rows);
}
