// Quarle scripting language coder.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterQSLImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("QSL");
  entry->description = AcquireString("Quarle Scripting Language");
  entry->module = AcquireString("QSL");
  RegisterQuarleInfo(entry);
}

void UnregisterQSLImage()
{
  UnregisterQuarleInfo("QSL");
}
