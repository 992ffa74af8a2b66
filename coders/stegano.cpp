// Steganographic image reader.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterSTEGANOImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("STEGANO");
  entry->description = AcquireString("Steganographic image");
  entry->module = AcquireString("STEGANO");
  RegisterQuarleInfo(entry);
}

void UnregisterSTEGANOImage()
{
  UnregisterQuarleInfo("STEGANO");
}
