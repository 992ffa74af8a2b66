// X Windows bitmap coder (XBM): C text with "#define" lines for the width and
// height and a static array of hexadecimal bytes (X11) or 16-bit words (X10);
// a set bit is black, the first pixel in the least significant bit.
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "coders/bit_rows.h"
#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/pixmap_keys.h"
#include "coders/raster_common.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/image_utility.h"
#include "quarle/path.h"
#include "quarle/resource.h"
#include "quarle/utility.h"

namespace
{
// The first "#define" of the C text.
bool IsXBM(const unsigned char *magic, const std::size_t length)
{
  return length >= 7 && std::memcmp(magic, "#define", 7) == 0;
}

bool EndsWith(const std::string &text, const char *tail)
{
  const std::size_t n = std::strlen(tail);
  return text.size() >= n && LocaleCompare(text.c_str() + text.size() - n, tail) == 0;
}

// The words of a line, split at blanks.
std::vector<std::string> Words(const char *line)
{
  std::vector<std::string> words;
  std::string word;
  for (const char *p = line;; p++)
  {
    if (*p == '\0' || std::isspace(static_cast<unsigned char>(*p)))
    {
      if (!word.empty())
        words.push_back(word);
      word.clear();
      if (*p == '\0')
        return words;
    }
    else
      word.push_back(*p);
  }
}

// A "#define NAME VALUE" line whose name ends in suffix (and is longer than
// it): true with the value.
bool ReadDefine(const char *line, const char *suffix, unsigned long *value)
{
  const std::vector<std::string> words = Words(line);
  if (words.size() < 3 || words[0] != "#define" || words[1].size() <= std::strlen(suffix) ||
      !EndsWith(words[1], suffix))
    return false;
  char *end = nullptr;
  errno = 0;
  const unsigned long long number = std::strtoull(words[2].c_str(), &end, 10);
  if (end == words[2].c_str() || errno == ERANGE || number > 0x7FFFFFFFULL)
    return false;
  *value = static_cast<unsigned long>(number);
  return true;
}

// The form of the data array a line declares: 10 (X10, 16-bit words), 11
// (X11 bytes) or 0 when the line declares no "..._bits[]" array.
int ArrayForm(const char *line)
{
  const std::vector<std::string> words = Words(line);
  std::size_t name = 0;
  int form = 0;
  if (words.size() >= 5 && words[0] == "static" && words[1] == "short")
    form = 10, name = 2;
  else if (words.size() >= 6 && words[0] == "static" && words[1] == "unsigned" &&
           words[2] == "char")
    form = 11, name = 3;
  else if (words.size() >= 5 && words[0] == "static" && words[1] == "char")
    form = 11, name = 2;
  if (form == 0 || words[name + 1] != "=" || words[name + 2] != "{")
    return 0;
  const std::string &array = words[name];
  const std::size_t underscore = array.rfind('_');
  const std::string last = underscore == std::string::npos ? array : array.substr(underscore + 1);
  return last == "bits[]" ? form : 0;
}

// The next hexadecimal number of the data: digits accumulate, a separator
// after a digit ends the number, anything else is skipped ("x" counts as a
// digit of value 0, so "0x" adds nothing). -1 at the end of the data.
long ReadXBMInteger(Image *image)
{
  unsigned long value = 0;
  bool digits = false;
  for (;;)
  {
    const int c = ReadBlobByte(image);
    if (c == EOF)
      return digits ? static_cast<long>(value) : -1;
    int digit = -1;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c == 'x')
      digit = 0;
    if (digit >= 0)
    {
      // Only the low 16 bits are ever stored.
      value = ((value << 4) | static_cast<unsigned long>(digit)) & 0xFFFFF;
      digits = true;
      continue;
    }
    if (digits && (c == ' ' || c == ',' || c == '}' || c == '\n' || c == '\t'))
      return static_cast<long>(value);
  }
}

Image *ReadXBMImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  char line[MaxTextSize];
  unsigned long columns = 0, rows = 0;
  bool have_width = false, have_height = false;
  // The header lines are looked for up to the end of the data, or the time
  // limit for an endless stream.
  while (!have_height && ReadBlobString(image, line) != nullptr)
  {
    if (CheckTimeLimit(exception, image->filename))
      return AbortReader(image);
    if (!have_width)
      have_width = ReadDefine(line, "_width", &columns);
    else
      have_height = ReadDefine(line, "_height", &rows);
  }
  int form = 0;
  while (have_height && form == 0 && ReadBlobString(image, line) != nullptr)
  {
    if (CheckTimeLimit(exception, image->filename))
      return AbortReader(image);
    form = ArrayForm(line);
  }
  if (form == 0 || columns == 0 || rows == 0)
    return FailReader(exception, CorruptImageError, "NotAXBMImageFile", image);
  image->columns = columns;
  image->rows = rows;
  image->storage_class = PseudoClass;
  // X10 rows whose last word holds 1 to 8 bits end in a padding byte.
  const bool padding = form == 10 && columns % 16 >= 1 && columns % 16 <= 8;
  const std::size_t row_bytes = BitRowBytes(columns) + (padding ? 1 : 0);
  // Each value takes at least a digit and a separator: at least two bytes of
  // text for every 8 (X11) or 16 (X10) pixels.
  if (!CheckImageHeader(image, 2, form == 10 ? 16 : 8, "NotAXBMImageFile", exception))
    return AbortReader(image);
  if (!AllocateImageColormap(image, 2))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  // Entry 0 white, entry 1 black.
  image->colormap[0] = PixelPacket{MaxSample, MaxSample, MaxSample, FullyOpaque};
  image->colormap[1] = PixelPacket{0, 0, 0, FullyOpaque};
  if (image_info->ping)
    return CloseReader(image);
  std::vector<unsigned char> row(row_bytes);
  const auto next_row = [&]() -> const unsigned char *
  {
    for (std::size_t i = 0; i < row_bytes;)
    {
      const long value = ReadXBMInteger(image);
      if (value < 0)
        return nullptr;
      row[i++] = static_cast<unsigned char>(value);
      if (form == 10)
      {
        // The high byte of a row's last word is the padding when there is one.
        if (i < row_bytes)
          row[i++] = static_cast<unsigned char>(value >> 8);
      }
    }
    return row.data();
  };
  if (!DecodeBitRows(image, BitOrder::LeastSignificantFirst, next_row, "UnexpectedEndOfFile",
                     exception))
    return AbortReader(image);
  return CloseReader(image);
}

bool WriteXBMImage(const ImageInfo *image_info, Image *image)
{
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  Image *bilevel = CloneBilevelImage(image);
  if (bilevel == nullptr)
  {
    CloseBlob(image);
    return false;
  }
  const std::string name = CIdentifierOf(image->filename);
  std::string text = "#define " + name + "_width " + std::to_string(bilevel->columns) +
                     "\n#define " + name + "_height " + std::to_string(bilevel->rows) +
                     "\nstatic char " + name + "_bits[] = {\n  ";
  WriteBlobString(image, text.c_str());
  // A set bit is black: the bit of every index other than the polarity's.
  std::array<unsigned char, 256> bit_of = BilevelBits(bilevel);
  for (unsigned char &bit : bit_of)
    bit = bit != 0 ? 0 : 1;
  unsigned long count = 0;
  const auto put_row = [&](std::span<const unsigned char> row)
  {
    text.clear();
    for (const unsigned char byte : row)
    {
      char value[8];
      std::snprintf(value, sizeof(value), "0x%02X, ", byte);
      text += value;
      if (++count % 12 == 0)
        text += "\n  ";
    }
    return WriteBlob(image, text.size(), text.data()) == text.size();
  };
  const bool written =
      EncodeBitRows(image, bilevel, bit_of, BitOrder::LeastSignificantFirst, put_row);
  DestroyImage(bilevel);
  if (!written)
    return false;
  WriteBlobString(image, "};\n");
  CloseBlob(image);
  return true;
}

const FormatRow format_rows[] = {
    {.tag = "XBM",
     .description = "X Windows system bitmap (black and white)",
     .decoder = ReadXBMImage,
     .encoder = WriteXBMImage,
     .magic = IsXBM,
     .adjoin = false},
};
} // namespace

void RegisterXBMImage()
{
  RegisterFormatRows("XBM", format_rows);
}

void UnregisterXBMImage()
{
  UnregisterFormatRows(format_rows);
}
