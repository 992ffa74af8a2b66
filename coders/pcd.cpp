// Photo CD coder.
#include <cstddef>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// "PCD_" at the start of the image pack's second sector.
bool IsPCD(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length > 2051 && LocaleNCompare(text + 2048, "PCD_", 4) == 0;
}
} // namespace

void RegisterPCDImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("PCD");
  entry->magic = IsPCD;
  entry->adjoin = 0;
  entry->description = AcquireString("Photo CD");
  entry->module = AcquireString("PCD");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("PCDS");
  entry->adjoin = 0;
  entry->description = AcquireString("Photo CD");
  entry->module = AcquireString("PCD");
  RegisterQuarleInfo(entry);
}

void UnregisterPCDImage()
{
  UnregisterQuarleInfo("PCD");
  UnregisterQuarleInfo("PCDS");
}
