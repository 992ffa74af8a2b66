// On-the-air bitmap coder.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterOTBImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("OTB");
  entry->adjoin = 0;
  entry->description = AcquireString("On-the-air bitmap");
  entry->module = AcquireString("OTB");
  RegisterQuarleInfo(entry);
}

void UnregisterOTBImage()
{
  UnregisterQuarleInfo("OTB");
}
