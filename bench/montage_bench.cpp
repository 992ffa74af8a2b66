// Montage of 100 photos (thumbnails from 4000 x 3000) and STEGANO gathering a
// 1000 x 1000 watermark, single-threaded; bench/peer_montage.py times Pillow
// making the same 100 thumbnails.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/photo.h"
#include "quarle/quarle.h"

namespace
{
constexpr int kPhotos = 100;

// 100 frames sharing the photo's pixels.
Image *Photos()
{
  // The lambda runs once, at the first call, and the list then lives until the program ends, so
  // making the frames stays outside the timed loop as long as Photos() is called before it.
  static Image *list = []
  {
    Image *photo = bench::MakePhoto();
    Image *made = NewImageList();
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    for (int i = 0; i < kPhotos; i++)
    {
      Image *clone = CloneImage(photo, 0, 0, true, &exception);
      // A failed clone leaves the list short instead of ending the program; MontageOfPhotos finds
      // this by comparing the length with kPhotos.
      if (clone == nullptr)
        break;
      AppendImageToList(&made, clone);
    }
    DestroyExceptionInfo(&exception);
    // Only the first handle on the photo goes here; the clones in the list stay usable without it.
    DestroyImage(photo);
    return made;
  }();
  return list;
}

void MontageOfPhotos(benchmark::State &state)
{
  Image *photos = Photos();
  if (GetImageListLength(photos) != kPhotos)
  {
    state.SkipWithError("photos could not be made");
    return;
  }
  ImageInfo *image_info = CloneImageInfo(nullptr);
  MontageInfo *montage_info = CloneMontageInfo(image_info, nullptr);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (auto _ : state)
  {
    Image *montage = MontageImageList(photos, montage_info, &exception);
    if (montage == nullptr)
      state.SkipWithError("montage failed");
    DestroyImageList(montage);
  }
  // Items are source photos, not pixels: each montage counts 100, so the rate reads as thumbnails
  // per second.
  state.SetItemsProcessed(state.iterations() * kPhotos);
  DestroyExceptionInfo(&exception);
  DestroyMontageInfo(montage_info);
  DestroyImageInfo(image_info);
}
// UseRealTime bases the rate and the choice of pass count on wall time rather than processor time.
BENCHMARK(MontageOfPhotos)->Unit(benchmark::kMillisecond)->UseRealTime();

void SteganoWatermark(benchmark::State &state)
{
  // The carrier: the photo's top-left 1000 x 1000 as a PPM file.
  static const std::string carrier = []
  {
    const std::string path = "/tmp/pictorvane_stegano_carrier.ppm";
    Image *photo = bench::MakePhoto();
    RectangleInfo region{1000, 1000, 0, 0};
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    Image *crop = CropImage(photo, &region, &exception);
    if (crop != nullptr)
    {
      ImageInfo *info = CloneImageInfo(nullptr);
      // The "ppm:" prefix picks the format to write and is not part of the path. The lambda
      // returns the bare path, so that the read below can put "stegano:" before the same file.
      FormatString(crop->filename, "ppm:%s", path.c_str());
      (void)WriteImage(info, crop);
      DestroyImageInfo(info);
      DestroyImage(crop);
    }
    DestroyExceptionInfo(&exception);
    DestroyImage(photo);
    return path;
  }();
  ImageInfo *info = CloneImageInfo(nullptr);
  // The name and size are set once and serve every pass. Each ReadImage opens the carrier again by
  // name, so file access is part of the measured time.
  FormatString(info->filename, "stegano:%s", carrier.c_str());
  (void)CloneString(&info->size, "1000x1000");
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (auto _ : state)
  {
    Image *image = ReadImage(info, &exception);
    if (image == nullptr)
      state.SkipWithError("stegano failed");
    DestroyImage(image);
  }
  // Items are watermark pixels, one million a pass. This must agree with the "1000x1000" set in
  // info, or the rate would be wrong.
  state.SetItemsProcessed(state.iterations() * 1000 * 1000);
  DestroyExceptionInfo(&exception);
  DestroyImageInfo(info);
}
BENCHMARK(SteganoWatermark)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
