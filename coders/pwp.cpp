// Seattle Film Works multi-image PWP reader.
#include <cstddef>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A multi-image file's "SFW95" header.
bool IsPWP(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 5 && LocaleNCompare(text, "SFW95", 5) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "PWP", .description = "Seattle Film Works", .magic = IsPWP},
};
} // namespace

void RegisterPWPImage()
{
  RegisterFormatRows("PWP", format_rows);
}

void UnregisterPWPImage()
{
  UnregisterFormatRows(format_rows);
}
