// BMP read and write speed on a 4000x3000 image: 24-bit rows and BI_RLE8 rows
// of a palette image, beside Pillow (bench/peer_bmp.py builds the same images).
#include <cstdlib>
#include <benchmark/benchmark.h>

#include <cstring>

#include "photo.h"
#include "quarle/quarle.h"

namespace
{
// The palette index of a pixel: runs of three and a slow drift, so that the
// run-length rows hold runs of several lengths.
unsigned Index(unsigned long x, unsigned long y)
{
  return static_cast<unsigned>(x / 3 + (y / 2) * 5 + ((x * y) >> 10)) & 255;
}

Image *MakeImage(bool palette)
{
  Image *image = palette ? AllocateImage(nullptr) : bench::MakePhoto(false, 7);
  // The blob writer takes the format from the image.
  std::strcpy(image->format, "BMP");
  if (!palette)
    return image;
  image->columns = bench::kColumns;
  image->rows = bench::kRows;
  if (!AllocateImageColormap(image, 256))
    std::abort();
  for (unsigned i = 0; i < 256; i++)
    image->colormap[i] = PixelPacket{static_cast<Quantum>(i), static_cast<Quantum>(255 - i),
                                     static_cast<Quantum>(i * 7), 0};
  for (unsigned long y = 0; y < image->rows; y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
    IndexPacket *indexes = GetIndexes(image);
    for (unsigned long x = 0; x < image->columns; x++)
    {
      indexes[x] = static_cast<IndexPacket>(Index(x, y));
      q[x] = image->colormap[indexes[x]];
    }
    if (!SyncImagePixels(image))
      std::abort();
  }
  return image;
}

struct Options
{
  ImageInfo *info = CloneImageInfo(nullptr);
  Options() { std::strcpy(info->format, "BMP"); }
  ~Options() { DestroyImageInfo(info); }
};

void BM_BMPWrite(benchmark::State &state)
{
  Image *image = MakeImage(state.range(0) != 0);
  Options options;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  std::size_t length = 0;
  for (auto _ : state)
  {
    void *blob = ImageToBlob(options.info, image, &length, &exception);
    benchmark::DoNotOptimize(blob);
    ReleaseMemory(&blob);
  }
  state.counters["bytes"] = static_cast<double>(length);
  state.SetItemsProcessed(state.iterations() * bench::kColumns * bench::kRows);
  DestroyImage(image);
  DestroyExceptionInfo(&exception);
}

void BM_BMPRead(benchmark::State &state)
{
  Image *image = MakeImage(state.range(0) != 0);
  Options options;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  std::size_t length = 0;
  void *blob = ImageToBlob(options.info, image, &length, &exception);
  DestroyImage(image);
  state.counters["bytes"] = static_cast<double>(length);
  if (blob == nullptr || std::memcmp(blob, "BM", 2) != 0)
    state.SkipWithError("the image was not written as BMP");
  for (auto _ : state)
  {
    Image *read = BlobToImage(options.info, blob, length, &exception);
    benchmark::DoNotOptimize(read);
    DestroyImageList(read);
  }
  state.SetItemsProcessed(state.iterations() * bench::kColumns * bench::kRows);
  ReleaseMemory(&blob);
  DestroyExceptionInfo(&exception);
}
} // namespace

// Argument 0: 24-bit rows; 1: a 256-colour palette image in BI_RLE8 rows.
BENCHMARK(BM_BMPRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BMPWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
