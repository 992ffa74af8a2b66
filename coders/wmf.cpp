// Windows metafile reader (libwmf).
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterWMFImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("WMF");
  entry->seekable_stream = 1;
  entry->description = AcquireString("Windows Meta File");
  entry->module = AcquireString("WMF");
  RegisterQuarleInfo(entry);
}

void UnregisterWMFImage()
{
  UnregisterQuarleInfo("WMF");
}
