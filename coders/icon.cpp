// Microsoft icon and cursor reader.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterICONImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("CUR");
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Microsoft icon");
  entry->module = AcquireString("CUR");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("ICO");
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Microsoft icon");
  entry->module = AcquireString("ICON");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("ICON");
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Microsoft icon");
  entry->module = AcquireString("ICON");
  RegisterQuarleInfo(entry);
}

void UnregisterICONImage()
{
  UnregisterQuarleInfo("CUR");
  UnregisterQuarleInfo("ICO");
  UnregisterQuarleInfo("ICON");
}
