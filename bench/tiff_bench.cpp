// TIFF and JPEG-2000 coder speed on the 4000x3000 photo-like picture: TIFF
// decoding (strips uncompressed, LZW and Deflate; 256x256 tiles) and encoding,
// JP2 decoding and encoding at quality 75 (a compression ratio of about 16).
// The files are left in /tmp for bench/peer_tiff.sh, which times Pillow,
// opj_decompress and opj_compress on the same settings.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/photo.h"

namespace
{
// The photo written with the TIFF writer and the compression, kept in /tmp.
const std::vector<unsigned char> &TIFFPhoto(CompressionType compression, const char *name)
{
  // The cache is keyed by compression alone, so name counts only on the first call for each
  // compression; later calls write no file. Entries of a std::map stay in place as others are
  // added, so the returned reference holds until the program ends.
  static std::map<CompressionType, std::vector<unsigned char>> files;
  auto found = files.find(compression);
  if (found != files.end())
    return found->second;
  ImagePtr image(bench::MakePhoto());
  ImageInfoPtr info(CloneImageInfo(nullptr));
  info->compression = compression;
  CopyFixedText(image->format, "TIFF");
  CopyFixedText(info->format, "TIFF");
  std::size_t length = 0;
  void *blob = ImageToBlob(info.get(), image.get(), &length, ScopedException().get());
  // The bytes are copied out so that the blob can be released at once and the cache owns plain
  // vectors.
  std::vector<unsigned char> bytes(static_cast<unsigned char *>(blob),
                                   static_cast<unsigned char *>(blob) + length);
  ReleaseMemory(&blob);
  // The name "none" gives /tmp/pictorvane_photo_none.tif, the path that BM_TIFFDecodeTiles spells
  // out for tiffcp; change both together.
  const std::string path = std::string("/tmp/pictorvane_photo_") + name + ".tif";
  // A file that can't be opened is passed over: the decode benchmarks use the bytes in memory, and
  // just the readers of the file go without.
  if (std::FILE *file = std::fopen(path.c_str(), "wb"))
  {
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  return files[compression] = bytes;
}

std::vector<unsigned char> ReadWholeFile(const std::string &path)
{
  std::vector<unsigned char> bytes;
  // A missing file gives an empty vector, which DecodeLoop turns into a "no input file" error.
  if (std::FILE *file = std::fopen(path.c_str(), "rb"))
  {
    unsigned char buffer[65536];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
      bytes.insert(bytes.end(), buffer, buffer + count);
    std::fclose(file);
  }
  return bytes;
}

void DecodeLoop(benchmark::State &state, const char *tag, const std::vector<unsigned char> &bytes)
{
  // Tested ahead of the loop, so that a missing input is told apart from a failed decode.
  if (bytes.empty())
  {
    state.SkipWithError("no input file");
    return;
  }
  // The timed part covers both the decoding and the release of the image; releasing it in each
  // round also keeps memory from growing with the iteration count.
  for (auto _ : state)
  {
    Image *image = bench::DecodePhoto(tag, bytes);
    if (image == nullptr)
    {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(image);
    DestroyImage(image);
  }
  // One item is one pixel: 4000 x 3000 makes 12,000,000 items an iteration, so the reported rate
  // is pixels a second.
  state.SetItemsProcessed(state.iterations() * bench::kColumns * bench::kRows);
}

void EncodeLoop(benchmark::State &state, const char *tag, CompressionType compression,
                unsigned long quality)
{
  // The picture and the settings are made once, before the loop, so that the time is that of
  // ImageToBlob and the release of its blob.
  ImagePtr image(bench::MakePhoto());
  ImageInfoPtr info(CloneImageInfo(nullptr));
  info->compression = compression;
  info->quality = quality;
  CopyFixedText(info->format, tag);
  CopyFixedText(image->format, tag);
  for (auto _ : state)
  {
    std::size_t length = 0;
    void *blob = ImageToBlob(info.get(), image.get(), &length, ScopedException().get());
    if (blob == nullptr)
    {
      state.SkipWithError("encode failed");
      return;
    }
    benchmark::DoNotOptimize(blob);
    ReleaseMemory(&blob);
  }
  state.SetItemsProcessed(state.iterations() * bench::kColumns * bench::kRows);
}

void BM_TIFFDecodeNone(benchmark::State &state)
{
  // The argument is evaluated before DecodeLoop starts its timed loop, so making the file is not
  // measured. The library may call this function several times to settle the iteration count, and
  // the cache keeps the repeats cheap.
  DecodeLoop(state, "TIFF", TIFFPhoto(NoCompression, "none"));
}
BENCHMARK(BM_TIFFDecodeNone)->Unit(benchmark::kMillisecond);

void BM_TIFFDecodeLZW(benchmark::State &state)
{
  DecodeLoop(state, "TIFF", TIFFPhoto(LZWCompression, "lzw"));
}
BENCHMARK(BM_TIFFDecodeLZW)->Unit(benchmark::kMillisecond);

void BM_TIFFDecodeDeflate(benchmark::State &state)
{
  DecodeLoop(state, "TIFF", TIFFPhoto(ZipCompression, "zip"));
}
BENCHMARK(BM_TIFFDecodeDeflate)->Unit(benchmark::kMillisecond);

// Tiles made by tiffcp from the uncompressed strips.
void BM_TIFFDecodeTiles(benchmark::State &state)
{
  (void)TIFFPhoto(NoCompression, "none");
  const std::string tiled = "/tmp/pictorvane_photo_tiles.tif";
  // The strips file has to exist by now, which the TIFFPhoto call above sees to. A missing tiffcp
  // also gives a non-zero status from the shell, and so ends here.
  if (std::system(("tiffcp -t -w 256 -l 256 /tmp/pictorvane_photo_none.tif " + tiled).c_str()) != 0)
  {
    state.SkipWithError("tiffcp failed");
    return;
  }
  DecodeLoop(state, "TIFF", ReadWholeFile(tiled));
}
BENCHMARK(BM_TIFFDecodeTiles)->Unit(benchmark::kMillisecond);

void BM_TIFFEncodeNone(benchmark::State &state)
{
  EncodeLoop(state, "TIFF", NoCompression, 75);
}
BENCHMARK(BM_TIFFEncodeNone)->Unit(benchmark::kMillisecond);

void BM_TIFFEncodeLZW(benchmark::State &state)
{
  EncodeLoop(state, "TIFF", LZWCompression, 75);
}
BENCHMARK(BM_TIFFEncodeLZW)->Unit(benchmark::kMillisecond);

void BM_TIFFEncodeDeflate(benchmark::State &state)
{
  EncodeLoop(state, "TIFF", ZipCompression, 75);
}
BENCHMARK(BM_TIFFEncodeDeflate)->Unit(benchmark::kMillisecond);

void BM_JP2Decode(benchmark::State &state)
{
  // The JP2 bytes are made while the arguments are evaluated, outside the timed loop, and stay
  // alive until DecodeLoop returns.
  DecodeLoop(state, "JP2", bench::EncodePhoto("JP2", "jp2", 75));
}
BENCHMARK(BM_JP2Decode)->Unit(benchmark::kMillisecond);

void BM_JP2Encode(benchmark::State &state)
{
  EncodeLoop(state, "JP2", UndefinedCompression, 75);
}
BENCHMARK(BM_JP2Encode)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
