// NULL pseudo format: a constant image, and a writer that discards.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterNULLImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("NULL");
  entry->adjoin = 0;
  entry->description = AcquireString("Constant image of uniform color");
  entry->module = AcquireString("NULL");
  RegisterQuarleInfo(entry);
}

void UnregisterNULLImage()
{
  UnregisterQuarleInfo("NULL");
}
