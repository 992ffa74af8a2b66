// VICAR rasterfile coder.
#include <cstddef>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A VICAR label or a JPL header.
bool IsVICAR(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 7 &&
         (LocaleNCompare(text, "LBLSIZE", 7) == 0 || LocaleNCompare(text, "NJPL1I", 6) == 0);
}
} // namespace

void RegisterVICARImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("VICAR");
  entry->magic = IsVICAR;
  entry->adjoin = 0;
  entry->description = AcquireString("VICAR rasterfile format");
  entry->module = AcquireString("VICAR");
  RegisterQuarleInfo(entry);
}

void UnregisterVICARImage()
{
  UnregisterQuarleInfo("VICAR");
}
