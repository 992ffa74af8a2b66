// Image caption coder: text word-wrapped to a given width.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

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

// The largest count that fits, or -1 when a probe cannot measure. fit is a
// count known to fit (or taken anyway), fail one known not to fit (0 when
// none is known yet); probe(count) answers 1 (fits), 0 (does not, or there is
// no such count) or -1. Counts double from fit until one fails, then the gap
// is halved: the longest text measured is about twice the answer, so a line
// is measured a few times and the rest of the caption never.
template <typename Probe> long LargestFitting(std::size_t fit, std::size_t fail, Probe probe)
{
  while (fail == 0)
  {
    const int answer = probe(2 * fit);
    if (answer < 0)
      return -1;
    (answer != 0 ? fit : fail) = 2 * fit;
  }
  while (fail - fit > 1)
  {
    const std::size_t middle = fit + (fail - fit) / 2;
    const int answer = probe(middle);
    if (answer < 0)
      return -1;
    (answer != 0 ? fit : fail) = middle;
  }
  return static_cast<long>(fit);
}

// Word-wraps a caption to the image's width: a line ends at the blank before
// the first word that would reach the width less half the widest advance; a
// word wider than a line alone is cut where it stops fitting. Each candidate
// line is measured whole, from its first character: the widths of separately
// measured pieces do not add up (kerning across the joins, and a renderer
// that measures its ink drops the blanks a piece starts with).
class CaptionWrapper
{
public:
  CaptionWrapper(Image *image, DrawInfo *draw_info) : image_(image), draw_info_(draw_info) {}

  // False when the text cannot be measured; lines counts the line breaks.
  bool Wrap(std::string *caption, unsigned long *lines)
  {
    std::string &text = *caption;
    *lines = 0;
    std::size_t line_start = 0;
    while (line_start < text.size())
    {
      if (text[line_start] == '\n')
      {
        (*lines)++;
        line_start++;
        continue;
      }
      // ends[k - 1]: where the line's k-th word ends (a word with the blanks
      // before it, or the blanks before a line break), found as asked for.
      std::vector<std::size_t> ends;
      auto have_words = [&](std::size_t count) -> bool
      {
        while (ends.size() < count)
        {
          std::size_t end = ends.empty() ? line_start : ends.back();
          if (end >= text.size() || text[end] == '\n')
            return false;
          while (end < text.size() && IsBlank(text[end]))
            end++;
          while (end < text.size() && !IsBlank(text[end]) && text[end] != '\n')
            end++;
          ends.push_back(end);
        }
        return true;
      };
      auto words_fit = [&](std::size_t count) -> int
      { return have_words(count) ? Fits(text, line_start, ends[count - 1]) : 0; };
      const int first = words_fit(1);
      if (first < 0)
        return false;
      if (first == 1)
      {
        const long fit = LargestFitting(1, 0, words_fit);
        if (fit < 0)
          return false;
        const std::size_t end = ends[static_cast<std::size_t>(fit) - 1];
        if (!have_words(static_cast<std::size_t>(fit) + 1))
        {
          // The rest of the line fits.
          line_start = end;
          continue;
        }
        // The last blank before the first word that does not fit ends the
        // line (a word that does not start a line has blanks before it).
        std::size_t word = end;
        while (word < text.size() && IsBlank(text[word]))
          word++;
        text[word - 1] = '\n';
        (*lines)++;
        line_start = word;
        continue;
      }
      // One word alone is too wide: cut it after the longest part that fits
      // (at least one character).
      const long cut = LargestFitting(1, ends[0] - line_start,
                                      [&](std::size_t count)
                                      { return Fits(text, line_start, line_start + count); });
      if (cut < 0)
        return false;
      text.insert(line_start + static_cast<std::size_t>(cut), 1, '\n');
      (*lines)++;
      line_start += static_cast<std::size_t>(cut) + 1;
    }
    return true;
  }

  const TypeMetric &metrics() const { return metrics_; }

private:
  // 1 when text[first, last) fits the image's width, 0 when it does not, -1
  // when it cannot be measured.
  int Fits(const std::string &text, std::size_t first, std::size_t last)
  {
    (void)CloneString(&draw_info_->text, text.substr(first, last - first).c_str());
    if (!GetTypeMetrics(image_, draw_info_, &metrics_))
      return -1;
    return static_cast<double>(image_->columns) > metrics_.width + metrics_.max_advance / 2.0;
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
  // Every line measured and drawn for this image counts against one bound.
  const PostScriptTextScope postscript_runs;
  Image *image = AllocateImage(image_info);
  if (image->columns == 0)
    return FailReader(exception, OptionError, "MustSpecifyImageSize", image);
  std::string caption;
  if (!ReadCaptionText(image_info, image, &caption))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  DrawInfoPtr draw_info(CloneDrawInfo(image_info, nullptr));
  draw_info->fill = image_info->pen;
  CaptionWrapper wrapper(image, draw_info.get());
  unsigned long lines = 0;
  if (!wrapper.Wrap(&caption, &lines))
  {
    PassImageException(exception, image);
    return FailReader(exception, TypeError, "UnableToGetTypeMetrics", image);
  }
  TypeMetric metrics = wrapper.metrics();
  // An empty caption still gives a line of the font's height.
  if (caption.empty())
  {
    (void)CloneString(&draw_info->text, "");
    if (!GetTypeMetrics(image, draw_info.get(), &metrics))
    {
      PassImageException(exception, image);
      return FailReader(exception, TypeError, "UnableToGetTypeMetrics", image);
    }
  }
  if (image->rows == 0)
  {
    const double height = (lines + 1.0) * (metrics.ascent - metrics.descent);
    image->rows = height >= 1.0 && height < 2147483647.0 ? static_cast<unsigned long>(height) : 0;
  }
  if (!CheckImageHeader(image, 0, 1, "NegativeOrZeroImageSize", exception))
    return AbortReader(image);
  // A ping wants the size alone: the caption is wrapped, never drawn.
  if (image_info->ping)
    return image;
  if (!SetImage(image, FullyOpaque))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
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
     .adjoin = false,
     .draws_text = true},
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
