// Microsoft Audio/Visual Interleaved reader.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A RIFF file.
bool IsAVI(const unsigned char *magick, const std::size_t length)
{
  return length >= 4 && std::memcmp(magick, "RIFF", 4) == 0;
}
} // namespace

void RegisterAVIImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("AVI");
  entry->magick = IsAVI;
  entry->description = AcquireString("Microsoft Audio/Visual Interleaved");
  entry->module = AcquireString("AVI");
  RegisterQuarleInfo(entry);
}

void UnregisterAVIImage()
{
  UnregisterQuarleInfo("AVI");
}
