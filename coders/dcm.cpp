// DICOM medical image reader.
#include <cstddef>

#include "coders/coders.h"
#include "coders/format_rows.h"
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

namespace
{
const FormatRow format_rows[] = {
    {.tag = "DCM",
     .description = "Digital Imaging and Communications in Medicine image",
     .note = "DICOM is used by the medical community for images like X-rays.\n"
             "Its specification, \"Digital Imaging and Communications in Medicine\n"
             "(DICOM)\", is published by the National Electrical Manufacturers\n"
             "Association (NEMA).  Part 5 describes the RLE, JPEG and JPEG-LS\n"
             "encodings; supplement 61 adds JPEG-2000.",
     .magic = IsDCM,
     .adjoin = false,
     .seekable_stream = true},
};
} // namespace

void RegisterDCMImage()
{
  RegisterFormatRows("DCM", format_rows);
}

void UnregisterDCMImage()
{
  UnregisterFormatRows(format_rows);
}
