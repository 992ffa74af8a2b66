// SUN rasterfile coder.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The rasterfile magic number 0x59A66A95.
bool IsSUN(const unsigned char *magick, const std::size_t length)
{
  return length >= 4 && std::memcmp(magick, "\131\246\152\225", 4) == 0;
}
} // namespace

void RegisterSUNImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("RAS");
  entry->magick = IsSUN;
  entry->description = AcquireString("SUN Rasterfile");
  entry->module = AcquireString("SUN");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("SUN");
  entry->description = AcquireString("SUN Rasterfile");
  entry->module = AcquireString("SUN");
  RegisterQuarleInfo(entry);
}

void UnregisterSUNImage()
{
  UnregisterQuarleInfo("RAS");
  UnregisterQuarleInfo("SUN");
}
