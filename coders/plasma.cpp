// Plasma fractal pseudo format.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterPLASMAImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("PLASMA");
  entry->adjoin = 0;
  entry->description = AcquireString("Plasma fractal image");
  entry->module = AcquireString("PLASMA");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("FRACTAL");
  entry->adjoin = 0;
  entry->description = AcquireString("Plasma fractal image");
  entry->module = AcquireString("PLASMA");
  RegisterQuarleInfo(entry);
}

void UnregisterPLASMAImage()
{
  UnregisterQuarleInfo("PLASMA");
  UnregisterQuarleInfo("FRACTAL");
}
