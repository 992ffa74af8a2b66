// Wireless bitmap coder.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterWBMPImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("WBMP");
  entry->adjoin = 0;
  entry->description = AcquireString("Wireless Bitmap (level 0) image");
  entry->module = AcquireString("WBMP");
  RegisterQuarleInfo(entry);
}

void UnregisterWBMPImage()
{
  UnregisterQuarleInfo("WBMP");
}
