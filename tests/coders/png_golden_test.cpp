// PNG coder output pinned byte for byte: files written for every row layout
// of the encoder (8-bit RGB and RGBA, gray, palette with and without alpha,
// 16-bit, bilevel, Adam7) at several deflate levels and filter choices, and
// the pixels read back from each, from memory and from a file. The checksums
// were taken from the coder before its row paths were made faster; any change
// in them is a change in what users get. They pin the rows deflated by zlib;
// the rows deflated whole by libdeflate must give the same chunks, the same
// rows and a file no larger.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <zlib.h>

#include "coders/png_private.h"
#include "quarle/quarle.h"
#include "tests/common/coder_fixtures.h"
#include "tests/coders/mng_chunks.h"

using namespace coder_fixtures;

namespace
{
// A noisy, photo-like sample sequence: smooth ramps with a little noise, so
// that the adaptive filter choice varies from row to row.
struct Noise
{
  std::uint32_t state;
  int Next()
  {
    state = state * 1103515245u + 12345u;
    return static_cast<int>((state >> 16) & 15) - 8;
  }
};

Quantum Clamp(int value)
{
  return static_cast<Quantum>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// Odd sizes leave tails after every block of a vector loop.
constexpr unsigned long kColumns = 211;
constexpr unsigned long kRows = 67;

ImageListPtr MakeRGB(bool matte, unsigned int depth)
{
  Noise noise{7};
  ImageListPtr image =
      MakeImage(kColumns, kRows,
                [&](unsigned long x, unsigned long y)
                {
                  const int n = noise.Next();
                  return Rgb(Clamp(static_cast<int>(x) + n), Clamp(static_cast<int>(3 * y) - n),
                             Clamp(static_cast<int>((x * y) / 40) + 2 * n),
                             matte ? Clamp(static_cast<int>(x + 2 * y) - 20) : 0);
                });
  if (image != nullptr)
  {
    image->matte = matte;
    image->depth = depth;
  }
  return image;
}

ImageListPtr MakeGray()
{
  Noise noise{11};
  return MakeImage(kColumns, kRows,
                   [&](unsigned long x, unsigned long y)
                   {
                     const Quantum v = Clamp(static_cast<int>(x + y) + noise.Next());
                     return Rgb(v, v, v);
                   });
}

// A PseudoClass image of count colours (gray ones when gray), with a matte
// whose opacity depends on the entry when matte.
ImageListPtr MakePalette(unsigned int count, bool gray, bool matte)
{
  ImageListPtr image(AllocateImage(nullptr));
  image->columns = kColumns;
  image->rows = kRows;
  if (!AllocateImageColormap(image.get(), count))
    return nullptr;
  for (unsigned int i = 0; i < count; i++)
    image->colormap[i] =
        gray ? Rgb(static_cast<int>(i * 255 / (count - 1)), static_cast<int>(i * 255 / (count - 1)),
                   static_cast<int>(i * 255 / (count - 1)))
             : Rgb(static_cast<int>(i * 37 % 256), static_cast<int>(i * 91 % 256),
                   static_cast<int>(255 - i * 5 % 256));
  image->storage_class = PseudoClass;
  image->matte = matte;
  Noise noise{3};
  for (unsigned long y = 0; y < kRows; y++)
  {
    PixelPacket *q = SetImagePixels(image.get(), 0, static_cast<long>(y), kColumns, 1);
    IndexPacket *indexes = GetIndexes(image.get());
    if (q == nullptr || indexes == nullptr)
      return nullptr;
    for (unsigned long x = 0; x < kColumns; x++)
    {
      const unsigned int i =
          ((x / 5 + y / 3) + static_cast<unsigned int>(noise.Next() & 1)) % count;
      indexes[x] = static_cast<IndexPacket>(i);
      q[x] = image->colormap[i];
      if (matte)
        q[x].opacity = static_cast<Quantum>(i % 4 == 0 ? 255 : i % 4 == 1 ? 100 : 0);
    }
    if (!SyncImagePixels(image.get()))
      return nullptr;
  }
  return image;
}

ImageListPtr MakeBilevel()
{
  return MakeImage(kColumns, kRows,
                   [](unsigned long x, unsigned long y)
                   {
                     const int v = ((x / 3 + y / 2) % 3 == 0) ? 255 : 0;
                     return Rgb(v, v, v);
                   });
}

struct GoldenCase
{
  const char *name;
  std::function<ImageListPtr()> make;
  const char *tag;
  unsigned long quality;
  bool interlace;
  ImageType type; // the options' type; UndefinedType leaves it
  std::uint32_t file_crc;
  std::size_t file_size;
  const char *pixels; // PixelDigest of the image read back
};

// The class, matte and colour count of an image read back, its indexes'
// CRC-32 when it has a colormap, and the digest of its pixels.
std::string Describe(Image *image)
{
  std::uint32_t indexes = 0;
  if (image->storage_class == PseudoClass)
    for (unsigned long y = 0; y < image->rows; y++)
    {
      if (AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1,
                             ScopedException().get()) == nullptr)
        return "unreadable";
      const IndexPacket *row = GetIndexes(image);
      for (unsigned long x = 0; x < image->columns; x++)
      {
        const unsigned char byte = static_cast<unsigned char>(row[x]);
        indexes = static_cast<std::uint32_t>(crc32(indexes, &byte, 1));
      }
    }
  char head[64];
  std::snprintf(head, sizeof(head), "%c%c%u:%08x:", image->storage_class == PseudoClass ? 'P' : 'D',
                image->matte ? 'm' : '-', image->colors, indexes);
  return head + PixelDigest(image);
}

std::uint32_t Crc(const Bytes &bytes)
{
  return static_cast<std::uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

// The cases and the reference figures: file CRC-32 and size, and what reading
// the file gives.
std::vector<GoldenCase> Cases()
{
  const auto rgb = [] { return MakeRGB(false, 8); };
  const auto rgba = [] { return MakeRGB(true, 8); };
  return {
      {"rgb8 default", rgb, "PNG", 75, false, UndefinedType, 0xcd36c6b5, 23423,
       "D-0:00000000:a22ece4577eb7925864b8d250b0f4295249a70f97398c9557081c97f422d2b29"},
      {"rgb8 level 6", rgb, "PNG", 65, false, UndefinedType, 0x8016bf52, 23425,
       "D-0:00000000:a22ece4577eb7925864b8d250b0f4295249a70f97398c9557081c97f422d2b29"},
      {"rgb8 level 9 none", rgb, "PNG", 90, false, UndefinedType, 0x555f6c36, 40526,
       "D-0:00000000:a22ece4577eb7925864b8d250b0f4295249a70f97398c9557081c97f422d2b29"},
      {"rgb8 level 6 sub", rgb, "PNG", 61, false, UndefinedType, 0xbaad9713, 18764,
       "D-0:00000000:a22ece4577eb7925864b8d250b0f4295249a70f97398c9557081c97f422d2b29"},
      {"rgb8 level 6 up", rgb, "PNG", 62, false, UndefinedType, 0xf1ba51f8, 22690,
       "D-0:00000000:a22ece4577eb7925864b8d250b0f4295249a70f97398c9557081c97f422d2b29"},
      {"rgb8 level 6 average", rgb, "PNG", 63, false, UndefinedType, 0x341a96f7, 23623,
       "D-0:00000000:a22ece4577eb7925864b8d250b0f4295249a70f97398c9557081c97f422d2b29"},
      {"rgb8 level 6 paeth", rgb, "PNG", 64, false, UndefinedType, 0xe3b174f3, 27095,
       "D-0:00000000:a22ece4577eb7925864b8d250b0f4295249a70f97398c9557081c97f422d2b29"},
      {"rgb8 level 1 adaptive", rgb, "PNG", 16, false, UndefinedType, 0xd256be30, 22450,
       "D-0:00000000:a22ece4577eb7925864b8d250b0f4295249a70f97398c9557081c97f422d2b29"},
      {"rgb8 huffman", rgb, "PNG", 5, false, UndefinedType, 0x72ba50e2, 40575,
       "D-0:00000000:a22ece4577eb7925864b8d250b0f4295249a70f97398c9557081c97f422d2b29"},
      {"rgba8 default", rgba, "PNG", 75, false, UndefinedType, 0x227d5d50, 24917,
       "Dm0:00000000:e528b5056ea4523518cb4ffd21046d1adb728fd4eca056976991a9c1cafd426f"},
      {"rgba8 level 6", rgba, "PNG", 65, false, UndefinedType, 0x8d6b0070, 24975,
       "Dm0:00000000:e528b5056ea4523518cb4ffd21046d1adb728fd4eca056976991a9c1cafd426f"},
      {"rgb16 default", [] { return MakeRGB(false, 16); }, "PNG", 75, false, UndefinedType,
       0x85fa5e78, 26397,
       "D-0:00000000:a22ece4577eb7925864b8d250b0f4295249a70f97398c9557081c97f422d2b29"},
      {"rgba16 default", [] { return MakeRGB(true, 16); }, "PNG", 75, false, UndefinedType,
       0xbecc3b61, 28533,
       "Dm0:00000000:e528b5056ea4523518cb4ffd21046d1adb728fd4eca056976991a9c1cafd426f"},
      {"gray direct", MakeGray, "PNG", 75, false, GrayscaleType, 0x2fc1e9e5, 13794,
       "P-256:1567bc40:996a2708eb2fc948b54fa2637e681f918ff8f9af0c676d02b5b1b628933c501d"},
      {"gray palette", [] { return MakePalette(256, true, false); }, "PNG", 75, false,
       UndefinedType, 0x6b71adff, 5349,
       "P-256:b93264bb:bff3cc362513cd3d39b90e4b9e8cbeef3102d2eaf4938e492c7c73db09e96d4c"},
      {"palette 40", [] { return MakePalette(40, false, false); }, "PNG", 75, false, UndefinedType,
       0x07a88abd, 5190,
       "P-40:8529b3be:1491aea699f29a41cd8f0753d5104caaa0d42a8a5b989b5f30b25a5f5fc62e7e"},
      {"palette 12 matte", [] { return MakePalette(12, false, true); }, "PNG", 75, false,
       UndefinedType, 0xf5b516ab, 4210,
       "Dm12:00000000:a8ffbe7ee0b7ceb3bad8ff809f882fe2edcfff80997dc94f5a90d92368244bfd"},
      {"bilevel", MakeBilevel, "PNG", 75, false, BilevelType, 0xe5203567, 147,
       "P-2:ae1b20e6:7c6925d03891cb4c806c4ce138c8b42481b13335b58073b3fe0493a2fdd737e0"},
      {"rgb8 interlaced", rgb, "PNG", 75, true, UndefinedType, 0x26cafd57, 25320,
       "D-0:00000000:a22ece4577eb7925864b8d250b0f4295249a70f97398c9557081c97f422d2b29"},
      {"rgba8 interlaced", rgba, "PNG", 65, true, UndefinedType, 0x3c933a1e, 29065,
       "Dm0:00000000:e528b5056ea4523518cb4ffd21046d1adb728fd4eca056976991a9c1cafd426f"},
      {"palette 40 interlaced", [] { return MakePalette(40, false, false); }, "PNG", 75, true,
       UndefinedType, 0x37756f95, 5699,
       "P-40:8529b3be:1491aea699f29a41cd8f0753d5104caaa0d42a8a5b989b5f30b25a5f5fc62e7e"},
      {"rgb16 interlaced", [] { return MakeRGB(false, 16); }, "PNG", 75, true, UndefinedType,
       0x71ef1d3b, 30421,
       "D-0:00000000:a22ece4577eb7925864b8d250b0f4295249a70f97398c9557081c97f422d2b29"},
      {"rgba8 as PNG24", rgba, "PNG24", 75, false, UndefinedType, 0x0f542759, 23441,
       "D-0:00000000:a22ece4577eb7925864b8d250b0f4295249a70f97398c9557081c97f422d2b29"},
      {"rgb8 as PNG32", rgb, "PNG32", 75, false, UndefinedType, 0xf3127562, 24266,
       "Dm0:00000000:a22ece4577eb7925864b8d250b0f4295249a70f97398c9557081c97f422d2b29"},
      {"palette 40 as PNG8", [] { return MakePalette(40, false, false); }, "PNG8", 75, false,
       UndefinedType, 0x07a88abd, 5190,
       "P-40:8529b3be:1491aea699f29a41cd8f0753d5104caaa0d42a8a5b989b5f30b25a5f5fc62e7e"},
  };
}

// Rows deflated by zlib for one scope.
struct ZlibDeflate
{
  ZlibDeflate() { SetPNGWholeStreamDeflate(false); }
  ~ZlibDeflate() { SetPNGWholeStreamDeflate(true); }
};

TEST(PNGGolden, OutputMatchesTheReferenceBytes)
{
  TempDir dir;
  for (const GoldenCase &c : Cases())
  {
    SCOPED_TRACE(c.name);
    ImageListPtr image = c.make();
    ASSERT_NE(image, nullptr);
    const std::string path = dir.File("golden.png");
    auto encode = [&]
    { return EncodeToFile(c.tag, image.get(), path, mng_chunks::PngWriteOptions(c)); };
    ASSERT_TRUE(encode());
    const Bytes whole_stream = ReadBytes(path);
    {
      ZlibDeflate zlib;
      ASSERT_TRUE(encode());
    }
    const Bytes file = ReadBytes(path);
    EXPECT_TRUE(mng_chunks::SameChunksAndRows(whole_stream, file));
    EXPECT_LE(whole_stream.size(), file.size());
    ScopedException exception;
    ImageListPtr from_memory = Decode("PNG", file, exception.get());
    ASSERT_NE(from_memory, nullptr) << exception.reason();
    ImageInfoPtr info = NewImageInfo();
    CopyFixedText(info->filename, path);
    ImageListPtr from_file(ReadImage(info.get(), exception.get()));
    ASSERT_NE(from_file, nullptr) << exception.reason();
    const std::string digest = Describe(from_memory.get());
    EXPECT_EQ(Describe(from_file.get()), digest);
    EXPECT_EQ(Crc(file), c.file_crc);
    EXPECT_EQ(file.size(), c.file_size);
    EXPECT_EQ(digest, c.pixels);
  }
}
} // namespace

namespace
{
// A file of megabytes, read through a view of the file whose pages
// the decoder gives back as it passes them: the pixels are those written, as
// they are when the same bytes are read from memory.
TEST(PNGGolden, LargeFileReadsAsFromMemory)
{
  std::uint32_t state = 5;
  ImageListPtr image =
      MakeImage(1500, 900,
                [&](unsigned long x, unsigned long y)
                {
                  state = state * 1103515245u + 12345u;
                  return Rgb(static_cast<int>(state >> 24), static_cast<int>(x & 255),
                             static_cast<int>(((state >> 16) ^ y) & 255));
                });
  ASSERT_NE(image, nullptr);
  TempDir dir;
  const std::string path = dir.File("large.png");
  ASSERT_TRUE(EncodeToFile("PNG", image.get(), path, [](ImageInfo *info) { info->quality = 10; }));
  const Bytes file = ReadBytes(path);
  ASSERT_GT(file.size(), std::size_t{2} << 20);
  ScopedException exception;
  ImageInfoPtr info = NewImageInfo();
  CopyFixedText(info->filename, path);
  ImageListPtr from_file(ReadImage(info.get(), exception.get()));
  ASSERT_NE(from_file, nullptr) << exception.reason();
  EXPECT_EQ(Samples(from_file.get()), Samples(image.get()));
  ImageListPtr from_memory = Decode("PNG", file, exception.get());
  ASSERT_NE(from_memory, nullptr);
  EXPECT_EQ(PixelDigest(from_memory.get()), PixelDigest(from_file.get()));
}
} // namespace
