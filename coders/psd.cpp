// Adobe Photoshop coder.
#include <cstddef>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The "8BPS" signature.
bool IsPSD(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 4 && LocaleNCompare(text, "8BPS", 4) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "PSD", .description = "Adobe Photoshop bitmap", .magic = IsPSD},
};
} // namespace

void RegisterPSDImage()
{
  RegisterFormatRows("PSD", format_rows);
}

void UnregisterPSDImage()
{
  UnregisterFormatRows(format_rows);
}
