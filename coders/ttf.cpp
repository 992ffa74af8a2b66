// Font sample sheets of TrueType and Type 1 fonts.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The TrueType version number 1.0 and the first byte of the table count.
bool IsTTF(const unsigned char *magic, const std::size_t length)
{
  return length >= 5 && std::memcmp(magic, "\000\001\000\000\000", 5) == 0;
}

// The first 14 characters of the "%!PS-AdobeFont-1.0" header.
bool IsPFA(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length > 13 && LocaleNCompare(text, "%!PS-AdobeFont", 14) == 0;
}
} // namespace

void RegisterTTFImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("TTF");
  entry->magic = IsTTF;
  entry->adjoin = 0;
  entry->description = AcquireString("TrueType font");
  entry->module = AcquireString("TTF");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("PFA");
  entry->magic = IsPFA;
  entry->adjoin = 0;
  entry->description = AcquireString("Postscript Type 1 font (ASCII)");
  entry->module = AcquireString("TTF");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("PFB");
  entry->magic = IsPFA;
  entry->adjoin = 0;
  entry->description = AcquireString("Postscript Type 1 font (binary)");
  entry->module = AcquireString("TTF");
  RegisterQuarleInfo(entry);
}

void UnregisterTTFImage()
{
  UnregisterQuarleInfo("TTF");
  UnregisterQuarleInfo("PFA");
  UnregisterQuarleInfo("PFB");
}
