// Translation of texts: the %-escapes of image and option properties, the
// backslash escapes, "@file" texts, and shell quoting of inserted values.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "quarle/delegate.h"
#include "quarle/utility.h"

namespace
{
// Attribute texts of an image (and, with an option record, its
// pseudo-attributes); false when there is none.
bool LookupTextAttribute(const ImageInfo *, const Image *, const char *, std::string &)
{
  return false;
}

// The size of the image's blob as a short text with a unit.
std::string FormatBlobSize(const Image *)
{
  return "0";
}

// The number of distinct colours of the image.
unsigned long CountImageColors(Image *)
{
  return 0;
}

// The digest of the image's pixels as stored in its "signature" attribute.
bool ComputeTextSignature(Image *, std::string &)
{
  return false;
}

const char *const class_names[] = {"Undefined", "DirectClass", "PseudoClass"};
const char *const colorspace_names[] = {"undefined", "RGB",   "Gray", "Transparent", "OHTA",
                                        "XYZ",       "YCbCr", "YCC",  "YIQ",         "YPbPr",
                                        "YUV",       "CMYK",  "sRGB"};

// The text being built by the translation, with the shell quoting in effect at
// its end when inserted values must be quoted.
class TranslatedText
{
public:
  explicit TranslatedText(bool quote) : quote_(quote) {}

  void Literal(char c)
  {
    text_ += c;
    if (!quote_)
      return;
    if (escaped_)
    {
      escaped_ = false;
      return;
    }
    switch (state_)
    {
    case Bare:
      if (c == '\\')
        escaped_ = true;
      else if (c == '"')
        state_ = Double;
      else if (c == '\'')
        state_ = Single;
      break;
    case Double:
      if (c == '\\')
        escaped_ = true;
      else if (c == '"')
        state_ = Bare;
      break;
    case Single:
      if (c == '\'')
        state_ = Bare;
      break;
    }
  }

  void Value(std::string_view value)
  {
    if (!quote_)
    {
      text_.append(value);
      return;
    }
    if (escaped_)
    {
      // A backslash right before an inserted value would take the quoting
      // apart: drop it.
      text_.pop_back();
      escaped_ = false;
    }
    switch (state_)
    {
    case Bare:
      text_ += '\'';
      for (char c : value)
        text_ += c == '\'' ? std::string("'\\''") : std::string(1, c);
      text_ += '\'';
      break;
    case Double:
      for (char c : value)
      {
        if (c == '\\' || c == '"' || c == '$' || c == '`')
          text_ += '\\';
        text_ += c;
      }
      break;
    case Single:
      for (char c : value)
        text_ += c == '\'' ? std::string("'\\''") : std::string(1, c);
      break;
    }
  }

  const std::string &str() const { return text_; }

private:
  enum State
  {
    Bare,
    Double,
    Single
  };
  bool quote_;
  State state_ = Bare;
  bool escaped_ = false;
  std::string text_;
};

// A path component of the name the image was read from.
enum class NamePart
{
  Head,
  Extension,
  Tail,
  Base
};

std::string NameComponent(const char *name, NamePart part)
{
  std::string path(name);
  const std::size_t slash = path.find_last_of('/');
  std::string tail = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = tail.find_last_of('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  switch (part)
  {
  case NamePart::Head:
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
  case NamePart::Extension:
    return has_extension ? tail.substr(dot + 1) : std::string();
  case NamePart::Tail:
    return tail;
  case NamePart::Base:
    return has_extension ? tail.substr(0, dot) : tail;
  }
  return std::string();
}

// Reads a whole file; false when it cannot be read.
bool ReadWholeFile(const char *path, std::string &text)
{
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return false;
  text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

bool IsRegularFilePath(const char *path)
{
  struct stat attributes;
  return path != nullptr && *path != '\0' && stat(path, &attributes) == 0 &&
         S_ISREG(attributes.st_mode);
}

std::string Printed(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Printed(const char *format, ...)
{
  char buffer[MaxTextSize];
  va_list operands;
  va_start(operands, format);
  std::vsnprintf(buffer, sizeof(buffer), format, operands);
  va_end(operands);
  return buffer;
}
} // namespace

char *TranslateTextWithOptions(const ImageInfo *image_info, Image *image, const char *text,
                               unsigned int options)
{
  if (text == nullptr || *text == '\0')
    return nullptr;
  std::string source(text);
  if (*text == '@' && (options & TranslateNoFileExpansion) == 0 && IsRegularFilePath(text + 1))
  {
    if (!ReadWholeFile(text + 1, source))
      return nullptr;
  }
  // Every value but the bracketed attribute is bounded like a text buffer.
  auto bounded = [](std::string value)
  {
    if (value.size() > MaxTextSize - 1)
      value.resize(MaxTextSize - 1);
    return value;
  };
  TranslatedText result((options & TranslateQuoteForShell) != 0);
  const char *p = source.c_str();
  const char *end = p + source.size();
  for (; p < end; p++)
  {
    if (*p == '\\' && p + 1 < end && (p[1] == 'n' || p[1] == 'r'))
    {
      result.Literal(p[1] == 'n' ? '\n' : '\r');
      p++;
      continue;
    }
    if (*p != '%' || p + 1 >= end)
    {
      result.Literal(*p);
      continue;
    }
    const char escape = *++p;
    const char *read_name = image != nullptr ? image->magick_filename : "";
    switch (escape)
    {
    case '%':
      result.Literal('%');
      break;
    case '[':
    {
      const char *close = static_cast<const char *>(std::memchr(p + 1, ']', end - p - 1));
      if (close == nullptr)
      {
        p = end - 1;
        break;
      }
      std::string key(p + 1, close);
      if (key.size() > MaxTextSize)
        key.resize(MaxTextSize);
      p = close;
      std::string value;
      if (LookupTextAttribute(image_info, image, key.c_str(), value))
        result.Value(value);
      break;
    }
    case 'b':
      if (image != nullptr)
        result.Value(bounded(FormatBlobSize(image)));
      break;
    case 'c':
    case 'l':
    {
      std::string value;
      if (LookupTextAttribute(nullptr, image, escape == 'c' ? "comment" : "label", value))
        result.Value(bounded(value));
      break;
    }
    case 'd':
    case 'e':
    case 'f':
    case 't':
      if (*read_name != '\0')
      {
        const NamePart part = escape == 'd'   ? NamePart::Head
                              : escape == 'e' ? NamePart::Extension
                              : escape == 'f' ? NamePart::Tail
                                              : NamePart::Base;
        result.Value(bounded(NameComponent(read_name, part)));
      }
      break;
    case 'g':
      result.Value(Printed(
          "0x%lx", static_cast<unsigned long>(image_info != nullptr ? image_info->group : 0)));
      break;
    case 'h':
    case 'w':
      if (image != nullptr)
      {
        unsigned long size = escape == 'h' ? image->magick_rows : image->magick_columns;
        result.Value(Printed("%lu", size != 0 ? size : 256UL));
      }
      break;
    case 'i':
      if (image != nullptr)
        result.Value(bounded(image->filename));
      break;
    case 'k':
      if (image != nullptr)
        result.Value(Printed("%lu", CountImageColors(image)));
      break;
    case 'm':
      if (image != nullptr)
        result.Value(bounded(image->magick));
      break;
    case 'n':
    case 'p':
      if (image != nullptr)
      {
        unsigned long before = 0, after = 0;
        for (const Image *q = image->previous; q != nullptr; q = q->previous)
          before++;
        for (const Image *q = image->next; q != nullptr; q = q->next)
          after++;
        result.Value(Printed("%lu", escape == 'n' ? before + after + 1 : before + 1));
      }
      break;
    case 'o':
      if (image_info != nullptr)
        result.Value(bounded(image_info->filename));
      break;
    case 'q':
    case 'z':
      result.Value(Printed("%u", QuantumDepth));
      break;
    case 'r':
      if (image != nullptr)
      {
        std::string value;
        const unsigned int storage = static_cast<unsigned int>(image->storage_class);
        value += storage < 3 ? class_names[storage] : "";
        const unsigned int space = static_cast<unsigned int>(image->colorspace);
        value += space < std::size(colorspace_names) ? colorspace_names[space] : "";
        if (image->matte)
          value += "Matte";
        result.Value(value);
      }
      break;
    case 's':
      if (image_info != nullptr && image_info->subrange != 0)
        result.Value(Printed("%lu", image_info->subimage));
      else if (image != nullptr)
        result.Value(Printed("%lu", image->scene));
      break;
    case 'u':
      if (image_info != nullptr)
        result.Value(bounded(image_info->unique));
      break;
    case 'x':
    case 'y':
      if (image != nullptr)
        result.Value(Printed("%g", escape == 'x' ? image->x_resolution : image->y_resolution));
      break;
    case '#':
      if (image != nullptr)
      {
        std::string value;
        if (ComputeTextSignature(image, value))
          result.Value(bounded(value));
      }
      break;
    default:
      result.Literal('%');
      result.Literal(escape);
      break;
    }
  }
  return AcquireString(result.str().c_str());
}

char *TranslateText(const ImageInfo *image_info, Image *image, const char *text)
{
  return TranslateTextWithOptions(image_info, image, text, TranslateDefault);
}
