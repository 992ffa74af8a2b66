// Raw sample speed: reading and writing a 4000x3000 raw RGB file beside a
// plain read() or write() of the same bytes, and reading 16-bit FITS.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "coders/fixed_codec.h"
#include "coders/raw_codec.h"
#include "quarle/quarle.h"

namespace
{
// Info repeats these two numbers as the text "4000x3000", so all three must change together. At
// one byte per sample the picture is 4000 * 3000 * 3 = 36,000,000 bytes.
constexpr unsigned long Columns = 4000;
constexpr unsigned long Rows = 3000;

// An unset or empty TMPDIR falls back to /tmp. The process id comes last so that two runs at once
// do not share files: rawbench.rgb in process 42 becomes /tmp/rawbench.rgb_42.
std::string TemporaryPath(const char *name)
{
  const char *base = std::getenv("TMPDIR");
  return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + name + "_" +
         std::to_string(getpid());
}

// Fills the pixels one row at a time, each row set and then synced before the next is asked for.
// The caller owns the image and must destroy it.
Image *MakeImage()
{
  Image *image = AllocateImage(nullptr);
  image->columns = Columns;
  image->rows = Rows;
  for (unsigned long y = 0; y < Rows; y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), Columns, 1);
    // The casts keep the low bits of large values such as x * y and do not clamp them, so the
    // samples go on varying across the picture.
    for (unsigned long x = 0; x < Columns; x++)
      q[x] = PixelPacket{static_cast<Quantum>(x * y), static_cast<Quantum>(y),
                         static_cast<Quantum>(x), 0};
    if (!SyncImagePixels(image))
      std::abort();
  }
  return image;
}

// Raw RGB bytes carry no dimensions, so a reader needs the size text to know where rows end. The
// caller must release the result with DestroyImageInfo.
ImageInfo *Info(const std::string &path, const char *format)
{
  ImageInfo *info = CloneImageInfo(nullptr);
  std::snprintf(info->filename, MaxTextSize, "%s", path.c_str());
  std::snprintf(info->format, MaxTextSize, "%s", format);
  CloneString(&info->size, "4000x3000");
  return info;
}

// One file per format, written once.
struct Encoded
{
  std::string path;
  std::size_t size = 0;
  // Encodes a fresh picture to path, frees it, then measures the finished file by seeking to its
  // end. The depth is set on the image before the encoder runs, which is how one constructor makes
  // both the 8-bit and the 16-bit file.
  Encoded(const char *name, const char *format, bool (*encoder)(const ImageInfo *, Image *),
          unsigned long depth)
      : path(TemporaryPath(name))
  {
    Image *image = MakeImage();
    image->depth = depth;
    ImageInfo *info = Info(path, format);
    std::snprintf(image->filename, MaxTextSize, "%s", path.c_str());
    encoder(info, image);
    DestroyImageInfo(info);
    DestroyImage(image);
    std::FILE *file = std::fopen(path.c_str(), "rb");
    std::fseek(file, 0, SEEK_END);
    size = static_cast<std::size_t>(std::ftell(file));
    std::fclose(file);
  }
  // The objects below are function statics, so the file lasts for all benchmarks and goes at
  // normal program exit.
  ~Encoded() { std::remove(path.c_str()); }
};

// Built on the first call, so a run filtered to other benchmarks never writes this file. Callers
// ask for it before their timing loop, which keeps the encoding out of the figures.
const Encoded &RGB()
{
  static const Encoded encoded("rawbench.rgb", "RGB", WriteRGBImage, 8);
  return encoded;
}
const Encoded &FITS()
{
  static const Encoded encoded("rawbench.fits", "FITS", WriteFITSImage, 16);
  return encoded;
}

// Calls the given decoder directly. Freeing the decoded image is timed along with the decoding,
// while the settings are made once and shared by all iterations.
void Read(benchmark::State &state, const Encoded &encoded, const char *format,
          Image *(*decoder)(const ImageInfo *, ExceptionInfo *))
{
  ImageInfo *info = Info(encoded.path, format);
  for (auto _ : state)
  {
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    Image *image = decoder(info, &exception);
    if (image == nullptr)
      state.SkipWithError("decode failed");
    DestroyImageList(image);
    DestroyExceptionInfo(&exception);
  }
  DestroyImageInfo(info);
  state.SetItemsProcessed(state.iterations() * Columns * Rows);
}

void BM_RawRGBRead(benchmark::State &state)
{
  Read(state, RGB(), "RGB", ReadRGBImage);
}

// The plain copy: the file's bytes read() into a buffer allocated for it.
void BM_RawRGBReadPlain(benchmark::State &state)
{
  const Encoded &encoded = RGB();
  for (auto _ : state)
  {
    // The buffer is allocated and freed inside the loop, as the decoder's image is, so that both
    // sides pay for fresh memory.
    char *buffer = static_cast<char *>(std::malloc(encoded.size));
    const int file = open(encoded.path.c_str(), O_RDONLY);
    std::size_t done = 0;
    // read() may return fewer bytes than asked for, so the loop goes on from done; 0 (end of file)
    // or a negative count (error) ends it.
    while (done < encoded.size)
    {
      const ssize_t count = read(file, buffer + done, encoded.size - done);
      if (count <= 0)
        break;
      done += static_cast<std::size_t>(count);
    }
    close(file);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
    std::free(buffer);
  }
  state.SetItemsProcessed(state.iterations() * Columns * Rows);
}

void BM_RawRGBWrite(benchmark::State &state)
{
  const std::string path = TemporaryPath("rawbench.out.rgb");
  Image *image = MakeImage();
  ImageInfo *info = Info(path, "RGB");
  for (auto _ : state)
  {
    // The name is set anew each time, so a change made to it during one write cannot carry over
    // into the next.
    std::snprintf(image->filename, MaxTextSize, "%s", path.c_str());
    if (!WriteRGBImage(info, image))
      state.SkipWithError("encode failed");
  }
  DestroyImageInfo(info);
  DestroyImage(image);
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * Columns * Rows);
}

void BM_RawRGBWritePlain(benchmark::State &state)
{
  const std::string path = TemporaryPath("rawbench.plain");
  // One byte for each of the 36,000,000 samples, the same amount as the picture holds as 8-bit
  // RGB.
  std::vector<char> bytes(Columns * Rows * 3, 7);
  for (auto _ : state)
  {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    benchmark::DoNotOptimize(write(file, bytes.data(), bytes.size()));
    close(file);
  }
  std::remove(path.c_str());
  // Counts pixels and not bytes, so the figure stands directly beside that of BM_RawRGBWrite.
  state.SetItemsProcessed(state.iterations() * Columns * Rows);
}

void BM_FITS16Read(benchmark::State &state)
{
  Read(state, FITS(), "FITS", ReadFITSImage);
}
} // namespace

// Without UseRealTime the rates are per second of CPU time: copying in the kernel counts, waiting
// for the disk does not.
BENCHMARK(BM_RawRGBRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRGBReadPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRGBWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRGBWritePlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FITS16Read)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
