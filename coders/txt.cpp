// Plain text coder.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterTXTImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("TEXT");
  entry->raw = 1;
  entry->description = AcquireString("Text");
  entry->module = AcquireString("TXT");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("TXT");
  entry->description = AcquireString("Text");
  entry->module = AcquireString("TXT");
  RegisterQuarleInfo(entry);
}

void UnregisterTXTImage()
{
  UnregisterQuarleInfo("TEXT");
  UnregisterQuarleInfo("TXT");
}
