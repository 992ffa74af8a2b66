// Translation of texts: the %-escapes of image and option properties, the
// backslash escapes, "@file" texts, and shell quoting of inserted values.
#include "quarle/translate.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/color.h"
#include "quarle/convert_blob.h"
#include "quarle/memory.h"
#include "quarle/path.h"
#include "quarle/signature.h"
#include "quarle/utility.h"

namespace
{
// The attribute of the image named by key; with an option record, its
// pseudo-attribute when the image has none. False when neither exists.
bool LookupTextAttribute(const ImageInfo *image_info, Image *image, const char *key,
                         std::string &value)
{
  if (image == nullptr)
    return false;
  const ImageAttribute *attribute = GetImageAttribute(image, key);
  if (attribute == nullptr && image_info != nullptr)
    attribute = GetImageInfoAttribute(image_info, image, key);
  if (attribute == nullptr || attribute->value == nullptr)
    return false;
  value = attribute->value;
  return true;
}

// The size of the image's blob as FormatSize writes it.
std::string FormatBlobSize(const Image *image)
{
  char text[MaxTextSize];
  FormatSize(image->blob != nullptr ? GetBlobSize(image) : 0, text);
  return text;
}

// The digest of the image's pixels as stored in its "signature" attribute.
bool ComputeTextSignature(Image *image, std::string &value)
{
  if (!SignatureImage(image))
    return false;
  const ImageAttribute *attribute = GetImageAttribute(image, "signature");
  if (attribute == nullptr || attribute->value == nullptr)
    return false;
  value = attribute->value;
  return true;
}

const char *const class_names[] = {"Undefined", "DirectClass", "PseudoClass"};
const char *const colorspace_names[] = {"undefined", "RGB",   "Gray", "Transparent", "OHTA",
                                        "XYZ",       "YCbCr", "YCC",  "YIQ",         "YPbPr",
                                        "YUV",       "CMYK",  "sRGB"};

// The text being built by the translation. When inserted values must be
// quoted it follows the shell's quoting along the template text: plain words,
// "..." and '...', and command substitutions ($(...) and `...`) nested in them,
// so that each value is written as literal text for the place it lands in.
class TranslatedText
{
public:
  explicit TranslatedText(bool quote) : quote_(quote) { frames_.push_back(Frame{}); }

  void Literal(char c)
  {
    text_ += c;
    if (!quote_)
      return;
    const bool after_dollar = dollar_;
    dollar_ = false;
    if (escaped_)
    {
      escaped_ = false;
      return;
    }
    Frame &frame = frames_.back();
    if (frame.state == Single)
    {
      if (c == '\'')
        frame.state = Bare;
      return;
    }
    if (c == '\\')
      escaped_ = true;
    else if (c == '$')
      dollar_ = true;
    else if (c == '(' && after_dollar)
      frames_.push_back(Frame{Bare, Paren, 1});
    else if (c == '`')
    {
      if (frame.kind == Backtick && frame.state == Bare)
        frames_.pop_back();
      else
        frames_.push_back(Frame{Bare, Backtick, 0});
    }
    else if (c == '"')
      frame.state = frame.state == Double ? Bare : Double;
    else if (c == '\'' && frame.state == Bare)
      frame.state = Single;
    else if (frame.state == Bare && frame.kind == Paren && c == '(')
      frame.depth++;
    else if (frame.state == Bare && frame.kind == Paren && c == ')' && --frame.depth == 0)
      frames_.pop_back();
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
    dollar_ = false;
    // Inside n levels of `...` the shell removes one level of backslashes
    // before each of n parses: a backslash or backquote of the value needs
    // 2^n - 1 backslashes in front to reach the innermost parse intact.
    std::size_t levels = 0;
    for (const Frame &f : frames_)
      levels += f.kind == Backtick ? 1 : 0;
    const std::string escapes((std::size_t{1} << std::min<std::size_t>(levels, 16)) - 1, '\\');
    std::string quoted = "'";
    for (char c : value)
    {
      if (c == '\'')
        quoted += "'" + escapes + "\\''";
      else
      {
        if (c == '\\' || c == '`')
          quoted += escapes;
        quoted += c;
      }
    }
    quoted += '\'';
    switch (frames_.back().state)
    {
    case Bare:
      text_ += quoted;
      break;
    case Double:
      // Close the double quotes around the single-quoted value: the shell
      // joins the pieces into one word.
      text_ += '"' + quoted + '"';
      break;
    case Single:
      // Already inside single quotes: close them, add the value, reopen.
      text_ += "'" + quoted + "'";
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
  enum Kind
  {
    Top,
    Paren,
    Backtick
  };
  struct Frame
  {
    State state = Bare;
    Kind kind = Top;
    int depth = 0; // open parentheses of a $(...) frame
  };
  bool quote_;
  bool escaped_ = false;
  bool dollar_ = false;
  std::vector<Frame> frames_;
  std::string text_;
};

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
  if (*text == '@' && (options & TranslateNoFileExpansion) == 0 && IsAccessible(text + 1))
  {
    // A failed read is recorded in the image's exception record (when there
    // is an image) without clearing what it held before.
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    std::size_t length = 0;
    char *content = static_cast<char *>(FileToBlob(text + 1, &length, &exception));
    if (content == nullptr && image != nullptr)
      ThrowException(&image->exception, exception.severity, exception.reason,
                     exception.description);
    DestroyExceptionInfo(&exception);
    if (content == nullptr)
      return nullptr;
    source.assign(content, length);
    ReleaseMemory(&content);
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
    const char *read_name = image != nullptr ? image->read_filename : "";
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
        const PathType part = escape == 'd'   ? HeadPath
                              : escape == 'e' ? ExtensionPath
                              : escape == 'f' ? TailPath
                                              : BasePath;
        char component[MaxTextSize];
        GetPathComponent(read_name, part, component);
        result.Value(bounded(component));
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
        unsigned long size = escape == 'h' ? image->read_rows : image->read_columns;
        result.Value(Printed("%lu", size != 0 ? size : 256UL));
      }
      break;
    case 'i':
      if (image != nullptr)
        result.Value(bounded(image->filename));
      break;
    case 'k':
      if (image != nullptr)
      {
        // 0 only when the pixels could not be read (the reason is in the
        // image's exception record): nothing is inserted then.
        const unsigned long colors = GetNumberColors(image, nullptr, &image->exception);
        if (colors != 0)
          result.Value(Printed("%lu", colors));
      }
      break;
    case 'm':
      if (image != nullptr)
        result.Value(bounded(image->format));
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
      result.Value(Printed("%u", SampleDepth));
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

bool SetImageAttributeExpanded(Image *image, const char *key, const char *value)
{
  if (image == nullptr || key == nullptr || *key == '\0')
    return false;
  const bool literal = LocaleNCompare(key, "EXIF", 4) == 0 || LocaleNCompare(key, "IPTC", 4) == 0 ||
                       LocaleNCompare(key, "8BIM", 4) == 0 ||
                       LocaleNCompare(key, "[Locale", 7) == 0;
  if (value == nullptr || *value == '\0' || literal)
    return SetImageAttribute(image, key, value);
  char *text = TranslateText(nullptr, image, value);
  if (text == nullptr)
    return false;
  const bool status = SetImageAttribute(image, key, text);
  ReleaseMemory(&text);
  return status;
}
