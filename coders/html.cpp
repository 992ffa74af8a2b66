// HTML writer: a web page with a client-side image map.
#include <cstddef>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A document that opens with its html element.
bool IsHTML(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 5 && LocaleNCompare(text, "<html", 5) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "HTM",
     .description = "Hypertext Markup Language and a client-side image map",
     .magic = IsHTML,
     .adjoin = false},
    {.tag = "HTML",
     .description = "Hypertext Markup Language and a client-side image map",
     .module = NoModuleName,
     .magic = IsHTML,
     .adjoin = false},
    {.tag = "SHTML",
     .description = "Hypertext Markup Language and a client-side image map",
     .magic = IsHTML,
     .adjoin = false},
};
} // namespace

void RegisterHTMLImage()
{
  RegisterFormatRows("HTML", format_rows);
}

void UnregisterHTMLImage()
{
  UnregisterFormatRows(format_rows);
}
