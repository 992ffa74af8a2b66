// X server image coder: registers the X tag; no X server is reached.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterXImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("X");
  entry->adjoin = 0;
  entry->description = AcquireString("X Image");
  entry->module = AcquireString("X");
  RegisterQuarleInfo(entry);
}

void UnregisterXImage()
{
  UnregisterQuarleInfo("X");
}
