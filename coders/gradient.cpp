// Gradient pseudo format: a gradual passing between two colours.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterGRADIENTImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("GRADIENT");
  entry->adjoin = 0;
  entry->raw = 1;
  entry->description = AcquireString("Gradual passing from one shade to another");
  entry->module = AcquireString("GRADIENT");
  RegisterQuarleInfo(entry);
}

void UnregisterGRADIENTImage()
{
  UnregisterQuarleInfo("GRADIENT");
}
