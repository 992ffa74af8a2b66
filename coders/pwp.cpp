// Seattle Film Works multi-image PWP reader.
#include <cstddef>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A multi-image file's "SFW95" header.
bool IsPWP(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 5 && LocaleNCompare(text, "SFW95", 5) == 0;
}
} // namespace

void RegisterPWPImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("PWP");
  entry->magic = IsPWP;
  entry->description = AcquireString("Seattle Film Works");
  entry->module = AcquireString("PWP");
  RegisterQuarleInfo(entry);
}

void UnregisterPWPImage()
{
  UnregisterQuarleInfo("PWP");
}
