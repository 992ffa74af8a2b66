// Image label coder: one line of text rendered as an image, its point size
// fitted to a size when one is given.
#include <cmath>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/text_image.h"
#include "quarle/annotate.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/memory.h"
#include "quarle/translate.h"
#include "quarle/utility.h"

namespace
{
// The doubling of the point size stops here whatever the text measures.
constexpr double kLargestPointSize = 16384.0;

struct TextSize
{
  double width;
  double height;
};

TextSize LabelSize(const TypeMetric &metrics)
{
  return {std::floor((metrics.max_advance + 1.0) * 0.5 + metrics.width),
          std::floor(metrics.ascent - metrics.descent + 0.5)};
}

// The text's size at the settings' point size; false when it cannot be measured.
bool MeasureLabel(Image *image, const DrawInfo *draw_info, TextSize *size)
{
  TypeMetric metrics;
  if (!GetTypeMetrics(image, draw_info, &metrics))
    return false;
  *size = LabelSize(metrics);
  return true;
}

// Fits the point size to the wanted width and height (0: not given): doubled
// until the text reaches the size, then the largest size, in steps of 1 below
// the doubled one, at which it fits (found by halving the range of steps).
void FitPointSize(Image *image, DrawInfo *draw_info, double width, double height)
{
  auto fits = [&](const TextSize &size)
  { return (width == 0.0 || size.width <= width) && (height == 0.0 || size.height <= height); };
  TextSize size;
  while (MeasureLabel(image, draw_info, &size))
  {
    if ((width != 0.0 && size.width >= width) || (height != 0.0 && size.height >= height))
      break;
    if (draw_info->pointsize * 2.0 > kLargestPointSize)
      break;
    draw_info->pointsize *= 2.0;
  }
  const double top = draw_info->pointsize;
  if (!MeasureLabel(image, draw_info, &size) || fits(size))
    return;
  // Steps k = 1 .. most lower the size to top - k; the last one (size below
  // 2) is taken whether it fits or not.
  const double most = std::max(0.0, std::ceil(top - 2.0));
  double low = 0.0, high = most; // top - low does not fit, top - high is the answer bound
  while (high - low > 1.0)
  {
    const double middle = std::floor((low + high) / 2.0);
    draw_info->pointsize = top - middle;
    if (MeasureLabel(image, draw_info, &size) && fits(size))
      high = middle;
    else
      low = middle;
  }
  draw_info->pointsize = std::max(top - high, top - most);
}

Image *ReadLABELImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  // Every line measured and drawn for this image counts against one bound.
  const PostScriptTextScope postscript_runs;
  Image *image = AllocateImage(image_info);
  DrawInfoPtr draw_info(CloneDrawInfo(image_info, nullptr));
  draw_info->fill = image_info->pen;
  char *text = TranslateText(image_info, image, image_info->filename);
  if (text == nullptr)
    return FailReader(exception, CoderError, "UnableToTranslateText", image);
  (void)CloneString(&draw_info->text, text);
  ReleaseMemory(&text);
  const double width = static_cast<double>(image->columns);
  const double height = static_cast<double>(image->rows);
  if (width != 0.0 || height != 0.0)
    FitPointSize(image, draw_info.get(), width, height);
  TypeMetric metrics;
  if (!GetTypeMetrics(image, draw_info.get(), &metrics))
  {
    PassImageException(exception, image);
    return FailReader(exception, TypeError, "UnableToGetTypeMetrics", image);
  }
  const TextSize size = LabelSize(metrics);
  char geometry[MaxTextSize];
  FormatString(geometry, "%+g%+g", metrics.max_advance / 4.0, metrics.ascent);
  if (width == 0.0)
    image->columns =
        size.width > 0.0 && size.width < 2147483647.0 ? static_cast<unsigned long>(size.width) : 0;
  if (height == 0.0)
  {
    image->rows = size.height > 0.0 && size.height < 2147483647.0
                      ? static_cast<unsigned long>(size.height)
                      : 0;
    FormatString(geometry, "%+g%+g", (static_cast<double>(image->columns) - metrics.width) / 2.0,
                 metrics.ascent);
  }
  if (!CheckImageHeader(image, 0, 1, "NegativeOrZeroImageSize", exception))
    return AbortReader(image);
  // A ping wants the size alone: the text is measured, never drawn.
  if (image_info->ping)
    return image;
  (void)CloneString(&draw_info->geometry, geometry);
  if (!SetImage(image, FullyOpaque))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  // The text is translated already: drawn as it stands.
  if (!AnnotateImageText(image, draw_info.get(), AnnotateTextMode::Verbatim))
  {
    PassImageException(exception, image);
    return AbortReader(image);
  }
  return image;
}

const FormatRow format_rows[] = {
    {.tag = "LABEL",
     .description = "Image label",
     .decoder = ReadLABELImage,
     .adjoin = false,
     .draws_text = true},
};
} // namespace

void RegisterLABELImage()
{
  RegisterFormatRows("LABEL", format_rows);
}

void UnregisterLABELImage()
{
  UnregisterFormatRows(format_rows);
}
