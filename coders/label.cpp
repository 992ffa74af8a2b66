// Image label coder: text rendered as an image.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterLABELImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("LABEL");
  entry->adjoin = 0;
  entry->description = AcquireString("Image label");
  entry->module = AcquireString("LABEL");
  RegisterQuarleInfo(entry);
}

void UnregisterLABELImage()
{
  UnregisterQuarleInfo("LABEL");
}
