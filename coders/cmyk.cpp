// Raw cyan, magenta, yellow and black sample coder.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterCMYKImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("CMYK");
  entry->raw = 1;
  entry->description = AcquireString("Raw cyan, magenta, yellow, and black samples");
  entry->module = AcquireString("CMYK");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("CMYKA");
  entry->raw = 1;
  entry->description = AcquireString("Raw cyan, magenta, yellow, black, and opacity samples");
  entry->module = AcquireString("CMYK");
  RegisterQuarleInfo(entry);
}

void UnregisterCMYKImage()
{
  UnregisterQuarleInfo("CMYK");
  UnregisterQuarleInfo("CMYKA");
}
