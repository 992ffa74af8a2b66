// Raw gray sample coder.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterGRAYImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("GRAY");
  entry->raw = 1;
  entry->description = AcquireString("Raw gray samples");
  entry->module = AcquireString("GRAY");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("R");
  entry->raw = 1;
  entry->stealth = 1;
  entry->description = AcquireString("Raw red samples");
  entry->module = AcquireString("GRAY");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("C");
  entry->raw = 1;
  entry->stealth = 1;
  entry->description = AcquireString("Raw cyan samples");
  entry->module = AcquireString("GRAY");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("G");
  entry->raw = 1;
  entry->stealth = 1;
  entry->description = AcquireString("Raw green samples");
  entry->module = AcquireString("GRAY");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("M");
  entry->raw = 1;
  entry->stealth = 1;
  entry->description = AcquireString("Raw magenta samples");
  entry->module = AcquireString("GRAY");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("B");
  entry->raw = 1;
  entry->stealth = 1;
  entry->description = AcquireString("Raw blue samples");
  entry->module = AcquireString("GRAY");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("Y");
  entry->raw = 1;
  entry->stealth = 1;
  entry->description = AcquireString("Raw yellow samples");
  entry->module = AcquireString("GRAY");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("O");
  entry->raw = 1;
  entry->stealth = 1;
  entry->description = AcquireString("Raw opacity samples");
  entry->module = AcquireString("GRAY");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("K");
  entry->raw = 1;
  entry->stealth = 1;
  entry->description = AcquireString("Raw black samples");
  entry->module = AcquireString("GRAY");
  RegisterQuarleInfo(entry);
}

void UnregisterGRAYImage()
{
  UnregisterQuarleInfo("GRAY");
  UnregisterQuarleInfo("R");
  UnregisterQuarleInfo("C");
  UnregisterQuarleInfo("G");
  UnregisterQuarleInfo("M");
  UnregisterQuarleInfo("B");
  UnregisterQuarleInfo("Y");
  UnregisterQuarleInfo("O");
  UnregisterQuarleInfo("K");
}
