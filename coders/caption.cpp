// Image caption coder: text set in a box.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterCAPTIONImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("CAPTION");
  entry->adjoin = 0;
  entry->description = AcquireString("Image caption");
  entry->module = AcquireString("CAPTION");
  RegisterQuarleInfo(entry);
}

void UnregisterCAPTIONImage()
{
  UnregisterQuarleInfo("CAPTION");
}
