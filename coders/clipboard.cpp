// System clipboard coder.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterCLIPBOARDImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("CLIPBOARD");
  entry->adjoin = 0;
  entry->description = AcquireString("the system clipboard");
  entry->module = AcquireString("CLIPBOARD");
  RegisterQuarleInfo(entry);
}

void UnregisterCLIPBOARDImage()
{
  UnregisterQuarleInfo("CLIPBOARD");
}
