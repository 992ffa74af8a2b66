// Microsoft Windows packed device-independent bitmap coder.
#include <cstddef>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The low half of the 40-byte info header's size word.
bool IsDIB(const unsigned char *magic, const std::size_t length)
{
  return length >= 2 && magic[0] == 0x28 && magic[1] == 0x00;
}
} // namespace

void RegisterDIBImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("DIB");
  entry->magic = IsDIB;
  entry->adjoin = 0;
  entry->stealth = 1;
  entry->description = AcquireString("Microsoft Windows 3.X Packed Device-Independent Bitmap");
  entry->module = AcquireString("DIB");
  RegisterQuarleInfo(entry);
}

void UnregisterDIBImage()
{
  UnregisterQuarleInfo("DIB");
}
