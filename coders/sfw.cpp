// Seattle Film Works SFW reader.
#include <cstddef>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A single-image file's "SFW94" header.
bool IsSFW(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 5 && LocaleNCompare(text, "SFW94", 5) == 0;
}
} // namespace

void RegisterSFWImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("SFW");
  entry->magic = IsSFW;
  entry->adjoin = 0;
  entry->description = AcquireString("Seattle Film Works");
  entry->module = AcquireString("SFW");
  RegisterQuarleInfo(entry);
}

void UnregisterSFWImage()
{
  UnregisterQuarleInfo("SFW");
}
