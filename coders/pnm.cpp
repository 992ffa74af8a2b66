// Portable anymap coder (PBM, PGM, PPM, P7): registration of its tags; the
// codec is in pnm_codec.cpp.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/pnm_codec.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "P7",
     .description = "Xv thumbnail format",
     .decoder = ReadPNMImage,
     .encoder = WritePNMImage},
    {.tag = "PBM",
     .description = "Portable bitmap format (black and white)",
     .decoder = ReadPNMImage,
     .encoder = WritePNMImage,
     .sequential_read = true},
    {.tag = "PGM",
     .description = "Portable graymap format (gray scale)",
     .decoder = ReadPNMImage,
     .encoder = WritePNMImage,
     .sequential_read = true},
    // Only PNM names the family by its leading bytes.
    {.tag = "PNM",
     .description = "Portable anymap",
     .decoder = ReadPNMImage,
     .encoder = WritePNMImage,
     .magic = IsPNM,
     .sequential_read = true},
    {.tag = "PPM",
     .description = "Portable pixmap format (color)",
     .decoder = ReadPNMImage,
     .encoder = WritePNMImage,
     .sequential_read = true},
};
} // namespace

void RegisterPNMImage()
{
  RegisterFormatRows("PNM", format_rows);
}

void UnregisterPNMImage()
{
  UnregisterFormatRows(format_rows);
}
