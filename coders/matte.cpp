// Matte writer: an image's opacity channel as a gray image.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterMATTEImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("MATTE");
  entry->raw = 1;
  entry->description = AcquireString("MATTE format");
  entry->module = AcquireString("MATTE");
  RegisterQuarleInfo(entry);
}

void UnregisterMATTEImage()
{
  UnregisterQuarleInfo("MATTE");
}
