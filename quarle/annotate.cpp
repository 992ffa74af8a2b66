// Text annotation and measuring.
#include "quarle/annotate.h"

#include <cstring>

#include "quarle/error.h"

bool AnnotateImage(Image *image, const DrawInfo *draw_info)
{
  if (draw_info == nullptr || draw_info->text == nullptr || *draw_info->text == '\0')
    return false;
  PointInfo offset{0.0, 0.0};
  TypeMetric metrics{};
  return RenderText(image, draw_info, &offset, &metrics);
}

bool GetTypeMetrics(Image *image, const DrawInfo *draw_info, TypeMetric *metrics)
{
  PointInfo offset{0.0, 0.0};
  std::memset(metrics, 0, sizeof(*metrics));
  return RenderText(image, draw_info, &offset, metrics);
}

bool RenderText(Image *image, const DrawInfo *draw_info, PointInfo *, TypeMetric *)
{
  if (image != nullptr)
    ThrowException(&image->exception, DrawError, "UnableToAnnotateImage",
                   draw_info != nullptr && draw_info->font != nullptr ? draw_info->font
                                                                      : "NoTextRendererAvailable");
  return false;
}
