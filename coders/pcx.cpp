// ZSoft PCX and multi-page DCX coder.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The DCX container's magic number 0x3ADE68B1.
bool IsDCX(const unsigned char *magick, const std::size_t length)
{
  return length >= 4 && std::memcmp(magick, "\261\150\336\072", 4) == 0;
}

// The PCX identifier with version 2 or 5.
bool IsPCX(const unsigned char *magick, const std::size_t length)
{
  return length >= 2 &&
         (std::memcmp(magick, "\012\002", 2) == 0 || std::memcmp(magick, "\012\005", 2) == 0);
}
} // namespace

void RegisterPCXImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("DCX");
  entry->magick = IsDCX;
  entry->seekable_stream = 1;
  entry->description = AcquireString("ZSoft IBM PC multi-page Paintbrush");
  entry->module = AcquireString("PCX");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("PCX");
  entry->magick = IsPCX;
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("ZSoft IBM PC Paintbrush");
  entry->module = AcquireString("PCX");
  RegisterQuarleInfo(entry);
}

void UnregisterPCXImage()
{
  UnregisterQuarleInfo("DCX");
  UnregisterQuarleInfo("PCX");
}
