// PNM and QIFF speed: reading and writing a 4000x3000 RGB image as P6 and as
// uncompressed QIFF, each beside a plain fread or fwrite of the same bytes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "coders/pnm_codec.h"
#include "coders/qiff_codec.h"
#include "quarle/quarle.h"

namespace
{
constexpr unsigned long Columns = 4000;
constexpr unsigned long Rows = 3000;

// Uses TMPDIR when it is set and not empty, otherwise /tmp, and ends the name with the process id
// so that runs side by side keep apart. In process 123, "pnmbench.ppm" becomes
// /tmp/pnmbench.ppm_123. The same name gives the same path again within a process, so files that
// exist together need different names.
std::string TemporaryPath(const char *name)
{
  const char *base = std::getenv("TMPDIR");
  return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + name + "_" +
         std::to_string(getpid());
}

// The product x * y is cut down to Quantum by the cast, which makes the first channel vary quickly
// while the other two follow the row and the column. The caller destroys the image.
Image *MakeImage()
{
  Image *image = AllocateImage(nullptr);
  image->columns = Columns;
  image->rows = Rows;
  for (unsigned long y = 0; y < Rows; y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), Columns, 1);
    for (unsigned long x = 0; x < Columns; x++)
      q[x] = PixelPacket{static_cast<Quantum>(x * y), static_cast<Quantum>(y),
                         static_cast<Quantum>(x), 0};
    if (!SyncImagePixels(image))
      std::abort(); // the benchmark's input could not be made
  }
  return image;
}

// One encoded file per format, written once.
struct Encoded
{
  // Kept for the decoders and plain reads that open the file, and for the destructor that removes
  // it.
  std::string path;
  // The file's contents as read back, which give the plain reads their size and the plain writes
  // their data.
  std::vector<char> bytes;
  // Encodes the picture into the file at path, then reads that file back, so the plain copies move
  // exactly the bytes the encoder produced.
  Encoded(const char *name, const char *format, bool (*encoder)(const ImageInfo *, Image *))
      : path(TemporaryPath(name))
  {
    Image *image = MakeImage();
    ImageInfo *info = CloneImageInfo(nullptr);
    std::snprintf(info->filename, MaxTextSize, "%s", path.c_str());
    std::snprintf(info->format, MaxTextSize, "%s", format);
    std::snprintf(image->filename, MaxTextSize, "%s", path.c_str());
    encoder(info, image);
    DestroyImageInfo(info);
    DestroyImage(image);
    std::FILE *file = std::fopen(path.c_str(), "rb");
    // The position at the end of the file gives its size; without the rewind that follows, fread
    // would start there and get nothing.
    std::fseek(file, 0, SEEK_END);
    bytes.resize(static_cast<std::size_t>(std::ftell(file)));
    std::rewind(file);
    // A short read leaves bytes empty instead of partly filled.
    if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size())
      bytes.clear();
    std::fclose(file);
  }
  // The objects are function-local statics, so the file stays for all the benchmarks and goes at
  // normal program exit; std::abort skips this.
  ~Encoded() { std::remove(path.c_str()); }
};

// The file is written on the first call. Callers pass the result as an argument, so that work is
// over before their timed loop begins, and a run that selects none of these benchmarks never
// writes it.
const Encoded &PNM()
{
  static const Encoded encoded("pnmbench.ppm", "PPM", WritePNMImage);
  return encoded;
}
const Encoded &QIFF()
{
  static const Encoded encoded("pnmbench.qiff", "QIFF", WriteQIFFImage);
  return encoded;
}

// Calls the decoder directly with the file's name in info, so opening and reading the file count
// along with the decoding, as they do in the plain reads.
void Read(benchmark::State &state, const Encoded &encoded,
          Image *(*decoder)(const ImageInfo *, ExceptionInfo *), const char *format)
{
  ImageInfo *info = CloneImageInfo(nullptr);
  std::snprintf(info->filename, MaxTextSize, "%s", encoded.path.c_str());
  std::snprintf(info->format, MaxTextSize, "%s", format);
  for (auto _ : state)
  {
    // Set up anew for each pass, so no error carries over from one decode to the next.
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

// Encodes the same image to one temporary path in every pass. The name must differ from those used
// by PNM() and QIFF(), because the file is removed at the end and theirs are still needed by other
// benchmarks.
void Write(benchmark::State &state, const char *name, const char *format,
           bool (*encoder)(const ImageInfo *, Image *))
{
  const std::string path = TemporaryPath(name);
  Image *image = MakeImage();
  ImageInfo *info = CloneImageInfo(nullptr);
  std::snprintf(info->filename, MaxTextSize, "%s", path.c_str());
  std::snprintf(info->format, MaxTextSize, "%s", format);
  for (auto _ : state)
  {
    // Restored before each encode, so that every pass starts from the same file name.
    std::snprintf(image->filename, MaxTextSize, "%s", path.c_str());
    if (!encoder(info, image))
      state.SkipWithError("encode failed");
  }
  DestroyImageInfo(info);
  DestroyImage(image);
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * Columns * Rows);
}

// The plain copies: the same file's bytes read into, or written from, memory.
void PlainRead(benchmark::State &state, const Encoded &encoded)
{
  // Allocated and zeroed once before the loop, so its pages are already in place; PlainReadFresh
  // pays for them in every pass.
  std::vector<char> buffer(encoded.bytes.size());
  for (auto _ : state)
  {
    std::FILE *file = std::fopen(encoded.path.c_str(), "rb");
    benchmark::DoNotOptimize(std::fread(buffer.data(), 1, buffer.size(), file));
    std::fclose(file);
  }
  state.SetItemsProcessed(state.iterations() * Columns * Rows);
}

// The same read into a buffer allocated for it, as a decoder's pixels are:
// the fresh pages' faults and zeroing are part of the cost.
void PlainReadFresh(benchmark::State &state, const Encoded &encoded)
{
  for (auto _ : state)
  {
    // malloc leaves the block unfilled, so its pages are first touched by the read itself.
    char *buffer = static_cast<char *>(std::malloc(encoded.bytes.size()));
    std::FILE *file = std::fopen(encoded.path.c_str(), "rb");
    benchmark::DoNotOptimize(std::fread(buffer, 1, encoded.bytes.size(), file));
    std::fclose(file);
    // Makes the compiler treat the buffer's contents as used, although it is freed straight after.
    benchmark::ClobberMemory();
    std::free(buffer);
  }
  state.SetItemsProcessed(state.iterations() * Columns * Rows);
}

// Writes to a file of its own, leaving the encoded one intact for the reads. Opening with "wb"
// empties the file, so each pass writes it in full. Closing is timed because it flushes what stdio
// still buffers; nothing forces the data to disk.
void PlainWrite(benchmark::State &state, const Encoded &encoded)
{
  const std::string path = TemporaryPath("pnmbench.plain");
  for (auto _ : state)
  {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    benchmark::DoNotOptimize(std::fwrite(encoded.bytes.data(), 1, encoded.bytes.size(), file));
    std::fclose(file);
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * Columns * Rows);
}

// Filling a new image's pixel cache row by row, as a decoder does, beside
// filling a new heap block of the same size.
void BM_CacheFill(benchmark::State &state)
{
  for (auto _ : state)
  {
    // Made inside the loop, so that each pass fills a new image instead of one whose pixels are
    // already in memory.
    Image *image = AllocateImage(nullptr);
    image->columns = Columns;
    image->rows = Rows;
    for (unsigned long y = 0; y < Rows; y++)
    {
      PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), Columns, 1);
      for (unsigned long x = 0; x < Columns; x++)
        q[x] = PixelPacket{static_cast<Quantum>(x), static_cast<Quantum>(y), 0, 0};
      if (!SyncImagePixels(image))
        std::abort(); // the benchmark's input could not be made
    }
    DestroyImage(image);
  }
  state.SetItemsProcessed(state.iterations() * Columns * Rows);
}

// Stores the same values as BM_CacheFill but computes each row's address itself, so the difference
// between the two is the cost of the image and its row calls.
void BM_CacheFillPlainFresh(benchmark::State &state)
{
  for (auto _ : state)
  {
    auto *pixels = static_cast<PixelPacket *>(std::malloc(Columns * Rows * sizeof(PixelPacket)));
    for (unsigned long y = 0; y < Rows; y++)
    {
      PixelPacket *q = pixels + y * Columns;
      for (unsigned long x = 0; x < Columns; x++)
        q[x] = PixelPacket{static_cast<Quantum>(x), static_cast<Quantum>(y), 0, 0};
    }
    // Together with the next call this keeps the stores alive; the compiler could otherwise drop
    // them, as the block is freed without being read.
    benchmark::DoNotOptimize(pixels);
    benchmark::ClobberMemory();
    std::free(pixels);
  }
  state.SetItemsProcessed(state.iterations() * Columns * Rows);
}

void BM_PNMRead(benchmark::State &state)
{
  Read(state, PNM(), ReadPNMImage, "PPM");
}
void BM_PNMReadPlainFread(benchmark::State &state)
{
  PlainRead(state, PNM());
}
void BM_PNMReadPlainFreadFresh(benchmark::State &state)
{
  PlainReadFresh(state, PNM());
}
void BM_PNMWrite(benchmark::State &state)
{
  // The "out" in the name keeps this file apart from the one PNM() holds.
  Write(state, "pnmbench.out.ppm", "PPM", WritePNMImage);
}
void BM_PNMWritePlainFwrite(benchmark::State &state)
{
  PlainWrite(state, PNM());
}
void BM_QIFFRead(benchmark::State &state)
{
  Read(state, QIFF(), ReadQIFFImage, "QIFF");
}
void BM_QIFFReadPlainFread(benchmark::State &state)
{
  PlainRead(state, QIFF());
}
void BM_QIFFReadPlainFreadFresh(benchmark::State &state)
{
  PlainReadFresh(state, QIFF());
}
void BM_QIFFWrite(benchmark::State &state)
{
  Write(state, "pnmbench.out.qiff", "QIFF", WriteQIFFImage);
}
void BM_QIFFWritePlainFwrite(benchmark::State &state)
{
  // Takes its bytes from the encoded QIFF file, so both QIFF writes move the same picture.
  PlainWrite(state, QIFF());
}
} // namespace

// Each codec's benchmark is registered next to its plain counterparts, so the figures to compare
// appear together in the report.
BENCHMARK(BM_CacheFill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheFillPlainFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PNMRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PNMReadPlainFread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PNMReadPlainFreadFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PNMWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PNMWritePlainFwrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QIFFRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QIFFReadPlainFread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QIFFReadPlainFreadFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QIFFWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QIFFWritePlainFwrite)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
