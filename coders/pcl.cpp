// Printer Control Language writer.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A printer reset followed by another escape.
bool IsPCL(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && std::memcmp(magic, "\033E\033", 3) == 0;
}
} // namespace

void RegisterPCLImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("PCL");
  entry->magic = IsPCL;
  entry->adjoin = 0;
  entry->description = AcquireString("Page Control Language");
  entry->module = AcquireString("PCL");
  RegisterQuarleInfo(entry);
}

void UnregisterPCLImage()
{
  UnregisterQuarleInfo("PCL");
}
