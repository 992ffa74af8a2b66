// X Windows bitmap coder.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The first "#define" of the C text.
bool IsXBM(const unsigned char *magic, const std::size_t length)
{
  return length >= 7 && std::memcmp(magic, "#define", 7) == 0;
}
} // namespace

void RegisterXBMImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("XBM");
  entry->magic = IsXBM;
  entry->adjoin = 0;
  entry->description = AcquireString("X Windows system bitmap (black and white)");
  entry->module = AcquireString("XBM");
  RegisterQuarleInfo(entry);
}

void UnregisterXBMImage()
{
  UnregisterQuarleInfo("XBM");
}
