// Khoros Visualization image coder.
#include <cstddef>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The Khoros file identifier and release.
bool IsVIFF(const unsigned char *magic, const std::size_t length)
{
  return length >= 2 && magic[0] == 0xab && magic[1] == 0x01;
}
} // namespace

void RegisterVIFFImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("VIFF");
  entry->magic = IsVIFF;
  entry->description = AcquireString("Khoros Visualization image");
  entry->module = AcquireString("VIFF");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("XV");
  entry->description = AcquireString("Khoros Visualization image");
  RegisterQuarleInfo(entry);
}

void UnregisterVIFFImage()
{
  UnregisterQuarleInfo("VIFF");
  UnregisterQuarleInfo("XV");
}
