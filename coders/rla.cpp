// Alias/Wavefront RLA reader.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterRLAImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("RLA");
  entry->adjoin = 0;
  entry->description = AcquireString("Alias/Wavefront image");
  entry->module = AcquireString("RLA");
  RegisterQuarleInfo(entry);
}

void UnregisterRLAImage()
{
  UnregisterQuarleInfo("RLA");
}
