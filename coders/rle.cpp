// Utah run-length encoded image reader.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The Utah RLE magic number 0xCC52.
bool IsRLE(const unsigned char *magic, const std::size_t length)
{
  return length >= 2 && std::memcmp(magic, "\122\314", 2) == 0;
}
} // namespace

void RegisterRLEImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("RLE");
  entry->magic = IsRLE;
  entry->adjoin = 0;
  entry->description = AcquireString("Utah Run length encoded image");
  entry->module = AcquireString("RLE");
  RegisterQuarleInfo(entry);
}

void UnregisterRLEImage()
{
  UnregisterQuarleInfo("RLE");
}
