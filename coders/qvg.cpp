// Quarle vector graphics coder: reads a QVG drawing and renders it onto a new
// image; writes back the drawing text last rendered onto an image.
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/draw.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/render.h"
#include "quarle/resource.h"
#include "quarle/utility.h"

namespace
{
// A drawing that opens a graphic context first.
bool IsQVG(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 20 && LocaleNCompare(text, "push graphic-context", 20) == 0;
}

// Image sizes beyond this are refused before any number is cut to an integer.
constexpr double kMaxViewboxSize = 2147483647.0;

enum class ViewboxSize
{
  None,     // no viewbox line
  Found,    // *columns and *rows hold the size
  Invalid,  // the line gives no positive size
  TimeLimit // the time limit passed first (an endless stream)
};

// The size the first "viewbox x1 y1 x2 y2" line gives; numbers that do not
// read count as 0.
ViewboxSize ReadViewbox(Image *image, unsigned long *columns, unsigned long *rows)
{
  char line[MaxTextSize];
  while (ReadBlobString(image, line) != nullptr)
  {
    if (TimeLimitReached())
      return ViewboxSize::TimeLimit;
    const char *p = line;
    while (*p == ' ' || *p == '\t')
      p++;
    if (LocaleNCompare(p, "viewbox", 7) != 0)
      continue;
    double x1 = 0.0, y1 = 0.0, x2 = 0.0, y2 = 0.0;
    (void)std::sscanf(p + 7, "%lf %lf %lf %lf", &x1, &y1, &x2, &y2);
    const double width = std::floor(x2 - x1 + 0.5);
    const double height = std::floor(y2 - y1 + 0.5);
    if (!(width >= 1.0 && height >= 1.0 && width <= kMaxViewboxSize && height <= kMaxViewboxSize))
      return ViewboxSize::Invalid;
    *columns = static_cast<unsigned long>(width);
    *rows = static_cast<unsigned long>(height);
    return ViewboxSize::Found;
  }
  return ViewboxSize::None;
}

enum class DrawingText
{
  Read,     // *text holds the drawing
  Empty,    // the blob holds no drawing text
  TooLarge, // the text would pass what working memory leaves
  TimeLimit // the time limit passed first
};

// The drawing text of the blob, from its first byte up to the first NUL (the
// interpreter reads no further) or the end.
DrawingText ReadDrawingText(Image *image, std::string *text)
{
  if (SeekBlob(image, 0, SEEK_SET) < 0)
    return DrawingText::Empty;
  const SignedSize available = GetWorkingMemoryAvailable();
  char buffer[8192];
  for (;;)
  {
    if (TimeLimitReached())
      return DrawingText::TimeLimit;
    const std::size_t count = ReadBlob(image, sizeof(buffer), buffer);
    if (count == 0)
      break;
    const char *nul = static_cast<const char *>(std::memchr(buffer, '\0', count));
    const std::size_t length = nul != nullptr ? static_cast<std::size_t>(nul - buffer) : count;
    if (available >= 0 && text->size() + length > static_cast<std::uint64_t>(available))
      return DrawingText::TooLarge;
    text->append(buffer, length);
    if (length < count)
      break;
  }
  return text->empty() ? DrawingText::Empty : DrawingText::Read;
}

Image *ReadQVGImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  if (image->columns == 0 || image->rows == 0)
  {
    const ViewboxSize size = ReadViewbox(image, &image->columns, &image->rows);
    if (size == ViewboxSize::Invalid)
      return FailReader(exception, CorruptImageError, "NegativeOrZeroImageSize", image);
    if (size == ViewboxSize::TimeLimit)
      return FailReader(exception, ResourceLimitError, "TimeLimitExceeded", image);
  }
  if (image->columns == 0 || image->rows == 0)
    return FailReader(exception, OptionError, "MustSpecifyImageSize", image);
  if (!CheckImageHeader(image, 0, 1, "NegativeOrZeroImageSize", exception))
    return AbortReader(image);
  if (image_info->ping)
    return CloseReader(image);
  std::string text;
  switch (ReadDrawingText(image, &text))
  {
  case DrawingText::Read:
    break;
  case DrawingText::Empty:
    return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  case DrawingText::TooLarge:
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  case DrawingText::TimeLimit:
    return FailReader(exception, ResourceLimitError, "TimeLimitExceeded", image);
  }
  if (!SetImage(image, FullyOpaque))
  {
    ThrowException(exception, image->exception.severity, image->exception.reason,
                   image->exception.description);
    return AbortReader(image);
  }
  DrawInfoPtr draw_info(CloneDrawInfo(image_info, nullptr));
  draw_info->fill = image_info->pen;
  if (!CloneString(&draw_info->primitive, text.c_str()))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  // The text comes from the file: a leading "@" is drawing text, never a file
  // name to read.
  const bool drawn = detail::DrawDefinition(image, draw_info.get());
  if (image->exception.severity != UndefinedException)
    ThrowException(exception, image->exception.severity, image->exception.reason,
                   image->exception.description);
  if (!drawn)
    return AbortReader(image);
  return CloseReader(image);
}

bool WriteQVGImage(const ImageInfo *image_info, Image *image)
{
  const ImageAttribute *attribute = GetImageAttribute(image, "[QVG]");
  if (attribute == nullptr || attribute->value == nullptr)
    return FailWriter(image, OptionError, "NoImageVectorGraphics");
  if (!OpenBlob(image_info, image, WriteBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  const std::size_t length = std::char_traits<char>::length(attribute->value);
  if (WriteBlob(image, length, attribute->value) != length)
    return FailWriter(image, FileOpenError, "UnableToWriteFile");
  CloseBlob(image);
  return true;
}

const FormatRow format_rows[] = {
    {.tag = "QVG",
     .description = "Quarle Vector Graphics",
     .decoder = ReadQVGImage,
     .encoder = WriteQVGImage,
     .magic = IsQVG,
     .adjoin = false,
     .seekable_stream = true},
};
} // namespace

void RegisterQVGImage()
{
  RegisterFormatRows("QVG", format_rows);
}

void UnregisterQVGImage()
{
  UnregisterFormatRows(format_rows);
}
