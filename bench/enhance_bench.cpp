// NormalizeImage of a 4000 x 3000 picture; the peer figure (an
// autocontrast with the same 0.1 % cut) comes from bench/peer_colour.py.
#include <benchmark/benchmark.h>

#include "bench/photo.h"

namespace
{
void Normalize(benchmark::State &state)
{
  Image *image = bench::MakePhoto(false, 7);
  for (auto _ : state)
  {
    state.PauseTiming();
    bench::PaintPhoto(image, 7);
    state.ResumeTiming();
    benchmark::DoNotOptimize(NormalizeImage(image));
  }
  state.SetItemsProcessed(state.iterations() * bench::kColumns * bench::kRows);
  DestroyImage(image);
}
BENCHMARK(Normalize)->Unit(benchmark::kMillisecond)->Iterations(10);
} // namespace

BENCHMARK_MAIN();
