// WordPerfect Graphics reader.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The WordPerfect file id.
bool IsWPG(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && std::memcmp(magic, "\377WPC", 4) == 0;
}
} // namespace

void RegisterWPGImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("WPG");
  entry->magic = IsWPG;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Word Perfect Graphics");
  entry->module = AcquireString("WPG");
  RegisterQuarleInfo(entry);
}

void UnregisterWPGImage()
{
  UnregisterQuarleInfo("WPG");
}
