// Adobe Photoshop coder.
#include <cstddef>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The "8BPS" signature.
bool IsPSD(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 4 && LocaleNCompare(text, "8BPS", 4) == 0;
}
} // namespace

void RegisterPSDImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("PSD");
  entry->magic = IsPSD;
  entry->description = AcquireString("Adobe Photoshop bitmap");
  entry->module = AcquireString("PSD");
  RegisterQuarleInfo(entry);
}

void UnregisterPSDImage()
{
  UnregisterQuarleInfo("PSD");
}
