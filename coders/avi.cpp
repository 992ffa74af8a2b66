// Microsoft Audio/Visual Interleaved reader.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A RIFF file.
bool IsAVI(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && std::memcmp(magic, "RIFF", 4) == 0;
}
} // namespace

void RegisterAVIImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("AVI");
  entry->magic = IsAVI;
  entry->description = AcquireString("Microsoft Audio/Visual Interleaved");
  entry->module = AcquireString("AVI");
  RegisterQuarleInfo(entry);
}

void UnregisterAVIImage()
{
  UnregisterQuarleInfo("AVI");
}
