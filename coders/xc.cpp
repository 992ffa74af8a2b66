// XC pseudo format: a constant colour image.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterXCImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("XC");
  entry->adjoin = 0;
  entry->raw = 1;
  entry->description = AcquireString("Constant image uniform color");
  entry->module = AcquireString("XC");
  RegisterQuarleInfo(entry);
}

void UnregisterXCImage()
{
  UnregisterQuarleInfo("XC");
}
