// CompuServe GIF coder.
#include <cstddef>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// "GIF87a" or "GIF89a".
bool IsGIF(const unsigned char *magick, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magick);
  return length >= 4 && LocaleNCompare(text, "GIF8", 4) == 0;
}
} // namespace

void RegisterGIFImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("GIF");
  entry->magick = IsGIF;
  entry->description = AcquireString("CompuServe graphics interchange format");
  entry->module = AcquireString("GIF");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("GIF87");
  entry->magick = IsGIF;
  entry->adjoin = 0;
  entry->description = AcquireString("CompuServe graphics interchange format");
  entry->version = AcquireString("version 87a");
  entry->module = AcquireString("GIF");
  RegisterQuarleInfo(entry);
}

void UnregisterGIFImage()
{
  UnregisterQuarleInfo("GIF");
  UnregisterQuarleInfo("GIF87");
}
