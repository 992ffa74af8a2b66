// Visual image directory coder.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterVIDImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("VID");
  entry->description = AcquireString("Visual Image Directory");
  entry->module = AcquireString("VID");
  RegisterQuarleInfo(entry);
}

void UnregisterVIDImage()
{
  UnregisterQuarleInfo("VID");
}
