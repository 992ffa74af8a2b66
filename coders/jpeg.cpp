// JPEG/JFIF coder (libjpeg).
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A start-of-image marker followed by another marker.
bool IsJPEG(const unsigned char *magick, const std::size_t length)
{
  return length >= 3 && std::memcmp(magick, "\377\330\377", 3) == 0;
}
} // namespace

void RegisterJPEGImage()
{
  // The library version number, such as 62.
  char version[MaxTextSize];
  FormatString(version, "%d", JPEG_LIB_VERSION);

  QuarleInfo *entry = AllocateQuarleInfo("JPEG");
  entry->magick = IsJPEG;
  entry->adjoin = 0;
  entry->thread_support = 0;
  entry->description = AcquireString("Joint Photographic Experts Group JFIF format");
  entry->version = AcquireString(version);
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("JPG");
  entry->adjoin = 0;
  entry->thread_support = 0;
  entry->description = AcquireString("Joint Photographic Experts Group JFIF format");
  entry->module = AcquireString("JPEG");
  RegisterQuarleInfo(entry);
}

void UnregisterJPEGImage()
{
  UnregisterQuarleInfo("JPEG");
  UnregisterQuarleInfo("JPG");
}
