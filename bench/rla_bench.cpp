// RLA read speed on a 2000x2000 RGBA file: the reader, which decodes each
// scanline into one row of the pixel cache, beside the same decode done one
// sample at a time through a one-pixel cache region, as the reader once did.
// Both run single-threaded on the same bytes in memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/photo.h"
#include "quarle/quarle.h"

namespace
{
// The side may not exceed either dimension of the photo, since RLAFile copies this square from its
// top-left corner.
constexpr unsigned long kSide = 2000;
constexpr unsigned kChannels = 4; // red, green, blue and one matte channel

// Stores the high byte first: 2000 is 0x07D0 and becomes 07 D0. Both bytes must already exist in
// b, as nothing is appended.
void Put16(std::vector<unsigned char> &b, std::size_t at, unsigned v)
{
  b[at] = static_cast<unsigned char>(v >> 8);
  b[at + 1] = static_cast<unsigned char>(v);
}

// The top-left 2000x2000 of the matte photo as an RLA file: each channel
// record holds repeat runs where samples repeat and literal runs elsewhere.
const std::vector<unsigned char> &RLAFile()
{
  // Built once and kept until exit. BlobInfo hands out a pointer into this vector, so it must
  // never be resized or destroyed while a read is running.
  static const std::vector<unsigned char> file = []
  {
    const std::vector<PixelPacket> &photo = bench::PhotoPixels(true, 1);
    // The header is 740 zero bytes with a few fields set; ReadPerSample relies on the same length
    // to find the offset table.
    std::vector<unsigned char> b(740, 0);
    Put16(b, 10, kSide); // active window right
    Put16(b, 14, kSide); // active window top
    // The 3 and the 1 match the three colour channels and the one matte channel written below.
    Put16(b, 20, 3);
    Put16(b, 22, 1);
    const std::size_t table = b.size();
    // Reserves a 4-byte offset for each row, 8000 bytes in all, so the first record starts at 740
    // + 8000 = 8740. The entries are filled in as the rows are written, because record lengths are
    // not known earlier.
    b.resize(b.size() + 4 * kSide);
    std::vector<unsigned char> samples(kSide), runs;
    for (unsigned long y = 0; y < kSide; y++)
    {
      const std::size_t offset = b.size();
      // The table runs from the bottom row up: y = 0 goes into the last entry, 1999. ReadPerSample
      // looks rows up with the same reversal.
      const std::size_t entry = table + 4 * (kSide - 1 - y);
      for (int k = 0; k < 4; k++)
        b[entry + k] = static_cast<unsigned char>(offset >> (24 - 8 * k));
      // The stride is the photo's full width, not kSide, since only the left part of each row is
      // used.
      const PixelPacket *row = photo.data() + y * bench::kColumns;
      for (unsigned channel = 0; channel < kChannels; channel++)
      {
        // The file holds the opposite of opacity, so the fourth channel is inverted here and again
        // in ReadPerSample.
        for (unsigned long x = 0; x < kSide; x++)
          samples[x] = channel == 0   ? row[x].red
                       : channel == 1 ? row[x].green
                       : channel == 2 ? row[x].blue
                                      : static_cast<unsigned char>(MaxSample - row[x].opacity);
        runs.clear();
        for (std::size_t x = 0; x < kSide;)
        {
          std::size_t same = 1;
          while (x + same < kSide && same < 128 && samples[x + same] == samples[x])
            same++;
          // A repeat packet is the run length less one, then the value: five 9s become 4, 9. The
          // cap of 128 keeps the count byte at 127 or below, which marks it as a repeat. Shorter
          // runs go into literals.
          if (same >= 3)
          {
            runs.push_back(static_cast<unsigned char>(same - 1));
            runs.push_back(samples[x]);
            x += same;
            continue;
          }
          std::size_t n = 0;
          // A literal ends before three equal samples, where a repeat packet can start, or at 128
          // samples. The last two samples of a row have no third to compare with and are taken as
          // they are.
          while (x + n < kSide && n < 128 &&
                 !(x + n + 2 < kSide && samples[x + n] == samples[x + n + 1] &&
                   samples[x + n] == samples[x + n + 2]))
            n++;
          n = n == 0 ? 1 : n;
          // Literal counts are stored as 256 - n, from 255 for one sample to 128 for 128, so they
          // never meet the repeat counts 0 to 127.
          runs.push_back(static_cast<unsigned char>(256 - n));
          runs.insert(runs.end(), samples.begin() + static_cast<long>(x),
                      samples.begin() + static_cast<long>(x + n));
          x += n;
        }
        // The record's length, then one byte past the runs: the reader ends
        // a record when its count byte uses up the length.
        const std::size_t length = runs.size() + 1;
        // The length has 16 bits. A packet costs at most two bytes per sample, so a record is at
        // most 2 * 2000 + 1 = 4001 bytes and fits.
        b.push_back(static_cast<unsigned char>(length >> 8));
        b.push_back(static_cast<unsigned char>(length));
        b.insert(b.end(), runs.begin(), runs.end());
        b.push_back(0);
      }
    }
    return b;
  }();
  return file;
}

// Points the settings at the shared bytes without copying them. The vector still owns the memory,
// and the cast only satisfies the field's type: nothing may write through it.
ImageInfoPtr BlobInfo()
{
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->format, "RLA");
  CopyFixedText(info->filename, "RLA:memory");
  info->blob = const_cast<unsigned char *>(RLAFile().data());
  info->length = RLAFile().size();
  return info;
}

Image *ReadWithReader(ExceptionInfo *exception)
{
  ImageInfoPtr info = BlobInfo();
  // The reader is found by its format name; if there is none, the null result makes Read report a
  // failed decode.
  const QuarleInfo *format = GetQuarleInfo("RLA", exception);
  return format != nullptr ? format->decoder(info.get(), exception) : nullptr;
}

// The same decode with a one-pixel region per sample.
Image *ReadPerSample(ExceptionInfo *exception)
{
  // Takes the size and channel count from the constants and not from the header, so it can decode
  // only what RLAFile makes.
  ImageInfoPtr info = BlobInfo();
  Image *image = AllocateImage(info.get());
  if (!OpenBlob(info.get(), image, ReadBinaryBlobMode))
  {
    DestroyImage(image);
    return nullptr;
  }
  unsigned char header[740];
  (void)ReadBlob(image, sizeof(header), header);
  image->columns = kSide;
  image->rows = kSide;
  image->matte = 1;
  std::vector<std::uint32_t> offsets(kSide);
  for (std::uint32_t &offset : offsets)
    offset = ReadBlobMSBLong(image);
  // Counts samples over the whole file, and its remainder by kSide is the column. This works only
  // because every channel record holds exactly 2000 samples: sample 2000 is column 0 again, now of
  // green.
  std::uint64_t counter = 0;
  for (unsigned long y = 0; y < kSide; y++)
  {
    (void)SeekBlob(image, offsets[kSide - 1 - y], SEEK_SET);
    // The four records of a row lie one after another, so a single seek per row is enough.
    for (unsigned channel = 0; channel < kChannels; channel++)
    {
      long length = ReadBlobMSBShort(image);
      auto put = [&](int value)
      {
        const long x = static_cast<long>(counter % kSide);
        // Each visit sets one channel of the pixel, and the values from earlier channels must
        // survive until the next visit.
        PixelPacket *q = GetImagePixels(image, x, static_cast<long>(y), 1, 1);
        if (q == nullptr)
          return false;
        if (channel == 0)
          q->red = static_cast<Quantum>(value);
        else if (channel == 1)
          q->green = static_cast<Quantum>(value);
        else if (channel == 2)
          q->blue = static_cast<Quantum>(value);
        else
          q->opacity = static_cast<Quantum>(MaxSample - value);
        counter++;
        return SyncImagePixels(image);
      };
      // The length counts the bytes left, count bytes included. A row of one value takes 16
      // packets (15 * 128 + 80 samples), so its length is 33; after 32 bytes the closing byte
      // brings it to 0 and the loop ends before using it as a packet.
      while (length > 0)
      {
        int count = ReadBlobByte(image);
        length--;
        if (length == 0 || count < 0)
          break;
        // Turns the byte into a signed count: 253 becomes -3, meaning three literal samples
        // follow, while 4 stays 4 and repeats the next byte five times.
        count = count > 127 ? count - 256 : count;
        if (count < 0)
          for (int i = 0; i < -count; i++, length--)
            (void)put(ReadBlobByte(image));
        else
        {
          const int value = ReadBlobByte(image);
          length--;
          for (int i = 0; i <= count; i++)
            (void)put(value);
        }
      }
    }
  }
  CloseBlob(image);
  (void)exception;
  return image;
}

// Decodes with both functions and compares them before timing the one passed in, so each benchmark
// makes the check for itself.
void Read(benchmark::State &state, Image *(*read)(ExceptionInfo *))
{
  {
    // Both ways must give the same pixels.
    ScopedException exception;
    ImageListPtr a(ReadWithReader(exception.get()));
    ImageListPtr b(ReadPerSample(exception.get()));
    if (a == nullptr || b == nullptr || a->columns != kSide || b->columns != kSide)
    {
      state.SkipWithError("decode failed");
      return;
    }
    // Compares 21 rows, 0, 97, 194 and so on to 1940, to keep the check short.
    for (unsigned long y = 0; y < kSide; y += 97)
    {
      const PixelPacket *p =
          AcquireImagePixels(a.get(), 0, static_cast<long>(y), kSide, 1, exception.get());
      // Copied so that the first image's row does not depend on its cache while the second image
      // is read.
      std::vector<PixelPacket> row(p, p + kSide);
      const PixelPacket *q =
          AcquireImagePixels(b.get(), 0, static_cast<long>(y), kSide, 1, exception.get());
      if (std::memcmp(row.data(), q, kSide * sizeof(PixelPacket)) != 0)
      {
        state.SkipWithError("the two decodes differ");
        return;
      }
    }
  }
  for (auto _ : state)
  {
    ScopedException exception;
    Image *image = read(exception.get());
    if (image == nullptr)
      state.SkipWithError("decode failed");
    DestroyImageList(image);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSide * kSide));
}

void RLAReadRowBuffered(benchmark::State &state)
{
  Read(state, ReadWithReader);
}
void RLAReadPerSample(benchmark::State &state)
{
  Read(state, ReadPerSample);
}
BENCHMARK(RLAReadRowBuffered)->Unit(benchmark::kMillisecond);
BENCHMARK(RLAReadPerSample)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
