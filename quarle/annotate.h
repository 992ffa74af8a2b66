// Text on images: annotation by gravity or alignment, measuring, and the
// font renderers behind them.
#ifndef QUARLE_ANNOTATE_H
#define QUARLE_ANNOTATE_H

#include "quarle/draw.h"
#include "quarle/geometry.h"
#include "quarle/image.h"

// Metrics of one line of text in pixels; descent is negative below the
// baseline.
struct TypeMetric
{
  PointInfo pixels_per_em;
  double ascent;
  double descent;
  double width;
  double height;
  double max_advance;
  SegmentInfo bounds;
  double underline_position;
  double underline_thickness;
};

// Draws the settings' text onto the image; false on failure or when the text
// is null or empty.
[[nodiscard]] bool AnnotateImage(Image *image, const DrawInfo *draw_info);
// Measures one line of the settings' text without drawing.
[[nodiscard]] bool GetTypeMetrics(Image *image, const DrawInfo *draw_info, TypeMetric *metrics);
// Renders one line of the settings' text with its baseline origin at offset
// (when render is on) and fills metrics.
[[nodiscard]] bool RenderText(Image *image, const DrawInfo *draw_info, PointInfo *offset,
                              TypeMetric *metrics);

#endif
