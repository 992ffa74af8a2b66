// PSD read speed on a 4000x3000 RGB file of PackBits planes, the layout
// Photoshop saves, beside Pillow (bench/peer_psd.py reads the same file, which
// the benchmark leaves as /tmp/pictorvane_photo_packbits.psd).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "photo.h"
#include "quarle/quarle.h"

namespace
{
void PutShort(std::vector<unsigned char> *out, unsigned value)
{
  out->push_back(static_cast<unsigned char>(value >> 8));
  out->push_back(static_cast<unsigned char>(value));
}

void PutLong(std::vector<unsigned char> *out, unsigned long value)
{
  PutShort(out, static_cast<unsigned>(value >> 16));
  PutShort(out, static_cast<unsigned>(value & 0xffff));
}

// PackBits of one row: runs of three or more equal bytes as repeat packets,
// the rest as literals of at most 128 bytes.
std::vector<unsigned char> PackRow(const std::vector<unsigned char> &row)
{
  std::vector<unsigned char> packed;
  std::size_t x = 0;
  while (x < row.size())
  {
    std::size_t run = 1;
    while (run < 128 && x + run < row.size() && row[x + run] == row[x])
      run++;
    if (run >= 3)
    {
      packed.push_back(static_cast<unsigned char>(257 - run));
      packed.push_back(row[x]);
      x += run;
      continue;
    }
    std::size_t start = x, length = 0;
    while (x < row.size() && length < 128 &&
           !(x + 2 < row.size() && row[x] == row[x + 1] && row[x] == row[x + 2]))
    {
      x++;
      length++;
    }
    packed.push_back(static_cast<unsigned char>(length - 1));
    packed.insert(packed.end(), row.begin() + static_cast<long>(start),
                  row.begin() + static_cast<long>(x));
  }
  return packed;
}

// The photo as a PackBits PSD file, also saved for the peer script.
std::vector<unsigned char> MakePackBitsFile()
{
  const std::vector<PixelPacket> &pixels = bench::PhotoPixels(false, 1);
  std::vector<unsigned char> file = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
  PutShort(&file, 3);
  PutLong(&file, bench::kRows);
  PutLong(&file, bench::kColumns);
  PutShort(&file, 8);
  PutShort(&file, 3);
  PutLong(&file, 0); // colour mode data
  PutLong(&file, 0); // image resources
  PutLong(&file, 0); // layers
  PutShort(&file, 1);
  std::vector<std::vector<unsigned char>> rows;
  std::vector<unsigned char> row(bench::kColumns);
  for (int plane = 0; plane < 3; plane++)
    for (unsigned long y = 0; y < bench::kRows; y++)
    {
      const PixelPacket *p = pixels.data() + y * bench::kColumns;
      for (unsigned long x = 0; x < bench::kColumns; x++)
        row[x] = plane == 0 ? p[x].red : plane == 1 ? p[x].green : p[x].blue;
      rows.push_back(PackRow(row));
    }
  for (const auto &packed : rows)
    PutShort(&file, static_cast<unsigned>(packed.size()));
  for (const auto &packed : rows)
    file.insert(file.end(), packed.begin(), packed.end());
  if (std::FILE *out = std::fopen("/tmp/pictorvane_photo_packbits.psd", "wb"))
  {
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
  }
  return file;
}

void BM_PSDReadPackBits(benchmark::State &state)
{
  const std::vector<unsigned char> file = MakePackBitsFile();
  {
    // The file must decode to the photo before it is timed.
    ImagePtr image(bench::DecodePhoto("PSD", file));
    ImagePtr photo(bench::MakePhoto());
    if (image == nullptr || image->columns != bench::kColumns ||
        AcquireOnePixel(image.get(), 1234, 567, ScopedException().get()).green !=
            AcquireOnePixel(photo.get(), 1234, 567, ScopedException().get()).green)
      std::abort();
  }
  for (auto _ : state)
  {
    Image *image = bench::DecodePhoto("PSD", file);
    benchmark::DoNotOptimize(image);
    DestroyImageList(image);
  }
  state.counters["bytes"] = static_cast<double>(file.size());
  state.SetItemsProcessed(state.iterations() * bench::kColumns * bench::kRows);
}
BENCHMARK(BM_PSDReadPackBits)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
