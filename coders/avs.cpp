// AVS X image coder.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterAVSImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("AVS");
  entry->description = AcquireString("AVS X image");
  entry->module = AcquireString("AVS");
  RegisterQuarleInfo(entry);
}

void UnregisterAVSImage()
{
  UnregisterQuarleInfo("AVS");
}
