// X Windows pixmap and personal icon coder.
#include <cstddef>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The "/* XPM */" comment that opens the C text.
bool IsXPM(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length > 8 && LocaleNCompare(text + 1, "* XPM *", 7) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "PICON", .description = "Personal Icon", .module = "PICON", .adjoin = false},
    {.tag = "PM", .description = "X Windows system pixmap (color)", .adjoin = false},
    {.tag = "XPM",
     .description = "X Windows system pixmap (color)",
     .magic = IsXPM,
     .adjoin = false},
};
} // namespace

void RegisterXPMImage()
{
  RegisterFormatRows("XPM", format_rows);
}

void UnregisterXPMImage()
{
  UnregisterFormatRows(format_rows);
}
