// X Windows pixmap and personal icon coder.
#include <cstddef>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The "/* XPM */" comment that opens the C text.
bool IsXPM(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length > 8 && LocaleNCompare(text + 1, "* XPM *", 7) == 0;
}
} // namespace

void RegisterXPMImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("PICON");
  entry->adjoin = 0;
  entry->description = AcquireString("Personal Icon");
  entry->module = AcquireString("PICON");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("PM");
  entry->adjoin = 0;
  entry->description = AcquireString("X Windows system pixmap (color)");
  entry->module = AcquireString("XPM");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("XPM");
  entry->magic = IsXPM;
  entry->adjoin = 0;
  entry->description = AcquireString("X Windows system pixmap (color)");
  entry->module = AcquireString("XPM");
  RegisterQuarleInfo(entry);
}

void UnregisterXPMImage()
{
  UnregisterQuarleInfo("PICON");
  UnregisterQuarleInfo("PM");
  UnregisterQuarleInfo("XPM");
}
