// DICOM medical image reader.
#include <cstddef>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// "DICM" after the 128-byte preamble.
bool IsDCM(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length > 131 && LocaleNCompare(text + 128, "DICM", 4) == 0;
}
} // namespace

void RegisterDCMImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("DCM");
  entry->magic = IsDCM;
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Digital Imaging and Communications in Medicine image");
  entry->note =
      AcquireString("DICOM is used by the medical community for images like X-rays.\n"
                    "Its specification, \"Digital Imaging and Communications in Medicine\n"
                    "(DICOM)\", is published by the National Electrical Manufacturers\n"
                    "Association (NEMA).  Part 5 describes the RLE, JPEG and JPEG-LS\n"
                    "encodings; supplement 61 adds JPEG-2000.");
  entry->module = AcquireString("DCM");
  RegisterQuarleInfo(entry);
}

void UnregisterDCMImage()
{
  UnregisterQuarleInfo("DCM");
}
