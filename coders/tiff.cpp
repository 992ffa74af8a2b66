// TIFF and pyramid TIFF coder (libtiff).
#include <cstddef>
#include <cstring>

#include <tiff.h>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The byte-order mark and the number 42, big- or little-endian.
bool IsTIFF(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && (std::memcmp(magic, "\115\115\000\052", 4) == 0 ||
                         std::memcmp(magic, "\111\111\052\000", 4) == 0);
}
} // namespace

void RegisterTIFFImage()
{
  // The TIFF version number, 42.
  char version[MaxTextSize];
  FormatString(version, "%d", TIFF_VERSION_CLASSIC);

  QuarleInfo *entry = AllocateQuarleInfo("PTIF");
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Pyramid encoded TIFF");
  entry->module = AcquireString("TIFF");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("TIF");
  entry->seekable_stream = 1;
  entry->description = AcquireString("Tagged Image File Format");
  entry->version = AcquireString(version);
  entry->module = AcquireString("TIFF");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("TIFF");
  entry->magic = IsTIFF;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Tagged Image File Format");
  entry->version = AcquireString(version);
  entry->module = AcquireString("TIFF");
  RegisterQuarleInfo(entry);
}

void UnregisterTIFFImage()
{
  UnregisterQuarleInfo("PTIF");
  UnregisterQuarleInfo("TIF");
  UnregisterQuarleInfo("TIFF");
}
