// Document writer speed on the 4000x3000 photo: level-1 PostScript (hex
// text), level-2 PostScript and PDF with each compression, beside our own PNM
// write of the same image; figures in pixels per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/photo.h"
#include "quarle/quarle.h"

namespace
{
// Writes the photo as tag with the compression into a file, once per
// iteration.
void WritePhoto(benchmark::State &state, const char *tag, CompressionType compression)
{
  ImagePtr image(bench::MakePhoto());
  const std::string path = std::string("/tmp/pictorvane_bench_") + tag;
  for (auto _ : state)
  {
    ImageInfoPtr info(CloneImageInfo(nullptr));
    info->compression = compression;
    info->adjoin = 0;
    std::snprintf(info->filename, MaxTextSize, "%s:%s", tag, path.c_str());
    std::snprintf(image->filename, MaxTextSize, "%s:%s", tag, path.c_str());
    if (!WriteImage(info.get(), image.get()))
      state.SkipWithError("write failed");
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(image->columns * image->rows));
}

void BM_PNMWrite(benchmark::State &state)
{
  WritePhoto(state, "PPM", UndefinedCompression);
}
void BM_PSWrite(benchmark::State &state)
{
  WritePhoto(state, "PS", NoCompression);
}
void BM_PS2Write(benchmark::State &state)
{
  WritePhoto(state, "PS2", static_cast<CompressionType>(state.range(0)));
}
void BM_PDFWrite(benchmark::State &state)
{
  WritePhoto(state, "PDF", static_cast<CompressionType>(state.range(0)));
}
} // namespace

BENCHMARK(BM_PNMWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PSWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PS2Write)
    ->Arg(NoCompression)
    ->Arg(RLECompression)
    ->Arg(LZWCompression)
    ->Arg(JPEGCompression)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PDFWrite)
    ->Arg(NoCompression)
    ->Arg(RLECompression)
    ->Arg(LZWCompression)
    ->Arg(ZipCompression)
    ->Arg(JPEGCompression)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
