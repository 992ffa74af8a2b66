// GIMP XCF reader.
#include <cstddef>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The "gimp xcf" file type.
bool IsXCF(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length > 7 && LocaleNCompare(text, "gimp xcf", 8) == 0;
}
} // namespace

void RegisterXCFImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("XCF");
  entry->magic = IsXCF;
  entry->seekable_stream = 1;
  entry->description = AcquireString("GIMP image");
  entry->module = AcquireString("XCF");
  RegisterQuarleInfo(entry);
}

void UnregisterXCFImage()
{
  UnregisterQuarleInfo("XCF");
}
