// Image caption coder: text word-wrapped to a given width.
#include <cmath>
#include <cstring>
#include <string>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/text_image.h"
#include "quarle/annotate.h"
#include "quarle/blob.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/memory.h"
#include "quarle/translate.h"
#include "quarle/utility.h"

namespace
{
bool IsBlank(char c)
{
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// Word-wraps a caption to the image's width: a line ends at the blank before
// the first word that would reach the width less half the widest advance; a
// word wider than a line alone is cut where it stops fitting. Advances add up
// along a line, so each word is measured once with the blanks before it and
// the work grows with the text, not with its square.
class CaptionWrapper
{
public:
  CaptionWrapper(Image *image, DrawInfo *draw_info) : image_(image), draw_info_(draw_info) {}

  // False when the text cannot be measured; lines counts the line breaks.
  bool Wrap(std::string *caption, unsigned long *lines)
  {
    std::string &text = *caption;
    std::size_t line_start = 0;
    std::size_t at = 0;
    double line_width = 0.0;
    *lines = 0;
    while (at < text.size())
    {
      if (text[at] == '\n')
      {
        (*lines)++;
        line_start = ++at;
        line_width = 0.0;
        continue;
      }
      // The next word with the blanks before it.
      std::size_t end = at;
      while (end < text.size() && IsBlank(text[end]))
        end++;
      while (end < text.size() && !IsBlank(text[end]) && text[end] != '\n')
        end++;
      double width = 0.0;
      if (!Measure(text.substr(at, end - at), &width))
        return false;
      if (Fits(line_width + width))
      {
        line_width += width;
        at = end;
        continue;
      }
      // A word after others on the line: the last blank before it ends the
      // line (a segment that does not start a line starts with blanks).
      if (at > line_start)
      {
        std::size_t word = at;
        while (word < end && IsBlank(text[word]))
          word++;
        text[word - 1] = '\n';
        (*lines)++;
        line_start = word;
        at = line_start;
        line_width = 0.0;
        continue;
      }
      // One word alone is too wide: cut it after the longest part that fits
      // (at least one character).
      std::size_t low = line_start + 1, high = end; // low fits (or is forced), high does not
      while (high - low > 1)
      {
        const std::size_t middle = low + (high - low) / 2;
        if (!Measure(text.substr(line_start, middle - line_start), &width))
          return false;
        if (Fits(width))
          low = middle;
        else
          high = middle;
      }
      text.insert(low, 1, '\n');
      (*lines)++;
      line_start = low + 1;
      at = line_start;
      line_width = 0.0;
    }
    return true;
  }

  const TypeMetric &metrics() const { return metrics_; }

private:
  bool Measure(const std::string &segment, double *width)
  {
    (void)CloneString(&draw_info_->text, segment.c_str());
    if (!GetTypeMetrics(image_, draw_info_, &metrics_))
      return false;
    *width = metrics_.width;
    return true;
  }

  bool Fits(double width) const
  {
    return static_cast<double>(image_->columns) > width + metrics_.max_advance / 2.0;
  }

  Image *image_;
  DrawInfo *draw_info_;
  TypeMetric metrics_{};
};

// The caption: the lines of the file "@name" names, joined with nothing
// between them, or the translated file name.
bool ReadCaptionText(const ImageInfo *image_info, Image *image, std::string *caption)
{
  if (image_info->filename[0] != '@')
  {
    char *text =
        TranslateTextWithOptions(image_info, image, image_info->filename, TranslateNoFileExpansion);
    if (text == nullptr)
      return true;
    *caption = text;
    ReleaseMemory(&text);
    return true;
  }
  CopyFixedText(image->filename, image_info->filename + 1);
  ImageInfoPtr info(CloneImageInfo(image_info));
  CopyFixedText(info->filename, image_info->filename + 1);
  info->blob = nullptr;
  info->length = 0;
  if (!OpenBlob(info.get(), image, ReadBinaryBlobMode))
    return false;
  char line[MaxTextSize];
  while (ReadBlobString(image, line) != nullptr)
    *caption += line;
  CloseBlob(image);
  return true;
}

Image *ReadCAPTIONImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (image->columns == 0)
    return ThrowReaderException(exception, OptionError, "MustSpecifyImageSize", image);
  std::string caption;
  if (!ReadCaptionText(image_info, image, &caption))
    return ThrowReaderException(exception, FileOpenError, "UnableToOpenFile", image);
  DrawInfoPtr draw_info(CloneDrawInfo(image_info, nullptr));
  draw_info->fill = image_info->pen;
  CaptionWrapper wrapper(image, draw_info.get());
  unsigned long lines = 0;
  if (!wrapper.Wrap(&caption, &lines))
  {
    PassImageException(exception, image);
    return ThrowReaderException(exception, TypeError, "UnableToGetTypeMetrics", image);
  }
  TypeMetric metrics = wrapper.metrics();
  // An empty caption still gives a line of the font's height.
  if (caption.empty())
  {
    (void)CloneString(&draw_info->text, "");
    if (!GetTypeMetrics(image, draw_info.get(), &metrics))
    {
      PassImageException(exception, image);
      return ThrowReaderException(exception, TypeError, "UnableToGetTypeMetrics", image);
    }
  }
  if (image->rows == 0)
  {
    const double height = (lines + 1.0) * (metrics.ascent - metrics.descent);
    image->rows = height >= 1.0 && height < 2147483647.0 ? static_cast<unsigned long>(height) : 0;
  }
  if (!CheckImageHeader(image, 0, 1, "NegativeOrZeroImageSize", exception))
    return AbortReader(image);
  if (!SetImage(image, OpaqueOpacity))
    return ThrowReaderException(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  if (caption.empty())
    return image;
  (void)CloneString(&draw_info->text, caption.c_str());
  char geometry[MaxTextSize];
  FormatString(geometry, "%+g%+g", metrics.max_advance / 4.0, metrics.ascent);
  (void)CloneString(&draw_info->geometry, geometry);
  // The caption is translated or read from a file already: drawn as it stands.
  if (!AnnotateImageText(image, draw_info.get(), AnnotateTextMode::Verbatim))
  {
    PassImageException(exception, image);
    return AbortReader(image);
  }
  return image;
}

const FormatRow format_rows[] = {
    {.tag = "CAPTION",
     .description = "Image caption",
     .decoder = ReadCAPTIONImage,
     .adjoin = false},
};
} // namespace

void RegisterCAPTIONImage()
{
  RegisterFormatRows("CAPTION", format_rows);
}

void UnregisterCAPTIONImage()
{
  UnregisterFormatRows(format_rows);
}
