// Seattle Film Works SFW reader.
#include <cstddef>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A single-image file's "SFW94" header.
bool IsSFW(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 5 && LocaleNCompare(text, "SFW94", 5) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "SFW", .description = "Seattle Film Works", .magic = IsSFW, .adjoin = false},
};
} // namespace

void RegisterSFWImage()
{
  RegisterFormatRows("SFW", format_rows);
}

void UnregisterSFWImage()
{
  UnregisterFormatRows(format_rows);
}
