// Apple Macintosh QuickDraw/PICT coder.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The version 2 opcodes after the 512-byte header, size and frame.
bool IsPICT(const unsigned char *magic, const std::size_t length)
{
  return length >= 528 && std::memcmp(magic + 522, "\000\021\002\377\014\000", 6) == 0;
}
} // namespace

void RegisterPICTImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("PCT");
  entry->magic = IsPICT;
  entry->adjoin = 0;
  entry->description = AcquireString("Apple Macintosh QuickDraw/PICT");
  entry->module = AcquireString("PICT");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("PICT");
  entry->magic = IsPICT;
  entry->adjoin = 0;
  entry->description = AcquireString("Apple Macintosh QuickDraw/PICT");
  entry->module = AcquireString("PICT");
  RegisterQuarleInfo(entry);
}

void UnregisterPICTImage()
{
  UnregisterQuarleInfo("PCT");
  UnregisterQuarleInfo("PICT");
}
