// SetImageColorspace of a 4000 x 3000 picture to gray and to YCbCr; the peer
// figure comes from bench/peer_colour.py.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/photo.h"
#include "quarle/gray_row_kernels.h"
#include "quarle/pixel_pool.h"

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

// The same conversion with no pooled memory to take from: the picture and the
// index area the conversion adds come from fresh pages, as in the first
// conversion of a process.
void ToGrayFreshMemory(benchmark::State &state)
{
  for (auto _ : state)
  {
    state.PauseTiming();
    DrainPixelMemoryPool();
    Image *image = bench::MakePhoto(false, 7);
    state.ResumeTiming();
    benchmark::DoNotOptimize(SetImageColorspace(image, GRAYColorspace));
    state.PauseTiming();
    DestroyImage(image);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * bench::kColumns * bench::kRows);
}
BENCHMARK(ToGrayFreshMemory)->Unit(benchmark::kMillisecond)->Iterations(10);

// The row kernel alone over the picture's pixels and an index plane, as
// OpenCV's cvtColor works on plain arrays: the vector form the processor
// runs, and the portable one.
void GrayRows(benchmark::State &state, void (*kernel)(PixelPacket *, IndexPacket *, unsigned long))
{
  const std::vector<PixelPacket> &photo = bench::PhotoPixels(false, 7);
  std::vector<PixelPacket> pixels(photo.size());
  std::vector<IndexPacket> indexes(photo.size());
  for (auto _ : state)
  {
    state.PauseTiming();
    pixels = photo;
    state.ResumeTiming();
    for (unsigned long y = 0; y < bench::kRows; y++)
      kernel(pixels.data() + y * bench::kColumns, indexes.data() + y * bench::kColumns,
             bench::kColumns);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * bench::kColumns * bench::kRows);
}
BENCHMARK_CAPTURE(GrayRows, Vector, gray_row::GrayRow)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(GrayRows, Portable, gray_row::GrayRowPlain)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
