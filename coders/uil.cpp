// X-Motif UIL table writer.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterUILImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("UIL");
  entry->adjoin = 0;
  entry->description = AcquireString("X-Motif UIL table");
  entry->module = AcquireString("UIL");
  RegisterQuarleInfo(entry);
}

void UnregisterUILImage()
{
  UnregisterQuarleInfo("UIL");
}
