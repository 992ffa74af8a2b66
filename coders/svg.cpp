// Scalable Vector Graphics writer.
#include <cstddef>

#include "coders/coders.h"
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

void RegisterSVGImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("SVG");
  entry->magic = IsSVG;
  entry->description = AcquireString("Scalable Vector Gaphics");
  entry->module = AcquireString("SVG");
  RegisterQuarleInfo(entry);
}

void UnregisterSVGImage()
{
  UnregisterQuarleInfo("SVG");
  UnregisterQuarleInfo("XML");
}
