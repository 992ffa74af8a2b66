// Quantization of a 4000x3000 photo-like image to 256 colours with dithering,
// beside Pillow's quantize(256) (bench/peer_quantize.py builds the same image).
#include <benchmark/benchmark.h>

#include <cmath>

#include "bench/photo.h"
#include "quarle/quarle.h"

namespace
{
void Quantize(benchmark::State &state, bool dither)
{
  Image *photo = bench::MakePhoto();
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
