// Persistent pixel cache format: QIFF-style headers with the pixels in a
// companion file laid out as the disk pixel cache.
#include "coders/coders.h"
#include "coders/qiff_codec.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterQPCImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("CACHE");
  entry->description = AcquireString("Quarle Persistent Cache image format");
  entry->module = AcquireString("CACHE");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("QPC");
  entry->decoder = ReadQPCImage;
  entry->encoder = WriteQPCImage;
  entry->magic = IsQPC;
  entry->description = AcquireString("Quarle Persistent Cache image format");
  entry->module = AcquireString("QPC");
  RegisterQuarleInfo(entry);
}

void UnregisterQPCImage()
{
  UnregisterQuarleInfo("CACHE");
  UnregisterQuarleInfo("QPC");
}
