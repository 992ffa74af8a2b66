// PostScript language level 3 writer.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterPS3Image()
{
  QuarleInfo *entry = AllocateQuarleInfo("EPS3");
  entry->description = AcquireString("Adobe Level III Encapsulated PostScript");
  entry->module = AcquireString("PS3");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("PS3");
  entry->description = AcquireString("Adobe Level III PostScript");
  entry->module = AcquireString("PS3");
  RegisterQuarleInfo(entry);
}

void UnregisterPS3Image()
{
  UnregisterQuarleInfo("EPS3");
  UnregisterQuarleInfo("PS3");
}
