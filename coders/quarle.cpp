// Built-in pictures and their C source writer.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterQUARLEImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("GRANITE");
  entry->adjoin = 0;
  entry->description = AcquireString("Granite texture");
  entry->module = AcquireString("QUARLE");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("H");
  entry->adjoin = 0;
  entry->stealth = 1;
  entry->description = AcquireString("Internal format");
  entry->module = AcquireString("QUARLE");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("LOGO");
  entry->adjoin = 0;
  entry->description = AcquireString("Pictorvane Logo");
  entry->module = AcquireString("QUARLE");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("QUARLE");
  entry->adjoin = 0;
  entry->description = AcquireString("Predefined Quarle Image");
  entry->module = AcquireString("QUARLE");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("NETSCAPE");
  entry->adjoin = 0;
  entry->description = AcquireString("Netscape 216 color cube");
  entry->module = AcquireString("QUARLE");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("ROSE");
  entry->adjoin = 0;
  entry->stealth = 1;
  entry->description = AcquireString("70x46 Truecolor rose");
  entry->module = AcquireString("QUARLE");
  RegisterQuarleInfo(entry);
}

void UnregisterQUARLEImage()
{
  UnregisterQuarleInfo("GRANITE");
  UnregisterQuarleInfo("H");
  UnregisterQuarleInfo("LOGO");
  UnregisterQuarleInfo("QUARLE");
  UnregisterQuarleInfo("NETSCAPE");
  UnregisterQuarleInfo("ROSE");
}
