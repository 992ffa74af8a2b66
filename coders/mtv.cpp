// MTV ray-tracer image coder.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterMTVImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("MTV");
  entry->description = AcquireString("MTV Raytracing image format");
  entry->module = AcquireString("MTV");
  RegisterQuarleInfo(entry);
}

void UnregisterMTVImage()
{
  UnregisterQuarleInfo("MTV");
}
