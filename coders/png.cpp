// PNG, MNG and JNG coders (libpng).
#include <cstddef>
#include <cstring>
#include <string>

#include <png.h>
#include <zlib.h>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
constexpr char mng_note[] = "See http://www.libpng.org/pub/mng/ for information on MNG;\n"
                            "the MNG 1.0 specification is published there.";
constexpr char png_note[] = "See http://www.libpng.org/pub/png/ for information on PNG;\n"
                            "the PNG 1.2 specification is published there.";
constexpr char jng_note[] = "See http://www.libpng.org/pub/mng/ for information on JNG;\n"
                            "the JNG 1.0 specification is published there.";

// The MNG datastream signature.
bool IsMNG(const unsigned char *magick, const std::size_t length)
{
  return length >= 8 && std::memcmp(magick, "\212MNG\r\n\032\n", 8) == 0;
}

// The PNG datastream signature.
bool IsPNG(const unsigned char *magick, const std::size_t length)
{
  return length >= 8 && std::memcmp(magick, "\211PNG\r\n\032\n", 8) == 0;
}

// The JNG datastream signature.
bool IsJNG(const unsigned char *magick, const std::size_t length)
{
  return length >= 8 && std::memcmp(magick, "\213JNG\r\n\032\n", 8) == 0;
}
} // namespace

void RegisterPNGImage()
{
  // "libpng" and the version compiled against, with the run-time version after
  // a comma when the two differ; the same for zlib.
  std::string libpng_text = "libpng " PNG_LIBPNG_VER_STRING;
  if (LocaleCompare(PNG_LIBPNG_VER_STRING, png_get_libpng_ver(nullptr)) != 0)
    libpng_text += std::string(",") + png_get_libpng_ver(nullptr);
  std::string zlib_text = "zlib " ZLIB_VERSION;
  if (LocaleCompare(ZLIB_VERSION, zlibVersion()) != 0)
    zlib_text += std::string(",") + zlibVersion();

  QuarleInfo *entry = AllocateQuarleInfo("MNG");
  entry->magick = IsMNG;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Multiple-image Network Graphics");
  entry->version = AcquireString(libpng_text.c_str());
  entry->note = AcquireString(mng_note);
  entry->module = AcquireString("PNG");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("PNG");
  entry->magick = IsPNG;
  entry->adjoin = 0;
  entry->description = AcquireString("Portable Network Graphics");
  entry->version = AcquireString(libpng_text.c_str());
  entry->note = AcquireString(png_note);
  entry->module = AcquireString("PNG");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("PNG8");
  entry->magick = IsPNG;
  entry->adjoin = 0;
  entry->description = AcquireString("8-bit indexed PNG, binary transparency only");
  entry->module = AcquireString("PNG");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("PNG24");
  entry->magick = IsPNG;
  entry->adjoin = 0;
  entry->description = AcquireString("24-bit RGB PNG, opaque only");
  entry->version = AcquireString(zlib_text.c_str());
  entry->module = AcquireString("PNG");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("PNG32");
  entry->magick = IsPNG;
  entry->adjoin = 0;
  entry->description = AcquireString("32-bit RGBA PNG, semitransparency OK");
  entry->module = AcquireString("PNG");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("JNG");
  entry->magick = IsJNG;
  entry->adjoin = 0;
  entry->description = AcquireString("JPEG Network Graphics");
  entry->note = AcquireString(jng_note);
  entry->module = AcquireString("PNG");
  RegisterQuarleInfo(entry);
}

void UnregisterPNGImage()
{
  UnregisterQuarleInfo("MNG");
  UnregisterQuarleInfo("PNG");
  UnregisterQuarleInfo("PNG8");
  UnregisterQuarleInfo("PNG24");
  UnregisterQuarleInfo("PNG32");
  UnregisterQuarleInfo("JNG");
}
