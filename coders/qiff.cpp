// The library's native image file format.
#include <cstddef>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The id key that opens every header.
bool IsQIFF(const unsigned char *magick, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magick);
  return length >= 13 && LocaleNCompare(text, "id=Pictorvane", 13) == 0;
}
} // namespace

void RegisterQIFFImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("QIFF");
  entry->magick = IsQIFF;
  entry->description = AcquireString("Quarle Image File Format");
  entry->module = AcquireString("QIFF");
  RegisterQuarleInfo(entry);
}

void UnregisterQIFFImage()
{
  UnregisterQuarleInfo("QIFF");
}
