// JPEG coder speed on a 4000x3000 photo-like picture: decoding from memory
// and encoding at quality 90 (bench/peer_codecs.sh times djpeg and Pillow).
#include <benchmark/benchmark.h>

#include "bench/photo.h"

namespace
{
void BM_JPEGDecode(benchmark::State &state)
{
  // Encoded once before the loop, so the passes time decoding alone, from bytes already in memory.
  const std::vector<unsigned char> bytes = bench::EncodePhoto("JPEG", "jpg", 90);
  for (auto _ : state)
  {
    Image *image = bench::DecodePhoto("JPEG", bytes);
    benchmark::DoNotOptimize(image);
    // Freed with the clock running: the time of a pass covers the decode and the release of its
    // picture.
    DestroyImage(image);
  }
  state.SetItemsProcessed(state.iterations() * bench::kColumns * bench::kRows);
}
BENCHMARK(BM_JPEGDecode)->Unit(benchmark::kMillisecond);

void BM_JPEGEncodeQuality90(benchmark::State &state)
{
  Image *image = bench::MakePhoto();
  ImageInfo *info = CloneImageInfo(nullptr);
  info->quality = 90;
  // Both the settings and the picture are marked JPEG before the loop, and each pass encodes that
  // same picture again.
  std::snprintf(info->format, sizeof(info->format), "JPEG");
  std::snprintf(image->format, sizeof(image->format), "JPEG");
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (auto _ : state)
  {
    std::size_t length = 0;
    void *blob = ImageToBlob(info, image, &length, &exception);
    benchmark::DoNotOptimize(blob);
    // Each pass gets a new blob that belongs to the caller; without this release every pass would
    // leak one encoded file.
    ReleaseMemory(&blob);
  }
  state.SetItemsProcessed(state.iterations() * bench::kColumns * bench::kRows);
  DestroyExceptionInfo(&exception);
  DestroyImageInfo(info);
  DestroyImage(image);
}
BENCHMARK(BM_JPEGEncodeQuality90)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
