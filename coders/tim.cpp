// PSX TIM reader.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterTIMImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("TIM");
  entry->description = AcquireString("PSX TIM");
  entry->module = AcquireString("TIM");
  RegisterQuarleInfo(entry);
}

void UnregisterTIMImage()
{
  UnregisterQuarleInfo("TIM");
}
