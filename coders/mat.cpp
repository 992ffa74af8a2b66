// MATLAB matrix reader.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterMATImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("MAT");
  entry->seekable_stream = 1;
  entry->description = AcquireString("MATLAB image format");
  entry->module = AcquireString("MAT");
  RegisterQuarleInfo(entry);
}

void UnregisterMATImage()
{
  UnregisterQuarleInfo("MAT");
}
