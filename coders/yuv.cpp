// Raw CCIR 601 YUV coder.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterYUVImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("YUV");
  entry->adjoin = 0;
  entry->raw = 1;
  entry->description = AcquireString("CCIR 601 4:1:1 or 4:2:2");
  entry->module = AcquireString("YUV");
  RegisterQuarleInfo(entry);
}

void UnregisterYUVImage()
{
  UnregisterQuarleInfo("YUV");
}
