// Preview contact sheet writer.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterPREVIEWImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("PREVIEW");
  entry->adjoin = 0;
  entry->description = AcquireString("Show a preview an image enhancement, effect, or f/x");
  entry->module = AcquireString("PREVIEW");
  RegisterQuarleInfo(entry);
}

void UnregisterPREVIEWImage()
{
  UnregisterQuarleInfo("PREVIEW");
}
