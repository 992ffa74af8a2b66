// Raw bi-level bitmap coder.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterMONOImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("MONO");
  entry->adjoin = 0;
  entry->description = AcquireString("Bi-level bitmap in least-significant-byte first order");
  entry->module = AcquireString("MONO");
  RegisterQuarleInfo(entry);
}

void UnregisterMONOImage()
{
  UnregisterQuarleInfo("MONO");
}
