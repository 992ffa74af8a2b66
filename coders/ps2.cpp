// PostScript language level 2 writer.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterPS2Image()
{
  QuarleInfo *entry = AllocateQuarleInfo("EPS2");
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Adobe Level II Encapsulated PostScript");
  entry->module = AcquireString("PS2");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("PS2");
  entry->seekable_stream = 1;
  entry->description = AcquireString("Adobe Level II PostScript");
  RegisterQuarleInfo(entry);
}

void UnregisterPS2Image()
{
  UnregisterQuarleInfo("EPS2");
  UnregisterQuarleInfo("PS2");
}
