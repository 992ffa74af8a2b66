// Digital Moving Picture Exchange coder.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The magic word in either byte order.
bool IsDPX(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && (std::memcmp(magic, "SDPX", 4) == 0 || std::memcmp(magic, "XPDS", 4) == 0);
}
} // namespace

void RegisterDPXImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("DPX");
  entry->magic = IsDPX;
  entry->description = AcquireString("Digital Moving Picture Exchange");
  entry->module = AcquireString("DPX");
  RegisterQuarleInfo(entry);
}

void UnregisterDPXImage()
{
  UnregisterQuarleInfo("DPX");
}
