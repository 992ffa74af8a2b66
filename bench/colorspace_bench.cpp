// SetImageColorspace of a 4000 x 3000 picture to gray and to YCbCr; the peer
// figure comes from bench/peer_colour.py.
#include <benchmark/benchmark.h>

#include "bench/photo.h"

namespace
{
void ToColorspace(benchmark::State &state, ColorspaceType colorspace)
{
  for (auto _ : state)
  {
    state.PauseTiming();
    Image *image = bench::MakePhoto(false, 7);
    state.ResumeTiming();
    benchmark::DoNotOptimize(SetImageColorspace(image, colorspace));
    state.PauseTiming();
    DestroyImage(image);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * bench::kColumns * bench::kRows);
}
BENCHMARK_CAPTURE(ToColorspace, Gray, GRAYColorspace)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_CAPTURE(ToColorspace, YCbCr, YCbCrColorspace)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
} // namespace

BENCHMARK_MAIN();
