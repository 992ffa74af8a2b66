// Quarle vector graphics coder.
#include <cstddef>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A drawing that opens a graphic context first.
bool IsQVG(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 20 && LocaleNCompare(text, "push graphic-context", 20) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "QVG",
     .description = "Quarle Vector Graphics",
     .magic = IsQVG,
     .adjoin = false,
     .seekable_stream = true},
};
} // namespace

void RegisterQVGImage()
{
  RegisterFormatRows("QVG", format_rows);
}

void UnregisterQVGImage()
{
  UnregisterFormatRows(format_rows);
}
