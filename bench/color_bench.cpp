// Colour counting and the palette test on a 4000x3000 photo-like image.
#include <cstdlib>
#include <benchmark/benchmark.h>

#include <cmath>

#include "bench/photo.h"
#include "quarle/quarle.h"

namespace
{
// Times GetNumberColors and IsPaletteImage on one picture that is built on the first request and
// kept for the rest of the process, so making it stays outside the timing loops. The full-scan
// benchmark recolours a picture of its own, which leaves the shared one unchanged. Each benchmark
// sets up an ExceptionInfo before its loop, turns the pixels scanned into a rate afterwards and
// then releases the exception.
Image *Photo()
{
  static Image *photo = bench::MakePhoto();
  return photo;
}

void BM_GetNumberColors(benchmark::State &state)
{
  Image *image = Photo();
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  unsigned long colors = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(colors = GetNumberColors(image, nullptr, &exception));
  state.counters["colors"] = static_cast<double>(colors);
  state.counters["pixels/s"] =
      benchmark::Counter(static_cast<double>(image->columns * image->rows) * state.iterations(),
                         benchmark::Counter::kIsRate);
  DestroyExceptionInfo(&exception);
}
BENCHMARK(BM_GetNumberColors)->Unit(benchmark::kMillisecond);

void BM_IsPaletteImage(benchmark::State &state)
{
  Image *image = Photo();
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (auto _ : state)
    benchmark::DoNotOptimize(IsPaletteImage(image, &exception));
  state.counters["pixels/s"] =
      benchmark::Counter(static_cast<double>(image->columns * image->rows) * state.iterations(),
                         benchmark::Counter::kIsRate);
  DestroyExceptionInfo(&exception);
}
BENCHMARK(BM_IsPaletteImage)->Unit(benchmark::kMicrosecond);

// The whole scan: an image of 256 colours is read to its end.
void BM_IsPaletteImageFullScan(benchmark::State &state)
{
  // The static initialiser runs once, although the benchmark library may call this function
  // several times while it settles the iteration count.
  static Image *image = []
  {
    Image *photo = bench::MakePhoto();
    for (unsigned long y = 0; y < photo->rows; y++)
    {
      PixelPacket *q = GetImagePixels(photo, 0, static_cast<long>(y), photo->columns, 1);
      // The masks keep two bits of red, two of green and three of blue, so at most 4 * 4 * 8 = 128
      // colours remain. Red 0xd7, for example, becomes 0xc0.
      for (unsigned long x = 0; q != nullptr && x < photo->columns; x++)
        q[x].red &= 0xc0, q[x].green &= 0xc0, q[x].blue &= 0xe0;
      if (!SyncImagePixels(photo))
        std::abort();
    }
    return photo;
  }();
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (auto _ : state)
    benchmark::DoNotOptimize(IsPaletteImage(image, &exception));
  state.counters["pixels/s"] =
      benchmark::Counter(static_cast<double>(image->columns * image->rows) * state.iterations(),
                         benchmark::Counter::kIsRate);
  DestroyExceptionInfo(&exception);
}
BENCHMARK(BM_IsPaletteImageFullScan)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
