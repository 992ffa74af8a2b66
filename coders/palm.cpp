// Palm pixmap coder.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterPALMImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("PALM");
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Palm pixmap");
  entry->module = AcquireString("PALM");
  RegisterQuarleInfo(entry);
}

void UnregisterPALMImage()
{
  UnregisterQuarleInfo("PALM");
}
