// Alias/Wavefront PIX reader.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterPIXImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("PIX");
  entry->description = AcquireString("Alias/Wavefront RLE image format");
  entry->module = AcquireString("PIX");
  RegisterQuarleInfo(entry);
}

void UnregisterPIXImage()
{
  UnregisterQuarleInfo("PIX");
}
