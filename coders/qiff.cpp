// The library's native image file format: registration of the QIFF tag; the
// codec is in qiff_codec.cpp.
#include "coders/coders.h"
#include "coders/qiff_codec.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterQIFFImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("QIFF");
  entry->decoder = ReadQIFFImage;
  entry->encoder = WriteQIFFImage;
  entry->magic = IsQIFF;
  entry->description = AcquireString("Quarle Image File Format");
  entry->module = AcquireString("QIFF");
  RegisterQuarleInfo(entry);
}

void UnregisterQIFFImage()
{
  UnregisterQuarleInfo("QIFF");
}
