// Pixel array and whole-image throughput: export and import of a 4096x4096
// RGBA image as bytes and as floats, the average of a sequence and filling
// with SetImage. Figures are pixels per second.
#include <benchmark/benchmark.h>

#include <vector>

#include "quarle/quarle.h"

namespace
{
constexpr unsigned long kSide = 4096;
// One operand is converted before the multiplication, so the product, 16,777,216, is worked out in
// floating point, as are the rates built on it.
constexpr double kPixels = static_cast<double>(kSide) * kSide;

// Builds a pattern that differs from pixel to pixel, with the casts bringing the coordinates into
// Quantum's range. The shift offsets the first channel and fills the fourth, so images made with
// different shifts differ. The caller destroys the image.
Image *MakeImage(Quantum shift)
{
  Image *image = AllocateImage(nullptr);
  image->columns = kSide;
  image->rows = kSide;
  image->matte = 1;
  for (unsigned long y = 0; y < kSide; y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), kSide, 1);
    for (unsigned long x = 0; x < kSide; x++)
      q[x] = PixelPacket{static_cast<Quantum>(x + shift), static_cast<Quantum>(y),
                         static_cast<Quantum>(x ^ y), static_cast<Quantum>(shift)};
    // Each row is handed back before the next is asked for; a failure ends the program rather than
    // letting a partly filled image be measured.
    if (!SyncImagePixels(image))
      std::abort(); // the benchmark's input could not be made
  }
  return image;
}

// T must be the element type that the StorageType names (unsigned char with CharPixel, float with
// FloatPixel), because the array is sized by T but filled according to type.
template <typename T> void Export(benchmark::State &state, StorageType type)
{
  Image *image = MakeImage(0);
  // Four values a pixel make 67,108,864 elements: 64 MiB as unsigned char and 256 MiB as four-byte
  // floats. Allocated once, so the loop measures the conversion and not the allocation.
  std::vector<T> array(kSide * kSide * 4);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(
        ExportImagePixels(image, 0, 0, kSide, kSide, "RGBA", type, array.data(), &exception));
    benchmark::DoNotOptimize(array.data());
  }
  // kIsRate has the library divide the total pixel count by the measured time.
  state.counters["pixels/s"] =
      benchmark::Counter(kPixels * state.iterations(), benchmark::Counter::kIsRate);
  DestroyExceptionInfo(&exception);
  DestroyImage(image);
}

template <typename T> void Import(benchmark::State &state, StorageType type)
{
  Image *image = MakeImage(0);
  std::vector<T> array(kSide * kSide * 4);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // One export outside the loop fills the array, so the imports work on the picture's own values
  // instead of the zeros the vector starts with.
  if (!ExportImagePixels(image, 0, 0, kSide, kSide, "RGBA", type, array.data(), &exception))
    std::abort(); // the benchmark's input could not be made
  for (auto _ : state)
    benchmark::DoNotOptimize(
        ImportImagePixels(image, 0, 0, kSide, kSide, "RGBA", type, array.data()));
  state.counters["pixels/s"] =
      benchmark::Counter(kPixels * state.iterations(), benchmark::Counter::kIsRate);
  DestroyExceptionInfo(&exception);
  DestroyImage(image);
}

void BM_ExportRGBAChar(benchmark::State &state)
{
  Export<unsigned char>(state, CharPixel);
}
void BM_ImportRGBAChar(benchmark::State &state)
{
  Import<unsigned char>(state, CharPixel);
}
void BM_ExportRGBAFloat(benchmark::State &state)
{
  Export<float>(state, FloatPixel);
}
void BM_ImportRGBAFloat(benchmark::State &state)
{
  Import<float>(state, FloatPixel);
}

// Four frames; the figure counts the pixels of the result.
void BM_AverageImages(benchmark::State &state)
{
  Image *images = NewImageList();
  // The shifts passed on are 0, 40, 80 and 120, which gives four differing frames to average.
  for (Quantum shift = 0; shift < 4; shift++)
    AppendImageToList(&images, MakeImage(static_cast<Quantum>(shift * 40)));
  // Goes back to the head of the list, so that both the averaging and the final DestroyImageList
  // start from the first frame.
  images = GetFirstImageInList(images);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (auto _ : state)
  {
    Image *average = AverageImages(images, &exception);
    benchmark::DoNotOptimize(average);
    DestroyImage(average);
  }
  // kPixels is the size of one frame, although four are averaged for each result.
  state.counters["pixels/s"] =
      benchmark::Counter(kPixels * state.iterations(), benchmark::Counter::kIsRate);
  DestroyExceptionInfo(&exception);
  DestroyImageList(images);
}

void BM_SetImage(benchmark::State &state)
{
  Image *image = MakeImage(0);
  // The same image is filled again in each pass, so its original pattern matters only to the first
  // one.
  for (auto _ : state)
    benchmark::DoNotOptimize(SetImage(image, 128));
  state.counters["pixels/s"] =
      benchmark::Counter(kPixels * state.iterations(), benchmark::Counter::kIsRate);
  DestroyImage(image);
}
} // namespace

// Times are shown in milliseconds, beside the pixels/s counter each function sets itself.
BENCHMARK(BM_ExportRGBAChar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportRGBAChar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportRGBAFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportRGBAFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AverageImages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetImage)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
