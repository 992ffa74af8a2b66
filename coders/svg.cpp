// Scalable Vector Graphics writer.
#include <cstddef>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// An XML declaration: "?xml" after its opening "<".
bool IsSVG(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 5 && LocaleNCompare(text + 1, "?xml", 4) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "SVG", .description = "Scalable Vector Gaphics", .magic = IsSVG},
};
} // namespace

void RegisterSVGImage()
{
  RegisterFormatRows("SVG", format_rows);
}

void UnregisterSVGImage()
{
  UnregisterFormatRows(format_rows);
  UnregisterQuarleInfo("XML");
}
