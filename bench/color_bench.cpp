// Colour counting and the palette test on a 4000x3000 photo-like image.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

#include "quarle/quarle.h"

namespace
{
// Smooth gradients with a little noise, as in a photograph: many distinct
// colours, most of them repeated nearby.
Image *MakePhoto(unsigned long columns, unsigned long rows)
{
  Image *image = AllocateImage(nullptr);
  image->columns = columns;
  image->rows = rows;
  unsigned int state = 1;
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), columns, 1);
    if (q == nullptr)
      break;
    for (unsigned long x = 0; x < columns; x++)
    {
      state = state * 1103515245u + 12345u;
      const int noise = static_cast<int>((state >> 16) & 7) - 4;
      const double u = static_cast<double>(x) / columns, v = static_cast<double>(y) / rows;
      const auto sample = [noise](double value) { return RoundToQuantum(value * 255.0 + noise); };
      q[x].red = sample(0.5 + 0.5 * std::sin(6.0 * u + 2.0 * v));
      q[x].green = sample(0.3 + 0.6 * u * v);
      q[x].blue = sample(0.5 + 0.4 * std::cos(4.0 * v - u));
      q[x].opacity = OpaqueOpacity;
    }
    if (!SyncImagePixels(image))
      std::abort(); // the benchmark's input could not be made
  }
  return image;
}

Image *Photo()
{
  static Image *photo = MakePhoto(4000, 3000);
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
  static Image *image = []
  {
    Image *photo = MakePhoto(4000, 3000);
    for (unsigned long y = 0; y < photo->rows; y++)
    {
      PixelPacket *q = GetImagePixels(photo, 0, static_cast<long>(y), photo->columns, 1);
      for (unsigned long x = 0; q != nullptr && x < photo->columns; x++)
        q[x].red &= 0xc0, q[x].green &= 0xc0, q[x].blue &= 0xe0;
      if (!SyncImagePixels(photo))
        std::abort(); // the benchmark's input could not be made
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
