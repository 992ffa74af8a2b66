// Portable anymap coder (PBM, PGM, PPM, P7).
#include <cstddef>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// "P" and the variant digit.
bool IsPNM(const unsigned char *magick, const std::size_t length)
{
  return length >= 2 && magick[0] == 'P' && magick[1] >= '0' && magick[1] <= '9';
}
} // namespace

void RegisterPNMImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("P7");
  entry->description = AcquireString("Xv thumbnail format");
  entry->module = AcquireString("PNM");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("PBM");
  entry->description = AcquireString("Portable bitmap format (black and white)");
  entry->module = AcquireString("PNM");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("PGM");
  entry->description = AcquireString("Portable graymap format (gray scale)");
  entry->module = AcquireString("PNM");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("PNM");
  entry->magick = IsPNM;
  entry->description = AcquireString("Portable anymap");
  entry->module = AcquireString("PNM");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("PPM");
  entry->description = AcquireString("Portable pixmap format (color)");
  entry->module = AcquireString("PNM");
  RegisterQuarleInfo(entry);
}

void UnregisterPNMImage()
{
  UnregisterQuarleInfo("P7");
  UnregisterQuarleInfo("PBM");
  UnregisterQuarleInfo("PGM");
  UnregisterQuarleInfo("PNM");
  UnregisterQuarleInfo("PPM");
}
