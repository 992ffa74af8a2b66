// Microsoft Windows bitmap coder.
#include <cstddef>

#include "coders/coders.h"
#include "coders/format_rows.h"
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

namespace
{
const FormatRow format_rows[] = {
    {.tag = "BMP",
     .description = "Microsoft Windows bitmap image",
     .magic = IsBMP,
     .adjoin = false,
     .seekable_stream = true},
    {.tag = "BMP2",
     .description = "Microsoft Windows bitmap image v2",
     .module = "BMP2",
     .magic = IsBMP,
     .adjoin = false,
     .seekable_stream = true},
    {.tag = "BMP3",
     .description = "Microsoft Windows bitmap image v3",
     .module = "BMP3",
     .magic = IsBMP,
     .adjoin = false,
     .seekable_stream = true},
};
} // namespace

void RegisterBMPImage()
{
  RegisterFormatRows("BMP", format_rows);
}

void UnregisterBMPImage()
{
  UnregisterFormatRows(format_rows);
}
