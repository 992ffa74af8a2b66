// HTML writer: a web page with a client-side image map.
#include <cstddef>

#include "coders/coders.h"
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

void RegisterHTMLImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("HTM");
  entry->magic = IsHTML;
  entry->adjoin = 0;
  entry->description = AcquireString("Hypertext Markup Language and a client-side image map");
  entry->module = AcquireString("HTML");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("HTML");
  entry->magic = IsHTML;
  entry->adjoin = 0;
  entry->description = AcquireString("Hypertext Markup Language and a client-side image map");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("SHTML");
  entry->magic = IsHTML;
  entry->adjoin = 0;
  entry->description = AcquireString("Hypertext Markup Language and a client-side image map");
  entry->module = AcquireString("HTML");
  RegisterQuarleInfo(entry);
}

void UnregisterHTMLImage()
{
  UnregisterQuarleInfo("HTM");
  UnregisterQuarleInfo("HTML");
  UnregisterQuarleInfo("SHTML");
}
