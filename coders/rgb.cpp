// Raw red, green and blue sample coder.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterRGBImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("RGB");
  entry->raw = 1;
  entry->description = AcquireString("Raw red, green, and blue samples");
  entry->module = AcquireString("RGB");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("RGBA");
  entry->raw = 1;
  entry->description = AcquireString("Raw red, green, blue, and matte samples");
  entry->module = AcquireString("RGB");
  RegisterQuarleInfo(entry);
}

void UnregisterRGBImage()
{
  UnregisterQuarleInfo("RGB");
  UnregisterQuarleInfo("RGBA");
}
