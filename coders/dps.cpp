// Display PostScript interpreter reader.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterDPSImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("DPS");
  entry->blob_support = 0;
  entry->description = AcquireString("Display Postscript Interpreter");
  entry->module = AcquireString("DPS");
  RegisterQuarleInfo(entry);
}

void UnregisterDPSImage()
{
  UnregisterQuarleInfo("DPS");
}
