// Scitex HandShake reader.
#include <cstddef>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The "CT" that opens a Scitex file.
bool IsSCT(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 2 && LocaleNCompare(text, "CT", 2) == 0;
}
} // namespace

void RegisterSCTImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("SCT");
  entry->magic = IsSCT;
  entry->adjoin = 0;
  entry->description = AcquireString("Scitex HandShake");
  entry->module = AcquireString("SCT");
  RegisterQuarleInfo(entry);
}

void UnregisterSCTImage()
{
  UnregisterQuarleInfo("SCT");
}
