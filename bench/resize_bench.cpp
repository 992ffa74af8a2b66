// Resize, rotate, flip and crop of the 4000 x 3000 photo-like picture,
// single-threaded; bench/peer_resize.py times Pillow, OpenCV and sharp on the
// same picture and sizes.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/photo.h"
#include "quarle/quarle.h"

namespace
{
// The picture, made once; its RGB samples are also left in
// /tmp/pictorvane_photo.rgb for the peer script.
Image *Photo()
{
  // All benchmarks here share this one picture and none may change or destroy it. It is made at
  // the first call, which Resize and Run place before their timing loops.
  static Image *image = []
  {
    Image *made = bench::MakePhoto();
    // One byte per sample and no header: 4000 * 3000 * 3 = 36,000,000 bytes.
    std::vector<unsigned char> samples(made->columns * made->rows * 3);
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    // If the export or the opening fails, only the file for the peer script is missing; the
    // benchmarks still get their picture.
    if (ExportImagePixels(made, 0, 0, made->columns, made->rows, "RGB", CharPixel, samples.data(),
                          &exception))
      if (std::FILE *file = std::fopen("/tmp/pictorvane_photo.rgb", "wb"))
      {
        std::fwrite(samples.data(), 1, samples.size(), file);
        std::fclose(file);
      }
    DestroyExceptionInfo(&exception);
    return made;
  }();
  return image;
}

// Takes ownership of the result, so an operation must return an image of its own and never the
// shared picture. It runs inside the timing loop, so freeing the result is part of each figure.
void Report(benchmark::State &state, Image *result)
{
  if (result == nullptr)
    state.SkipWithError("operation failed");
  DestroyImage(result);
}

// The figure counts pixels of the source, not of the result, so shrinking to 1000x750 and
// enlarging to 8000x6000 both count 12,000,000 per iteration and compare directly.
void Resize(benchmark::State &state, FilterType filter, unsigned long columns, unsigned long rows)
{
  Image *image = Photo();
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (auto _ : state)
    Report(state, ResizeImage(image, columns, rows, filter, 1.0, &exception));
  DestroyExceptionInfo(&exception);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(image->columns) *
                          static_cast<std::int64_t>(image->rows));
}

// Operation is anything callable with an image and an exception: FlipImage and FlopImage fit as
// they are, and the others use a lambda to fix their extra arguments.
template <typename Operation> void Run(benchmark::State &state, Operation operation)
{
  Image *image = Photo();
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (auto _ : state)
    Report(state, operation(image, &exception));
  DestroyExceptionInfo(&exception);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(image->columns) *
                          static_cast<std::int64_t>(image->rows));
}

// A quarter of the size each way, so each result pixel stands for 4 * 4 = 16 source pixels.
void ResizeLanczosDown(benchmark::State &state)
{
  Resize(state, LanczosFilter, 1000, 750);
}
// Double the size each way: 48,000,000 result pixels, four times the source.
void ResizeLanczosUp(benchmark::State &state)
{
  Resize(state, LanczosFilter, 8000, 6000);
}
void ResizeTriangleDown(benchmark::State &state)
{
  Resize(state, TriangleFilter, 1000, 750);
}
void ResizeMitchellDouble(benchmark::State &state)
{
  Resize(state, MitchellFilter, 8000, 6000);
}
// At 30 degrees the turned pixel grid does not fall on the old one, unlike at 90 degrees, so the
// two rotations are different kinds of work.
void Rotate30(benchmark::State &state)
{
  Run(state, [](Image *image, ExceptionInfo *e) { return RotateImage(image, 30, e); });
}
void Rotate90(benchmark::State &state)
{
  Run(state, [](Image *image, ExceptionInfo *e) { return RotateImage(image, 90, e); });
}
void Flip(benchmark::State &state)
{
  Run(state, FlipImage);
}
void Flop(benchmark::State &state)
{
  Run(state, FlopImage);
}
void Crop(benchmark::State &state)
{
  Run(state,
      [](Image *image, ExceptionInfo *e)
      {
        // The region must lie inside the picture, and does: 2000 + 1000 = 3000 of 4000 columns and
        // 1500 + 750 = 2250 of 3000 rows.
        const RectangleInfo region{2000, 1500, 1000, 750};
        return CropImage(image, &region, e);
      });
}
void Sample(benchmark::State &state)
{
  // Same target size as ResizeLanczosDown, ResizeTriangleDown and Scale, so the four figures
  // compare.
  Run(state, [](Image *image, ExceptionInfo *e) { return SampleImage(image, 1000, 750, e); });
}
void Scale(benchmark::State &state)
{
  Run(state, [](Image *image, ExceptionInfo *e) { return ScaleImage(image, 1000, 750, e); });
}
} // namespace

BENCHMARK(ResizeLanczosDown)->Unit(benchmark::kMillisecond);
BENCHMARK(ResizeLanczosUp)->Unit(benchmark::kMillisecond);
BENCHMARK(ResizeTriangleDown)->Unit(benchmark::kMillisecond);
BENCHMARK(ResizeMitchellDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(Rotate30)->Unit(benchmark::kMillisecond);
BENCHMARK(Rotate90)->Unit(benchmark::kMillisecond);
BENCHMARK(Flip)->Unit(benchmark::kMillisecond);
BENCHMARK(Flop)->Unit(benchmark::kMillisecond);
BENCHMARK(Crop)->Unit(benchmark::kMillisecond);
BENCHMARK(Sample)->Unit(benchmark::kMillisecond);
BENCHMARK(Scale)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
