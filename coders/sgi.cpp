// Irix RGB image coder.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The Irix image magic number 474.
bool IsSGI(const unsigned char *magick, const std::size_t length)
{
  return length >= 2 && std::memcmp(magick, "\001\332", 2) == 0;
}
} // namespace

void RegisterSGIImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("SGI");
  entry->magick = IsSGI;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Irix RGB image");
  entry->module = AcquireString("SGI");
  RegisterQuarleInfo(entry);
}

void UnregisterSGIImage()
{
  UnregisterQuarleInfo("SGI");
}
