// Predefined fill patterns.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterPATTERNImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("PATTERN");
  entry->adjoin = 0;
  entry->description = AcquireString("Predefined pattern");
  entry->module = AcquireString("PATTERN");
  RegisterQuarleInfo(entry);
}

void UnregisterPATTERNImage()
{
  UnregisterQuarleInfo("PATTERN");
}
