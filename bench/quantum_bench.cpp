// Packed sample rows: 8-bit RGB and RGBA export and import, and 8-bit gray
// import into a 256-entry colormap, of a 4096x1024 pixel region through the
// quantum layouts. Figures are pixels per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "quarle/quarle.h"

namespace
{
constexpr unsigned long kColumns = 4096;
constexpr unsigned long kRows = 1024;
constexpr double kPixels = static_cast<double>(kColumns) * kRows;

// An 8-bit image whose region is the whole image, filled with a pattern; for
// gray layouts a PseudoClass image of the 256-entry gray colormap.
Image *MakeRegion(bool colormapped)
{
  Image *image = AllocateImage(nullptr);
  image->columns = kColumns;
  image->rows = kRows;
  image->depth = 8;
  image->matte = 1;
  if (colormapped && !AllocateImageColormap(image, 256))
    std::abort(); // the benchmark's input could not be made
  PixelPacket *q = SetImagePixels(image, 0, 0, kColumns, kRows);
  for (unsigned long i = 0; i < kColumns * kRows; i++)
    q[i] = PixelPacket{static_cast<Quantum>(i), static_cast<Quantum>(i >> 8),
                       static_cast<Quantum>(i ^ 0x55), static_cast<Quantum>(i >> 4)};
  return image;
}

void Run(benchmark::State &state, QuantumType quantum, bool import)
{
  Image *image = MakeRegion(quantum == GrayQuantum);
  std::vector<unsigned char> bytes(GetQuantumExtent(image, quantum));
  benchmark::DoNotOptimize(ExportPixelQuantum(image, quantum, bytes.data(), bytes.size()));
  for (auto _ : state)
  {
    if (import)
      benchmark::DoNotOptimize(ImportPixelQuantum(image, quantum, bytes.data(), bytes.size()));
    else
      benchmark::DoNotOptimize(ExportPixelQuantum(image, quantum, bytes.data(), bytes.size()));
    benchmark::ClobberMemory();
  }
  state.counters["pixels/s"] =
      benchmark::Counter(kPixels * state.iterations(), benchmark::Counter::kIsRate);
  DestroyImage(image);
}

void BM_ExportRGBQuantum8(benchmark::State &state)
{
  Run(state, RGBQuantum, false);
}
void BM_ImportRGBQuantum8(benchmark::State &state)
{
  Run(state, RGBQuantum, true);
}
void BM_ExportRGBAQuantum8(benchmark::State &state)
{
  Run(state, RGBAQuantum, false);
}
void BM_ImportRGBAQuantum8(benchmark::State &state)
{
  Run(state, RGBAQuantum, true);
}
void BM_ImportGrayQuantum8(benchmark::State &state)
{
  Run(state, GrayQuantum, true);
}
} // namespace

BENCHMARK(BM_ExportRGBQuantum8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportRGBQuantum8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportRGBAQuantum8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportRGBAQuantum8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportGrayQuantum8)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
