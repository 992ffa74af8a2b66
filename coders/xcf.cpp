// GIMP XCF reader.
#include <cstddef>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The "gimp xcf" file type.
bool IsXCF(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length > 7 && LocaleNCompare(text, "gimp xcf", 8) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "XCF", .description = "GIMP image", .magic = IsXCF, .seekable_stream = true},
};
} // namespace

void RegisterXCFImage()
{
  RegisterFormatRows("XCF", format_rows);
}

void UnregisterXCFImage()
{
  UnregisterFormatRows(format_rows);
}
