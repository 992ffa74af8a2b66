// GIF LZW decode and encode speed on a 4000x3000 palette image and a
// 100-frame animation, beside Pillow (bench/peer_gif.py builds the same images).
#include <benchmark/benchmark.h>

#include <cstring>
#include <cstdlib>

#include "coders/gif_codec.h"
#include "quarle/quarle.h"

namespace
{
// The palette index of a pixel: runs of three, a slow drift and some
// structure, so the LZW tables fill and clear many times.
unsigned Index(unsigned long x, unsigned long y, unsigned frame)
{
  return static_cast<unsigned>(x / 3 + (y / 2) * 5 + frame * 3 + ((x * y) >> 10)) & 255;
}

Image *MakeFrame(unsigned long columns, unsigned long rows, unsigned frame)
{
  Image *image = AllocateImage(nullptr);
  image->columns = columns;
  image->rows = rows;
  std::strcpy(image->format, "GIF");
  if (!AllocateImageColormap(image, 256))
    std::abort(); // the benchmark's input could not be made
  for (unsigned i = 0; i < 256; i++)
    image->colormap[i] = PixelPacket{static_cast<Quantum>(i), static_cast<Quantum>(255 - i),
                                     static_cast<Quantum>(i * 7), 0};
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), columns, 1);
    IndexPacket *indexes = GetIndexes(image);
    for (unsigned long x = 0; x < columns; x++)
    {
      indexes[x] = static_cast<IndexPacket>(Index(x, y, frame));
      q[x] = image->colormap[indexes[x]];
    }
    if (!SyncImagePixels(image))
      std::abort(); // the benchmark's input could not be made
  }
  return image;
}

Image *MakeImages(bool animation)
{
  if (!animation)
    return MakeFrame(4000, 3000, 0);
  Image *list = NewImageList();
  for (unsigned f = 0; f < 100; f++)
  {
    Image *frame = MakeFrame(400, 300, f);
    frame->delay = 4;
    AppendImageToList(&list, frame);
  }
  return list;
}

struct Options
{
  ImageInfo *info = CloneImageInfo(nullptr);
  Options() { std::strcpy(info->format, "GIF"); }
  ~Options() { DestroyImageInfo(info); }
};

void BM_GIFEncode(benchmark::State &state)
{
  const bool animation = state.range(0) != 0;
  Image *images = MakeImages(animation);
  Options options;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  std::size_t length = 0;
  for (auto _ : state)
  {
    void *blob = ImageToBlob(options.info, images, &length, &exception);
    benchmark::DoNotOptimize(blob);
    ReleaseMemory(&blob);
  }
  state.counters["bytes"] = static_cast<double>(length);
  state.SetItemsProcessed(state.iterations() * 12000000);
  DestroyImageList(images);
}

void BM_GIFDecode(benchmark::State &state)
{
  const bool animation = state.range(0) != 0;
  Image *images = MakeImages(animation);
  Options options;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  std::size_t length = 0;
  void *blob = ImageToBlob(options.info, images, &length, &exception);
  DestroyImageList(images);
  state.counters["bytes"] = static_cast<double>(length);
  for (auto _ : state)
  {
    Image *read = BlobToImage(options.info, blob, length, &exception);
    benchmark::DoNotOptimize(read);
    DestroyImageList(read);
  }
  state.SetItemsProcessed(state.iterations() * 12000000);
  ReleaseMemory(&blob);
}
} // namespace

// Argument 0: one 4000x3000 image; 1: 100 frames of 400x300 (12 Mpixels each way).
BENCHMARK(BM_GIFDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GIFEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
