// Speed of the byte-stream codings: Group 3 encoding and decoding of a fax
// page (pixels per second), LZW and PackBits encoding of a megabyte.
#include <benchmark/benchmark.h>

#include <cstring>
#include <cstdlib>
#include <vector>

#include "bench/photo.h"
#include "quarle/packed_row.h"
#include "quarle/quarle.h"

namespace
{
constexpr unsigned long kColumns = 1728;
constexpr unsigned long kRows = 2200;

// A page of text-like rows: short black runs on white, some blank rows.
Image *FaxPage()
{
  Image *image = AllocateImage(nullptr);
  image->columns = kColumns;
  image->rows = kRows;
  if (!AllocateImageColormap(image, 2))
    std::abort(); // the benchmark's input could not be made
  std::uint32_t x = 2463534242u;
  for (unsigned long y = 0; y < kRows; y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), kColumns, 1);
    IndexPacket *indexes = GetIndexes(image);
    for (unsigned long c = 0; c < kColumns; c++)
    {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      indexes[c] = (y % 40 < 30 && (x & 7) == 0) ? 0 : 1;
      q[c] = image->colormap[indexes[c]];
    }
    if (!SyncImagePixels(image))
      std::abort(); // the benchmark's input could not be made
  }
  return image;
}

std::vector<unsigned char> EncodedPage(Image *page)
{
  AttachBlob(page->blob, nullptr, 0);
  ImageInfo info;
  GetImageInfo(&info);
  std::strcpy(info.format, "FAX");
  benchmark::DoNotOptimize(HuffmanEncodeImage(&info, page));
  return std::vector<unsigned char>(page->blob->data, page->blob->data + page->blob->length);
}

void BM_HuffmanEncode(benchmark::State &state)
{
  Image *page = FaxPage();
  ImageInfo info;
  GetImageInfo(&info);
  std::strcpy(info.format, "FAX");
  for (auto _ : state)
  {
    AttachBlob(page->blob, nullptr, 0);
    benchmark::DoNotOptimize(HuffmanEncodeImage(&info, page));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kColumns * kRows));
  DestroyImage(page);
}
BENCHMARK(BM_HuffmanEncode)->Unit(benchmark::kMillisecond);

void BM_HuffmanDecode(benchmark::State &state)
{
  Image *page = FaxPage();
  const std::vector<unsigned char> data = EncodedPage(page);
  DestroyImage(page);
  for (auto _ : state)
  {
    state.PauseTiming();
    Image *image = AllocateImage(nullptr);
    image->columns = kColumns;
    image->rows = kRows;
    if (!AllocateImageColormap(image, 2))
      std::abort(); // the benchmark's input could not be made
    AttachBlob(image->blob, data.data(), data.size());
    state.ResumeTiming();
    benchmark::DoNotOptimize(HuffmanDecodeImage(image));
    state.PauseTiming();
    DestroyImage(image);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kColumns * kRows));
}
BENCHMARK(BM_HuffmanDecode)->Unit(benchmark::kMillisecond);

// A megabyte of samples with the runs and repeats of a photographic row.
const std::vector<unsigned char> &Samples()
{
  static const std::vector<unsigned char> samples = []
  {
    std::vector<unsigned char> s(1u << 20);
    std::uint32_t x = 88172645u;
    for (std::size_t i = 0; i < s.size(); i++)
    {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      s[i] = (x & 3) == 0 ? static_cast<unsigned char>(x >> 8) : static_cast<unsigned char>(i / 64);
    }
    return s;
  }();
  return samples;
}

template <bool (*Encode)(Image *, std::size_t, const unsigned char *)>
void BM_ByteEncoder(benchmark::State &state)
{
  Image *image = AllocateImage(nullptr);
  const std::vector<unsigned char> &samples = Samples();
  for (auto _ : state)
  {
    AttachBlob(image->blob, nullptr, 0);
    benchmark::DoNotOptimize(Encode(image, samples.size(), samples.data()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * samples.size()));
  DestroyImage(image);
}
BENCHMARK(BM_ByteEncoder<LZWEncodeImage>)->Name("BM_LZWEncode")->Unit(benchmark::kMillisecond);
// LZW of the 4000x3000 photo's RGB samples (36 MB), the work of a PS2 or PDF
// LZW write. The samples are also left in /tmp/pictorvane_photo_rgb.ppm for
// bench/peer_lzw.py, whose peers LZW-code the same bytes in a TIFF.
void BM_LZWEncodePhoto(benchmark::State &state)
{
  const std::vector<PixelPacket> &pixels = bench::PhotoPixels(false, 1);
  std::vector<unsigned char> samples(3 * pixels.size());
  ExportRGBRow(pixels.data(), pixels.size(), samples.data());
  if (std::FILE *file = std::fopen("/tmp/pictorvane_photo_rgb.ppm", "wb"))
  {
    std::fprintf(file, "P6\n%lu %lu\n255\n", bench::kColumns, bench::kRows);
    std::fwrite(samples.data(), 1, samples.size(), file);
    std::fclose(file);
  }
  Image *image = AllocateImage(nullptr);
  for (auto _ : state)
  {
    AttachBlob(image->blob, nullptr, 0);
    benchmark::DoNotOptimize(LZWEncodeImage(image, samples.size(), samples.data()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * samples.size()));
  DestroyImage(image);
}
BENCHMARK(BM_LZWEncodePhoto)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ByteEncoder<PackbitsEncodeImage>)
    ->Name("BM_PackbitsEncode")
    ->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
