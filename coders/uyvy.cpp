// Raw interleaved YUV 4:2:2 coder.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterUYVYImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("PAL");
  entry->adjoin = 0;
  entry->raw = 1;
  entry->description = AcquireString("16bit/pixel interleaved YUV");
  entry->module = AcquireString("UYVY");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("UYVY");
  entry->adjoin = 0;
  entry->raw = 1;
  entry->description = AcquireString("16bit/pixel interleaved YUV");
  entry->module = AcquireString("UYVY");
  RegisterQuarleInfo(entry);
}

void UnregisterUYVYImage()
{
  UnregisterQuarleInfo("PAL");
  UnregisterQuarleInfo("UYVY");
}
