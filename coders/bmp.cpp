// Microsoft Windows bitmap coder.
#include <cstddef>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The two-letter type of a bitmap file or of an OS/2 bitmap array.
bool IsBMP(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 2 && (LocaleNCompare(text, "BA", 2) == 0 || LocaleNCompare(text, "BM", 2) == 0 ||
                         LocaleNCompare(text, "IC", 2) == 0 || LocaleNCompare(text, "PI", 2) == 0 ||
                         LocaleNCompare(text, "CI", 2) == 0 || LocaleNCompare(text, "CP", 2) == 0);
}
} // namespace

void RegisterBMPImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("BMP");
  entry->magic = IsBMP;
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Microsoft Windows bitmap image");
  entry->module = AcquireString("BMP");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("BMP2");
  entry->magic = IsBMP;
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Microsoft Windows bitmap image v2");
  entry->module = AcquireString("BMP2");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("BMP3");
  entry->magic = IsBMP;
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Microsoft Windows bitmap image v3");
  entry->module = AcquireString("BMP3");
  RegisterQuarleInfo(entry);
}

void UnregisterBMPImage()
{
  UnregisterQuarleInfo("BMP");
  UnregisterQuarleInfo("BMP2");
  UnregisterQuarleInfo("BMP3");
}
