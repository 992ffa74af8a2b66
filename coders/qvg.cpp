// Quarle vector graphics coder.
#include <cstddef>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A drawing that opens a graphic context first.
bool IsQVG(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 20 && LocaleNCompare(text, "push graphic-context", 20) == 0;
}
} // namespace

void RegisterQVGImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("QVG");
  entry->magic = IsQVG;
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Quarle Vector Graphics");
  entry->module = AcquireString("QVG");
  RegisterQuarleInfo(entry);
}

void UnregisterQVGImage()
{
  UnregisterQuarleInfo("QVG");
}
