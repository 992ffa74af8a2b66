// MPEG video coder through delegates.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A sequence header start code.
bool IsMPEG(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && std::memcmp(magic, "\000\000\001\263", 4) == 0;
}
} // namespace

void RegisterMPEGImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("MPEG");
  entry->magic = IsMPEG;
  entry->blob_support = 0;
  entry->description = AcquireString("MPEG Video Stream");
  entry->module = AcquireString("MPEG");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("MPG");
  entry->magic = IsMPEG;
  entry->blob_support = 0;
  entry->description = AcquireString("MPEG Video Stream");
  entry->module = AcquireString("MPEG");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("M2V");
  entry->magic = IsMPEG;
  entry->blob_support = 0;
  entry->description = AcquireString("MPEG Video Stream");
  entry->module = AcquireString("MPEG");
  RegisterQuarleInfo(entry);
}

void UnregisterMPEGImage()
{
  UnregisterQuarleInfo("MPEG");
  UnregisterQuarleInfo("MPG");
  UnregisterQuarleInfo("M2V");
}
