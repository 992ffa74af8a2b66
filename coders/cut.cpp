// DR Halo CUT reader.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterCUTImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("CUT");
  entry->seekable_stream = 1;
  entry->description = AcquireString("DR Halo");
  entry->module = AcquireString("CUT");
  RegisterQuarleInfo(entry);
}

void UnregisterCUTImage()
{
  UnregisterQuarleInfo("CUT");
}
