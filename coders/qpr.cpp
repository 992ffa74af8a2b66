// In-memory registry format.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterQPRImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("QPR");
  entry->adjoin = 0;
  entry->stealth = 1;
  entry->description = AcquireString("Quarle Persistent Registry");
  entry->module = AcquireString("QPR");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("QPRI");
  entry->adjoin = 0;
  entry->stealth = 1;
  entry->description = AcquireString("Quarle Persistent Registry");
  entry->module = AcquireString("QPRI");
  RegisterQuarleInfo(entry);
}

void UnregisterQPRImage()
{
  UnregisterQuarleInfo("QPR");
  UnregisterQuarleInfo("QPRI");
}
