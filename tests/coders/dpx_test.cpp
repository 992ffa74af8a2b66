// DPX coder: the written header and words, 10-bit scaling both ways, the
// luminance packing and hostile headers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/common/coder_fixtures.h"
#include "coders/fixed_codec.h"
#include "quarle/quarle.h"
#include "tests/common/byte_words.h"

using namespace coder_fixtures;

namespace
{
using byte_words::BE32;

std::uint32_t WordAt(const std::string &bytes, std::size_t offset)
{
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + 2])) << 8 |
         static_cast<unsigned char>(bytes[offset + 3]);
}

// A header of 804 bytes or more with the fields the reader uses.
std::string Header(std::uint32_t columns, std::uint32_t rows, int descriptor, int bits,
                   std::uint32_t offset = 2048)
{
  // The bytes up to the data offset (the fields alone for offsets out of reach).
  std::string h(offset < 804 || offset > 4096 ? 804 : offset, '\0');
  h.replace(0, 4, "SDPX");
  h.replace(4, 4, BE32(offset));
  h.replace(772, 4, BE32(columns));
  h.replace(776, 4, BE32(rows));
  h[800] = static_cast<char>(descriptor);
  h[803] = static_cast<char>(bits);
  return h;
}

ImageListPtr Read(const std::string &bytes, ScopedException &exception)
{
  return Decode("DPX", bytes, exception.get());
}

PixelPacket At(const Image *image, long x, long y)
{
  ScopedException exception;
  return AcquireOnePixel(image, x, y, exception.get());
}

TEST(DPXWriter, HeaderAndWordsOfA2x2Image)
{
  ImageListPtr image = MakeImage(2, 2, Kind::Direct);
  SetImagePixels(image.get(), 0, 0, 2, 2);
  PixelPacket *q = GetPixels(image.get());
  q[0] = PixelPacket{255, 255, 255, 0}; // white
  q[1] = PixelPacket{0, 0, 255, 0};     // red
  q[2] = PixelPacket{1, 2, 3, 0};
  q[3] = PixelPacket{0, 0, 0, 0};
  EXPECT_TRUE(SyncImagePixels(image.get()));
  TempDir path_dir;
  const std::string path = path_dir.File("path.dpx");
  ASSERT_TRUE(EncodeToFile("DPX", image.get(), path));
  const std::string bytes = ReadBytes(path).text();
  ASSERT_EQ(bytes.size(), 8192u + 16u);
  EXPECT_EQ(bytes.substr(0, 4), "SDPX");
  EXPECT_EQ(WordAt(bytes, 4), 8192u);
  EXPECT_EQ(bytes.substr(8, 4), "V1.0");
  EXPECT_EQ(WordAt(bytes, 16), 8192u + 16u);
  EXPECT_EQ(WordAt(bytes, 24), 1664u);
  EXPECT_EQ(bytes.substr(160, 13), std::string("Pictorvane  \0", 13));
  EXPECT_EQ(WordAt(bytes, 772), 2u);
  EXPECT_EQ(bytes[800], 50);
  EXPECT_EQ(bytes[803], 10);
  EXPECT_EQ(bytes[805], 1);
  EXPECT_EQ(WordAt(bytes, 8192), 0xFFFFFFFCu);
  EXPECT_EQ(WordAt(bytes, 8196), 0xFFC00000u);
  // red 3, green 2, blue 1 in ten bits: (3*1023+127)/255 = 12, 8, 4.
  EXPECT_EQ(WordAt(bytes, 8200), (12u << 22) | (8u << 12) | (4u << 2));
  EXPECT_EQ(WordAt(bytes, 8204), 0u);
  ScopedException exception;
  ImageListPtr read = Read(bytes, exception);
  ASSERT_NE(read, nullptr) << exception.reason();
  EXPECT_EQ(exception.reason(), "");
  EXPECT_EQ(read->depth, 16u);
  EXPECT_TRUE(SamePixels(image.get(), read.get()));
}

TEST(DPXWriter, EveryEightBitValueRoundTrips)
{
  ImageListPtr image = MakeImage(256, 1, Kind::Direct);
  PixelPacket *q = GetImagePixels(image.get(), 0, 0, 256, 1);
  for (unsigned x = 0; x < 256; x++)
    q[x] = PixelPacket{static_cast<Quantum>(255 - x), static_cast<Quantum>(x / 2),
                       static_cast<Quantum>(x), 0};
  EXPECT_TRUE(SyncImagePixels(image.get()));
  TempDir path_dir;
  const std::string path = path_dir.File("path.dpx");
  ASSERT_TRUE(EncodeToFile("DPX", image.get(), path));
  ScopedException exception;
  ImageListPtr read = Decode("DPX", InFile(path), exception.get());
  ASSERT_NE(read, nullptr) << exception.reason();
  EXPECT_TRUE(SamePixels(image.get(), read.get()));
}

TEST(DPXWriter, MatteIsWrittenAsRGBA)
{
  // Five pixels: twenty samples in seven words, the last one partly filled.
  ImageListPtr image = MakeImage(5, 2, Kind::DirectMatte);
  TempDir path_dir;
  const std::string path = path_dir.File("path.dpx");
  ASSERT_TRUE(EncodeToFile("DPX", image.get(), path));
  const std::string bytes = ReadBytes(path).text();
  ASSERT_EQ(bytes.size(), 8192u + 2 * 7 * 4);
  EXPECT_EQ(WordAt(bytes, 16), bytes.size());
  EXPECT_EQ(bytes[800], 51);
  const PixelPacket first = At(image.get(), 0, 0);
  const auto ten = [](unsigned v) { return (v * 1023 + 127) / 255; };
  EXPECT_EQ(WordAt(bytes, 8192),
            ten(first.red) << 22 | ten(first.green) << 12 | ten(first.blue) << 2);
  const PixelPacket last = At(image.get(), 4, 0);
  // The last word: the last pixel's blue and alpha, then padding.
  EXPECT_EQ(WordAt(bytes, 8192 + 6 * 4), ten(last.blue) << 22 | ten(255 - last.opacity) << 12);
  ScopedException exception;
  ImageListPtr read = Read(bytes, exception);
  ASSERT_NE(read, nullptr) << exception.reason();
  EXPECT_TRUE(read->matte);
  EXPECT_TRUE(SamePixels(image.get(), read.get()));

  // ffmpeg reads the same samples (as 16 bits, the ten bits at the top).
  if (!RunTool("command -v ffmpeg >/dev/null"))
  {
    GTEST_SKIP() << "ffmpeg is not installed";
  }
  TempDir raw_dir;
  const std::string raw = raw_dir.File("raw.rgba64");
  ASSERT_TRUE(RunTool("ffmpeg -v error -y -i " + path + " -f rawvideo -pix_fmt rgba64be " + raw));
  const std::string samples = ReadBytes(raw).text();
  ASSERT_EQ(samples.size(), 5u * 2 * 4 * 2);
  std::size_t i = 0;
  for (long y = 0; y < 2; y++)
    for (long x = 0; x < 5; x++)
    {
      const PixelPacket p = At(image.get(), x, y);
      for (const unsigned v :
           {unsigned{p.red}, unsigned{p.green}, unsigned{p.blue}, 255u - p.opacity})
      {
        const unsigned theirs = (static_cast<unsigned char>(samples[i]) << 8 |
                                 static_cast<unsigned char>(samples[i + 1])) >>
                                6;
        EXPECT_EQ(theirs, ten(v)) << x << "," << y;
        i += 2;
      }
    }
}

TEST(DPXReader, WordsBuiltByHand)
{
  // RGB: 0xFFC00000 is pure red; bit size 8 sets depth 8.
  ScopedException exception;
  ImageListPtr image = Read(Header(1, 1, 50, 8) + BE32(0xFFC00000), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->depth, 8u);
  EXPECT_EQ(At(image.get(), 0, 0).red, 255);
  EXPECT_EQ(At(image.get(), 0, 0).green, 0);
  EXPECT_EQ(At(image.get(), 0, 0).blue, 0);
  image.reset();
  // Luminance: three pixels per word, bits 0-9 first; 4x3 reads four words.
  const std::uint32_t word = 1023u | (0u << 10) | (512u << 20);
  image = Read(Header(4, 3, 6, 10, 1000) + BE32(word) + BE32(0) + BE32(0) + BE32(word), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(At(image.get(), 0, 0).red, 255);
  EXPECT_EQ(At(image.get(), 1, 0).red, 0);
  EXPECT_EQ(At(image.get(), 2, 0).red, 128);
  // The last word fills pixels 9 to 11: (1,2), (2,2) and (3,2).
  EXPECT_EQ(At(image.get(), 1, 2).green, 255);
  EXPECT_EQ(At(image.get(), 2, 2).blue, 0);
  EXPECT_EQ(At(image.get(), 3, 2).red, 128);
  // 5x1 reads one word; the last two pixels stay as allocated.
  image = Read(Header(5, 1, 6, 10) + BE32(word), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(At(image.get(), 0, 0).red, 255);
  EXPECT_EQ(At(image.get(), 4, 0).red, 0);
  image.reset();
  EXPECT_EQ(exception.reason(), "");
}

TEST(DPXReader, HostileHeadersFailCleanly)
{
  const HostileInput cases[] = {
      {"magic", std::string(900, 'x'), "NotADPXImageFile"},
      {"short", "SD", "NotADPXImageFile"},
      {"data before the fields", Header(1, 1, 50, 10, 700) + BE32(0), "ImproperImageHeader"},
      {"header cut", Header(1, 1, 50, 10).substr(0, 790), "ImproperImageHeader"},
      {"descriptor", Header(1, 1, 100, 10) + BE32(0), "ColorTypeNotSupported"},
      {"zero width", Header(0, 1, 50, 10) + BE32(0), "NegativeOrZeroImageSize"},
      {"huge, tiny data", Header(60000, 60000, 50, 10) + BE32(0), "InsufficientImageDataInFile"},
      {"offset past the data", Header(1, 1, 50, 10, 0xFFFFFFF0), "ImproperImageHeader"},
  };
  ExpectHostileInputsFail(ReadDPXImage, "DPX", cases);
  EXPECT_TRUE(IsDPX(reinterpret_cast<const unsigned char *>("XPDS"), 4));
  EXPECT_FALSE(IsDPX(reinterpret_cast<const unsigned char *>("SDP"), 3));
}

// The header refused in a plain file is refused in a gzip or bzip2 file too:
// the decoder measures the decompressed data as it measures a plain file's,
// and the failure names the caller's file.
TEST(DPXReader, CompressedHeaderMeetsTheSameGate)
{
  TempDir dir;
  const std::string plain = dir.File("huge.dpx");
  WriteBytes(plain, Header(60000, 60000, 50, 10) + BE32(0));
  for (const std::string &name : CompressedCopies(plain, {"gzip", "bzip2"}))
  {
    SCOPED_TRACE(name);
    ScopedException exception;
    ImageListPtr image = ReadNamed(name, exception.get());
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(exception.reason(), "InsufficientImageDataInFile");
    // The caller's file is named, not the decompressed copy.
    ASSERT_NE(exception.record.description, nullptr);
    EXPECT_EQ(std::string(exception.record.description), name);
  }
}

// The luminance words (1.6 MB) are held whole beside the pixel cache and
// count as working memory.
TEST(DPXReader, LuminanceWordsCountAsWorkingMemory)
{
  ScopedResourceLimit memory(MemoryResource, 1);
  ScopedResourceLimit disk(DiskResource, 64);
  ScopedWorkingMemoryLeft left(1 << 20);
  ScopedException exception;
  ImageListPtr image = Read(Header(1200, 1000, 6, 10) + std::string(1600000, '\0'), exception);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(exception.reason(), "MemoryAllocationFailed");
}
} // namespace
