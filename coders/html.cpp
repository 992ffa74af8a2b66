// HTML writer: a web page with a client-side image map.
#include <cstddef>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A document that opens with its html element.
bool IsHTML(const unsigned char *magick, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magick);
  return length >= 5 && LocaleNCompare(text, "<html", 5) == 0;
}
} // namespace

void RegisterHTMLImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("HTM");
  entry->magick = IsHTML;
  entry->adjoin = 0;
  entry->description = AcquireString("Hypertext Markup Language and a client-side image map");
  entry->module = AcquireString("HTML");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("HTML");
  entry->magick = IsHTML;
  entry->adjoin = 0;
  entry->description = AcquireString("Hypertext Markup Language and a client-side image map");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("SHTML");
  entry->magick = IsHTML;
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
