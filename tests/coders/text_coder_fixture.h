// Reading the text coders through the registry with an outline font.
#ifndef QUARLE_TESTS_TEXT_CODER_FIXTURE_H
#define QUARLE_TESTS_TEXT_CODER_FIXTURE_H

#include <algorithm>
#include <string>

#include "quarle/annotate.h"
#include "quarle/handles.h"
#include "quarle/quarle.h"

namespace text_fixture
{
inline const char kFontFile[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Options reading name ("label:...", a file, ...) with the DejaVu font at the
// point size and, when given, a size.
inline ImageInfoPtr TextOptions(const std::string &name, double pointsize = 12.0,
                                const char *size = nullptr)
{
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->filename, name);
  const std::string font = std::string("@") + kFontFile;
  CloneString(&info->font, font.c_str());
  info->pointsize = pointsize;
  if (size != nullptr)
    CloneString(&info->size, size);
  return info;
}

// The metrics of text with the options' font settings.
inline TypeMetric Measure(const ImageInfo *info, const std::string &text, double pointsize)
{
  DrawInfoPtr draw_info(CloneDrawInfo(info, nullptr));
  draw_info->pointsize = pointsize;
  CloneString(&draw_info->text, text.c_str());
  TypeMetric metrics{};
  ImagePtr scratch(AllocateImage(nullptr));
  EXPECT_TRUE(GetTypeMetrics(scratch.get(), draw_info.get(), &metrics));
  return metrics;
}

// The smallest rectangle of pixels darker than the background white; x1 < 0
// when there is none.
struct Ink
{
  long x1 = -1, y1 = -1, x2 = -1, y2 = -1;
};

inline Ink InkBox(const Image *image, long top = 0, long bottom = -1)
{
  Ink ink;
  ScopedException exception;
  if (bottom < 0)
    bottom = static_cast<long>(image->rows) - 1;
  for (long y = std::max(0L, top); y <= bottom && y < static_cast<long>(image->rows); y++)
    for (long x = 0; x < static_cast<long>(image->columns); x++)
    {
      const PixelPacket p = AcquireOnePixel(image, x, y, exception.get());
      if (p.red > 200 && p.green > 200 && p.blue > 200)
        continue;
      if (ink.x1 < 0)
        ink = {x, y, x, y};
      ink.x1 = std::min(ink.x1, x);
      ink.y1 = std::min(ink.y1, y);
      ink.x2 = std::max(ink.x2, x);
      ink.y2 = std::max(ink.y2, y);
    }
  return ink;
}
} // namespace text_fixture

#endif
