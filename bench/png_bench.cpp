// PNG coder speed on a 4000x3000 photo-like picture: decoding from memory
// (with the image data inflated whole, and a few rows at a time) and from a
// file, and encoding at the default level and at deflate level 6
// (bench/peer_png.py times Pillow, OpenCV and sharp on the same files).
//
// With --read FILE [COUNT] or --write FILE [QUALITY [zlib]] the program decodes
// the file COUNT times (default 1) or encodes the picture at the quality
// (default 65: level 6; "zlib": through libpng and zlib) into it, and does
// nothing else: for peak-memory figures (/usr/bin/time -v) and profiles.
// --decode FILE [COUNT] decodes the file's bytes from memory, as
// BM_PNGDecode does, COUNT times. --encode IN OUT [QUALITY [COUNT]] reads the
// picture of IN, encodes it as PNG COUNT times (default 5) at the quality
// (default 65), writes the last file to OUT and prints the processor time of
// each encode (for bench/peer_png_photos.py).
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdlib>
#include <cstring>

#include "bench/photo.h"
#include "coders/png_private.h"

namespace
{
constexpr const char *kPhotoFile = "/tmp/pictorvane_photo.png";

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

// The same with the image data inflated a few hundred kilobytes of rows at a
// time through ISA-L, as for pictures whose rows do not fit in their pixels'
// memory (RGBA) or whose image data does not fit beside the rows.
void BM_PNGDecodeRowBlocks(benchmark::State &state)
{
  const std::vector<unsigned char> bytes = bench::EncodePhoto("PNG", "png", 75);
  const PNGReadRouteScope windows(PNGReadRoute::RowWindows);
  for (auto _ : state)
  {
    Image *image = bench::DecodePhoto("PNG", bytes);
    benchmark::DoNotOptimize(image);
    DestroyImage(image);
  }
  state.SetItemsProcessed(state.iterations() * bench::kColumns * bench::kRows);
}
BENCHMARK(BM_PNGDecodeRowBlocks)->Unit(benchmark::kMillisecond);

// Reads the picture through ReadImage from the file the encode left.
Image *ReadPhotoFile(const char *path)
{
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->filename, path);
  ScopedException exception;
  return ReadImage(info.get(), exception.get());
}

void BM_PNGDecodeFile(benchmark::State &state)
{
  (void)bench::EncodePhoto("PNG", "png", 75);
  for (auto _ : state)
  {
    Image *image = ReadPhotoFile(kPhotoFile);
    if (image == nullptr)
    {
      state.SkipWithError("the photo file could not be read");
      break;
    }
    benchmark::DoNotOptimize(image);
    DestroyImage(image);
  }
  state.SetItemsProcessed(state.iterations() * bench::kColumns * bench::kRows);
}
BENCHMARK(BM_PNGDecodeFile)->Unit(benchmark::kMillisecond);

// Encodes the picture (with a matte when matte) at the quality given; with
// whole_stream false, the rows go to libpng and zlib.
void EncodePhotoLoop(benchmark::State &state, unsigned long quality, bool matte,
                     bool whole_stream = true)
{
  SetPNGWholeStreamDeflate(whole_stream);
  Image *image = bench::MakePhoto(matte);
  ImageInfo *info = CloneImageInfo(nullptr);
  info->quality = quality;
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
  SetPNGWholeStreamDeflate(true);
}

void BM_PNGEncodeDefault(benchmark::State &state)
{
  EncodePhotoLoop(state, 75, false); // the default: deflate level 7, adaptive filters
}
BENCHMARK(BM_PNGEncodeDefault)->Unit(benchmark::kMillisecond);

void BM_PNGEncodeLevel6(benchmark::State &state)
{
  EncodePhotoLoop(state, 65, false); // deflate level 6, adaptive filters, as the peers
}
BENCHMARK(BM_PNGEncodeLevel6)->Unit(benchmark::kMillisecond);

// The same with the rows deflated by zlib through libpng, as when the memory
// limit leaves no room for the whole stream.
void BM_PNGEncodeLevel6Zlib(benchmark::State &state)
{
  EncodePhotoLoop(state, 65, false, false);
}
BENCHMARK(BM_PNGEncodeLevel6Zlib)->Unit(benchmark::kMillisecond);

void BM_PNGEncodeLevel6RGBA(benchmark::State &state)
{
  EncodePhotoLoop(state, 65, true);
}
BENCHMARK(BM_PNGEncodeLevel6RGBA)->Unit(benchmark::kMillisecond);

double ProcessSeconds()
{
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Encodes the picture of in at the quality count times into memory, each
// timed, and writes the last file to out: a line "bytes N ms T1 T2 ...".
int EncodeFile(const char *in, const char *out, unsigned long quality, long count)
{
  ImagePtr image(ReadPhotoFile(in));
  if (image == nullptr)
    return 1;
  ImageInfoPtr info(CloneImageInfo(nullptr));
  info->quality = quality;
  CopyFixedText(info->format, "PNG");
  CopyFixedText(image->format, "PNG");
  std::vector<unsigned char> bytes;
  std::string times;
  for (long i = 0; i < count; i++)
  {
    ScopedException exception;
    std::size_t length = 0;
    const double start = ProcessSeconds();
    void *blob = ImageToBlob(info.get(), image.get(), &length, exception.get());
    const double spent = ProcessSeconds() - start;
    if (blob == nullptr)
    {
      std::fprintf(stderr, "%s: %s\n", in, exception.reason().c_str());
      return 1;
    }
    bytes.assign(static_cast<unsigned char *>(blob), static_cast<unsigned char *>(blob) + length);
    ReleaseMemory(&blob);
    char text[32];
    std::snprintf(text, sizeof(text), " %.2f", spent * 1000.0);
    times += text;
  }
  std::FILE *file = std::fopen(out, "wb");
  if (file == nullptr)
    return 1;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  if (std::fclose(file) != 0 || !written)
    return 1;
  std::printf("bytes %zu ms%s\n", bytes.size(), times.c_str());
  return 0;
}

// --read FILE [COUNT], --decode FILE [COUNT], --encode IN OUT [QUALITY [COUNT]] and
// --write FILE [QUALITY [zlib]]; 0 when done, -1
// when the arguments ask for the benchmarks.
int RunSingleTask(int argc, char **argv)
{
  if (argc >= 3 && std::strcmp(argv[1], "--read") == 0)
  {
    const long count = argc >= 4 ? std::strtol(argv[3], nullptr, 10) : 1;
    for (long i = 0; i < count; i++)
    {
      Image *image = ReadPhotoFile(argv[2]);
      if (image == nullptr)
        return 1;
      DestroyImage(image);
    }
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "--decode") == 0)
  {
    const long count = argc >= 4 ? std::strtol(argv[3], nullptr, 10) : 1;
    std::vector<unsigned char> bytes;
    if (std::FILE *file = std::fopen(argv[2], "rb"))
    {
      unsigned char buffer[65536];
      std::size_t got;
      while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
      std::fclose(file);
    }
    for (long i = 0; i < count; i++)
    {
      Image *image = bench::DecodePhoto("PNG", bytes);
      if (image == nullptr)
        return 1;
      DestroyImage(image);
    }
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "--encode") == 0)
    return EncodeFile(argv[2], argv[3], argc >= 5 ? std::strtoul(argv[4], nullptr, 10) : 65,
                      argc >= 6 ? std::strtol(argv[5], nullptr, 10) : 5);
  if (argc >= 3 && std::strcmp(argv[1], "--write") == 0)
  {
    ImagePtr image(bench::MakePhoto());
    ImageInfoPtr info(CloneImageInfo(nullptr));
    info->quality = argc >= 4 ? std::strtoul(argv[3], nullptr, 10) : 65;
    SetPNGWholeStreamDeflate(!(argc >= 5 && std::strcmp(argv[4], "zlib") == 0));
    CopyFixedText(info->filename, argv[2]);
    CopyFixedText(image->filename, argv[2]);
    return WriteImage(info.get(), image.get()) ? 0 : 1;
  }
  return -1;
}
} // namespace

int main(int argc, char **argv)
{
  const int single = RunSingleTask(argc, argv);
  if (single >= 0)
    return single;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
