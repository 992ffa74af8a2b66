// Writing a photograph over an existing file and to a new name, through
// WriteImage (the road every caller takes): the write goes to a new file
// beside the name and replaces it at the close. The photograph is read from
// the file named by QUARLE_WRITE_BENCH_SOURCE (a photograph saved by Pillow),
// else the bench's own photo-like picture (bench/photo.h) is used.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/photo.h"
#include "quarle/quarle.h"

namespace
{
Image *Source()
{
  static Image *image = []
  {
    const char *name = std::getenv("QUARLE_WRITE_BENCH_SOURCE");
    if (name == nullptr)
      return bench::MakePhoto();
    ImageInfo *info = CloneImageInfo(nullptr);
    CopyFixedText(info->filename, name);
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    Image *read = ReadImage(info, &exception);
    DestroyExceptionInfo(&exception);
    DestroyImageInfo(info);
    return read;
  }();
  return image;
}

// Writes the source as tag to /tmp; with over set the file is there before
// every write, else it is removed first.
void WriteFile(benchmark::State &state, const char *tag, bool over)
{
  Image *image = Source();
  if (image == nullptr)
  {
    state.SkipWithError("no source image");
    return;
  }
  const std::string path = std::string("/tmp/pictorvane_write_bench.") + tag;
  ImageInfo *info = CloneImageInfo(nullptr);
  for (auto _ : state)
  {
    if (!over)
    {
      state.PauseTiming();
      unlink(path.c_str());
      state.ResumeTiming();
    }
    CopyFixedText(info->filename, path.c_str());
    CopyFixedText(image->filename, path.c_str());
    if (!WriteImage(info, image))
      state.SkipWithError("write failed");
  }
  DestroyImageInfo(info);
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(image->columns) *
                          static_cast<std::int64_t>(image->rows));
}
} // namespace

BENCHMARK_CAPTURE(WriteFile, ppm_over, "ppm", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WriteFile, ppm_new, "ppm", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WriteFile, bmp_over, "bmp", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WriteFile, png_over, "png", true)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
