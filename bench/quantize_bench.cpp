// Quantization of a 4000x3000 photo-like image to 256 colours with dithering,
// beside Pillow's quantize(256) (bench/peer_quantize.py builds the same image).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

#include "quarle/quarle.h"

namespace
{
// Smooth gradients with a little noise, as in a photograph: many distinct
// colours, most of them repeated nearby. peer_quantize.py makes the same one.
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

void Quantize(benchmark::State &state, bool dither)
{
  Image *photo = MakePhoto(4000, 3000);
  QuantizeInfo info;
  GetQuantizeInfo(&info);
  info.number_colors = 256;
  info.dither = dither;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  unsigned long colors = 0;
  for (auto _ : state)
  {
    state.PauseTiming();
    Image *image = CloneImage(photo, 0, 0, true, &exception);
    // A private copy of the pixels, so the copy-on-write is not timed.
    ModifyCache(image);
    state.ResumeTiming();
    benchmark::DoNotOptimize(QuantizeImage(&info, image));
    colors = image->colors;
    state.PauseTiming();
    DestroyImage(image);
    state.ResumeTiming();
  }
  state.counters["colors"] = static_cast<double>(colors);
  state.counters["pixels/s"] =
      benchmark::Counter(static_cast<double>(photo->columns * photo->rows) * state.iterations(),
                         benchmark::Counter::kIsRate);
  DestroyExceptionInfo(&exception);
  DestroyImage(photo);
}

void BM_QuantizeDither(benchmark::State &state)
{
  Quantize(state, true);
}
BENCHMARK(BM_QuantizeDither)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_QuantizePlain(benchmark::State &state)
{
  Quantize(state, false);
}
BENCHMARK(BM_QuantizePlain)->Unit(benchmark::kMillisecond)->MinTime(3.0);
} // namespace

BENCHMARK_MAIN();
