// Kernel, neighbourhood and threshold filters and the swirl on a 4000 x 3000
// photo-like picture, one thread. Peer figures (Pillow, OpenCV, sharp) come
// from bench/peer_filters.py on the same kind of picture.
#include <benchmark/benchmark.h>

#include "photo.h"

namespace
{
// The picture is made at the first call and kept until the program ends. Every row filters these
// same pixels, so no operation may change or destroy them.
Image *Photo()
{
  static Image *image = bench::MakePhoto(false, 7);
  return image;
}

// Times one operation that returns a new image.
template <typename Operation> void Run(benchmark::State &state, Operation operation)
{
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (auto _ : state)
  {
    Image *result = operation(Photo(), &exception);
    // A null result marks the row as failed with the recorded reason. The break is needed because
    // SkipWithError does not leave the loop by itself.
    if (result == nullptr)
    {
      state.SkipWithError(exception.reason);
      break;
    }
    // Each result must be freed or they would pile up from pass to pass, but with the clock
    // stopped, so that releasing a picture does not count as filter time.
    state.PauseTiming();
    DestroyImage(result);
    state.ResumeTiming();
  }
  // Items are pixels: three passes over 4000 x 3000 count as 36 million, and the rate reads as
  // pixels per second.
  state.SetItemsProcessed(state.iterations() * bench::kColumns * bench::kRows);
  DestroyExceptionInfo(&exception);
}

void SeparableBlurSigma3(benchmark::State &state)
{
  Run(state, [](const Image *image, ExceptionInfo *e) { return BlurImage(image, 0, 3.0, e); });
}
BENCHMARK(SeparableBlurSigma3)->Unit(benchmark::kMillisecond)->Iterations(3);

void GaussianBlurSigma3(benchmark::State &state)
{
  Run(state,
      [](const Image *image, ExceptionInfo *e) { return GaussianBlurImage(image, 0, 3.0, e); });
}
// A single pass, so this time is one sample, where the other rows here average three.
BENCHMARK(GaussianBlurSigma3)->Unit(benchmark::kMillisecond)->Iterations(1);

void Convolve5x5(benchmark::State &state)
{
  // The outer product of 1 2 3 2 1 with itself (the middle row is 3 times it: 3 6 9 6 3), summing
  // to 9 x 9 = 81. Being static, it can be used in the lambda without a capture.
  static const double kernel[25] = {1, 2, 3, 2, 1, 2, 4, 6, 4, 2, 3, 6, 9,
                                    6, 3, 2, 4, 6, 4, 2, 1, 2, 3, 2, 1};
  Run(state,
      [](const Image *image, ExceptionInfo *e) { return ConvolveImage(image, 5, kernel, e); });
}
BENCHMARK(Convolve5x5)->Unit(benchmark::kMillisecond)->Iterations(3);

void MedianRadius2(benchmark::State &state)
{
  Run(state, [](const Image *image, ExceptionInfo *e) { return MedianFilterImage(image, 2, e); });
}
BENCHMARK(MedianRadius2)->Unit(benchmark::kMillisecond)->Iterations(3);

void UnsharpMask(benchmark::State &state)
{
  Run(state, [](const Image *image, ExceptionInfo *e)
      { return UnsharpMaskImage(image, 2, 1.0, 1.0, 0.05, e); });
}
BENCHMARK(UnsharpMask)->Unit(benchmark::kMillisecond)->Iterations(3);

void AdaptiveThreshold15(benchmark::State &state)
{
  Run(state, [](const Image *image, ExceptionInfo *e)
      { return AdaptiveThresholdImage(image, 15, 15, 0, e); });
}
BENCHMARK(AdaptiveThreshold15)->Unit(benchmark::kMillisecond)->Iterations(3);

void Swirl90(benchmark::State &state)
{
  Run(state, [](const Image *image, ExceptionInfo *e) { return SwirlImage(image, 90, e); });
}
BENCHMARK(Swirl90)->Unit(benchmark::kMillisecond)->Iterations(3);
} // namespace

BENCHMARK_MAIN();
