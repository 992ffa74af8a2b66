// Histogram writer: a picture of an image's colour histograms.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterHISTOGRAMImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("HISTOGRAM");
  entry->adjoin = 0;
  entry->description = AcquireString("Histogram of the image");
  entry->module = AcquireString("HISTOGRAM");
  RegisterQuarleInfo(entry);
}

void UnregisterHISTOGRAMImage()
{
  UnregisterQuarleInfo("HISTOGRAM");
}
