// Raw colormap and index coder.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterMAPImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("MAP");
  entry->adjoin = 0;
  entry->raw = 1;
  entry->description = AcquireString("Colormap intensities and indices");
  entry->module = AcquireString("MAP");
  RegisterQuarleInfo(entry);
}

void UnregisterMAPImage()
{
  UnregisterQuarleInfo("MAP");
}
