// PNG coder speed on a 4000x3000 photo-like picture: decoding from memory
// and encoding at the default level (bench/peer_codecs.sh times Pillow).
#include <benchmark/benchmark.h>

#include "bench/photo.h"

namespace
{
void BM_PNGDecode(benchmark::State &state)
{
  const std::vector<unsigned char> bytes = bench::EncodePhoto("PNG", "png", 75);
  for (auto _ : state)
  {
    Image *image = bench::DecodePhoto("PNG", bytes);
    benchmark::DoNotOptimize(image);
    DestroyImage(image);
  }
  state.SetItemsProcessed(state.iterations() * bench::kColumns * bench::kRows);
}
BENCHMARK(BM_PNGDecode)->Unit(benchmark::kMillisecond);

void BM_PNGEncodeDefault(benchmark::State &state)
{
  Image *image = bench::MakePhoto();
  ImageInfo *info = CloneImageInfo(nullptr);
  info->quality = 75; // the default: deflate level 7, adaptive filters
  std::snprintf(info->format, sizeof(info->format), "PNG");
  std::snprintf(image->format, sizeof(image->format), "PNG");
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (auto _ : state)
  {
    std::size_t length = 0;
    void *blob = ImageToBlob(info, image, &length, &exception);
    benchmark::DoNotOptimize(blob);
    ReleaseMemory(&blob);
  }
  state.SetItemsProcessed(state.iterations() * bench::kColumns * bench::kRows);
  DestroyExceptionInfo(&exception);
  DestroyImageInfo(info);
  DestroyImage(image);
}
BENCHMARK(BM_PNGEncodeDefault)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
