// Truevision Targa coder.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterTGAImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("ICB");
  entry->description = AcquireString("Truevision Targa image");
  entry->module = AcquireString("TGA");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("TGA");
  entry->description = AcquireString("Truevision Targa image");
  entry->module = AcquireString("TGA");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("VDA");
  entry->description = AcquireString("Truevision Targa image");
  entry->module = AcquireString("TGA");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("VST");
  entry->description = AcquireString("Truevision Targa image");
  entry->module = AcquireString("TGA");
  RegisterQuarleInfo(entry);
}

void UnregisterTGAImage()
{
  UnregisterQuarleInfo("ICB");
  UnregisterQuarleInfo("TGA");
  UnregisterQuarleInfo("VDA");
  UnregisterQuarleInfo("VST");
}
