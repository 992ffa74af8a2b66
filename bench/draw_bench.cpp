// Drawing speed, single-threaded: fill and stroke of a 1000-vertex polygon on
// a 2000x2000 canvas, a flood fill of a 4000x3000 canvas, and an affine draw
// of a 2000x2000 picture. bench/peer_draw.py runs Pillow and sharp on the
// same shapes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "bench/photo.h"
#include "quarle/handles.h"
#include "quarle/quarle.h"

namespace
{
// The polygon the peers draw too: 1000 vertices around (1000, 1000) at radius
// 600 + 300 sin(7 angle).
std::string PolygonText()
{
  std::string text = "fill red stroke blue stroke-width 3 polygon";
  for (int i = 0; i < 1000; i++)
  {
    const double angle = 2 * M_PI * i / 1000;
    const double radius = 600 + 300 * std::sin(7 * angle);
    char point[64];
    std::snprintf(point, sizeof(point), " %.3f,%.3f", 1000 + radius * std::cos(angle),
                  1000 + radius * std::sin(angle));
    text += point;
  }
  return text;
}

// An antialiased fill of a star of `points` vertices (radii alternating
// between 1400 and 500 around the centre of a 4000x3000 canvas), the shape
// bench/peer_draw.py fills with OpenCV and Pillow.
std::string StarText(int points)
{
  std::string text = "fill red stroke none polygon";
  for (int i = 0; i < points; i++)
  {
    const double angle = 2 * M_PI * i / points;
    const double radius = i % 2 == 0 ? 1400 : 500;
    char point[64];
    std::snprintf(point, sizeof(point), " %.3f,%.3f", 2000 + radius * std::cos(angle),
                  1500 + radius * std::sin(angle));
    text += point;
  }
  return text;
}

// A white canvas; the caller destroys it.
Image *Canvas(unsigned long columns, unsigned long rows)
{
  Image *image = AllocateImage(nullptr);
  image->columns = columns;
  image->rows = rows;
  image->background_color = PixelPacket{MaxSample, MaxSample, MaxSample, FullyOpaque};
  if (!SetImage(image, FullyOpaque))
    std::abort();
  return image;
}

void BM_PolygonFillAndStroke(benchmark::State &state)
{
  const std::string text = PolygonText();
  ImagePtr canvas(Canvas(2000, 2000));
  DrawInfoPtr draw_info(CloneDrawInfo(nullptr, nullptr));
  CloneString(&draw_info->primitive, text.c_str());
  for (auto _ : state)
  {
    if (!DrawImage(canvas.get(), draw_info.get()))
      state.SkipWithError("draw failed");
    // Every draw appends its text to the canvas's "[QVG]" attribute; dropped
    // here so that each draw costs the same and not the texts of those before.
    SetImageAttribute(canvas.get(), "[QVG]", nullptr);
  }
}
BENCHMARK(BM_PolygonFillAndStroke)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Argument: the vertices of the star; the fill's cost grows with them and
// with the pixels it covers.
void BM_PolygonFill(benchmark::State &state)
{
  const std::string text = StarText(static_cast<int>(state.range(0)));
  ImagePtr canvas(Canvas(4000, 3000));
  DrawInfoPtr draw_info(CloneDrawInfo(nullptr, nullptr));
  CloneString(&draw_info->primitive, text.c_str());
  for (auto _ : state)
  {
    if (!DrawImage(canvas.get(), draw_info.get()))
      state.SkipWithError("draw failed");
    // Every draw appends its text to the canvas's "[QVG]" attribute; dropped
    // here so that each draw costs the same and not the texts of those before.
    SetImageAttribute(canvas.get(), "[QVG]", nullptr);
  }
}
BENCHMARK(BM_PolygonFill)
    ->Arg(20)
    ->Arg(200)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// A white 4000x3000 canvas inside a black one-pixel frame, filled red from
// its centre: almost every pixel changes.
void BM_FloodFill(benchmark::State &state)
{
  DrawInfoPtr draw_info(CloneDrawInfo(nullptr, nullptr));
  draw_info->fill = PixelPacket{0, 0, MaxSample, FullyOpaque};
  const PixelPacket white{MaxSample, MaxSample, MaxSample, FullyOpaque};
  for (auto _ : state)
  {
    state.PauseTiming();
    ImagePtr canvas(Canvas(4000, 3000));
    DrawInfoPtr frame(CloneDrawInfo(nullptr, nullptr));
    CloneString(&frame->primitive, "fill none stroke black rectangle 10,10 3989,2989");
    if (!DrawImage(canvas.get(), frame.get()))
      state.SkipWithError("frame failed");
    state.ResumeTiming();
    if (!ColorFloodfillImage(canvas.get(), draw_info.get(), white, 2000, 1500, FloodfillMethod))
      state.SkipWithError("fill failed");
  }
}
BENCHMARK(BM_FloodFill)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// A 2000x2000 picture turned 30 degrees, scaled by 0.8 and moved by
// (1000, 200) onto a 3000x3000 canvas.
void BM_DrawAffineImage(benchmark::State &state)
{
  ImagePtr photo(bench::MakePhoto());
  RectangleInfo crop{2000, 2000, 0, 0};
  ImagePtr source(CropImage(photo.get(), &crop, ScopedException().get()));
  ImagePtr canvas(Canvas(3000, 3000));
  const double angle = 30 * M_PI / 180;
  const AffineMatrix affine{0.8 * std::cos(angle),
                            0.8 * std::sin(angle),
                            -0.8 * std::sin(angle),
                            0.8 * std::cos(angle),
                            1000,
                            200};
  if (source == nullptr)
    state.SkipWithError("crop failed");
  for (auto _ : state)
    if (source != nullptr && !DrawAffineImage(canvas.get(), source.get(), &affine))
      state.SkipWithError("draw failed");
}
BENCHMARK(BM_DrawAffineImage)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
} // namespace

BENCHMARK_MAIN();
