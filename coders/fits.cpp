// Flexible Image Transport System coder.
#include <cstddef>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A FITS primary header.
bool IsFITS(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 6 &&
         (LocaleNCompare(text, "IT0", 3) == 0 || LocaleNCompare(text, "SIMPLE", 6) == 0);
}
} // namespace

void RegisterFITSImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("FITS");
  entry->magic = IsFITS;
  entry->adjoin = 0;
  entry->description = AcquireString("Flexible Image Transport System");
  entry->module = AcquireString("FITS");
  RegisterQuarleInfo(entry);
}

void UnregisterFITSImage()
{
  UnregisterQuarleInfo("FITS");
}
