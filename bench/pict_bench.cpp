// PICT speed: reading and writing the 4000x3000 photo as a DirectBitsRect
// picture, beside reading and writing the same pixels as binary PPM.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "bench/photo.h"
#include "quarle/quarle.h"

namespace
{
// Both encodings are function-local statics, so the first call makes the two of them whichever tag
// it was given, and later calls only pick one. A tag other than "PICT" gets the PPM bytes.
const std::vector<unsigned char> &Encoded(const char *tag)
{
  static const std::vector<unsigned char> pict = bench::EncodePhoto("PICT", "pict", 0);
  static const std::vector<unsigned char> ppm = bench::EncodePhoto("PPM", "ppm", 0);
  return std::string_view(tag) == "PICT" ? pict : ppm;
}

void Read(benchmark::State &state, const char *tag)
{
  // Fetched ahead of the loop, which keeps the encoding out of the measured time.
  const std::vector<unsigned char> &bytes = Encoded(tag);
  if (bytes.empty())
    std::abort(); // the benchmark's input could not be made
  for (auto _ : state)
  {
    ImageListPtr image(bench::DecodePhoto(tag, bytes));
    // The null test has to come first, as the width is read through the pointer.
    if (image == nullptr || image->columns != bench::kColumns)
      std::abort();
    benchmark::DoNotOptimize(image.get());
  }
  // Each pass counts 4000 * 3000 = 12,000,000 items, so the reported item rate is pixels per
  // second.
  state.SetItemsProcessed(state.iterations() * bench::kColumns * bench::kRows);
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void Write(benchmark::State &state, const char *tag)
{
  ImagePtr image(bench::MakePhoto());
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->format, tag);
  for (auto _ : state)
  {
    // Set again in each pass, so that every encode starts from the same format name whatever the
    // one before left in the image.
    CopyFixedText(image->format, tag);
    std::size_t length = 0;
    void *blob = ImageToBlob(info.get(), image.get(), &length, ScopedException().get());
    if (blob == nullptr)
      std::abort();
    benchmark::DoNotOptimize(blob);
    // Released within the pass, so encoded pictures do not pile up over the iterations; the
    // release is part of the time.
    ReleaseMemory(&blob);
  }
  state.SetItemsProcessed(state.iterations() * bench::kColumns * bench::kRows);
}

void BM_PICTRead(benchmark::State &state)
{
  Read(state, "PICT");
}
void BM_PNMRead(benchmark::State &state)
{
  Read(state, "PPM");
}
void BM_PICTWrite(benchmark::State &state)
{
  Write(state, "PICT");
}
void BM_PNMWrite(benchmark::State &state)
{
  Write(state, "PPM");
}
} // namespace

BENCHMARK(BM_PICTRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PNMRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PICTWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PNMWrite)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
