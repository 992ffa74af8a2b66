// Persistent pixel cache format.
#include <cstddef>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The id key that opens every header.
bool IsQPC(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 14 && LocaleNCompare(text, "id=QuarleCache", 14) == 0;
}
} // namespace

void RegisterQPCImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("CACHE");
  entry->description = AcquireString("Quarle Persistent Cache image format");
  entry->module = AcquireString("CACHE");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("QPC");
  entry->magic = IsQPC;
  entry->description = AcquireString("Quarle Persistent Cache image format");
  entry->module = AcquireString("QPC");
  RegisterQuarleInfo(entry);
}

void UnregisterQPCImage()
{
  UnregisterQuarleInfo("CACHE");
  UnregisterQuarleInfo("QPC");
}
