// CompositeImage Over of a partly transparent 4000 x 3000 picture onto
// another; the peer figure comes from bench/peer_colour.py.
#include <benchmark/benchmark.h>

#include "bench/photo.h"

namespace
{
void CompositeOver(benchmark::State &state)
{
  Image *source = bench::MakePhoto(true, 7);
  Image *destination = bench::MakePhoto(true, 11);
  for (auto _ : state)
  {
    state.PauseTiming();
    bench::PaintPhoto(destination, 11);
    state.ResumeTiming();
    benchmark::DoNotOptimize(CompositeImage(destination, OverComposite, source, 0, 0));
  }
  state.SetItemsProcessed(state.iterations() * bench::kColumns * bench::kRows);
  DestroyImage(source);
  DestroyImage(destination);
}
BENCHMARK(CompositeOver)->Unit(benchmark::kMillisecond)->Iterations(10);
} // namespace

BENCHMARK_MAIN();
