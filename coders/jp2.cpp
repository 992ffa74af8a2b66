// JPEG-2000 coder.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The type and start of the JP2 signature box.
bool IsJP2(const unsigned char *magic, const std::size_t length)
{
  return length >= 9 && std::memcmp(magic + 4, "\152\120\040\040\015", 5) == 0;
}

// The code stream's start-of-codestream marker.
bool IsJPC(const unsigned char *magic, const std::size_t length)
{
  return length >= 2 && std::memcmp(magic, "\377\117", 2) == 0;
}
} // namespace

void RegisterJP2Image()
{
  QuarleInfo *entry = AllocateQuarleInfo("JP2");
  entry->magic = IsJP2;
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->thread_support = 0;
  entry->description = AcquireString("JPEG-2000 JP2 File Format Syntax");
  entry->module = AcquireString("JP2");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("JPC");
  entry->magic = IsJPC;
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->thread_support = 0;
  entry->description = AcquireString("JPEG-2000 Code Stream Syntax");
  entry->module = AcquireString("JPC");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("PGX");
  entry->magic = IsJPC;
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->thread_support = 0;
  entry->description = AcquireString("JPEG-2000 VM Format");
  entry->module = AcquireString("PGX");
  RegisterQuarleInfo(entry);
}

void UnregisterJP2Image()
{
  UnregisterQuarleInfo("JP2");
  UnregisterQuarleInfo("JPC");
  UnregisterQuarleInfo("PGX");
}
