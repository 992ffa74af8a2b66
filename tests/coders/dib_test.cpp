// DIB coder: 16-bit layouts, 32-bit alpha and padding, hostile headers, the writer's
// choices with round trips, a smaller size asked for, and interchange with
// Pillow.
#include <gtest/gtest.h>

#include <string>

#include "tests/coders/bitmap_bytes.h"
#include "coders/bmp_codec.h"
#include "tests/common/coder_fixtures.h"
#include "tests/common/raster_oracle.h"
#include "quarle/quarle.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace dib_test
{

using namespace bitmap_bytes;
using namespace coder_fixtures;
using namespace raster_oracle;
using namespace std::string_literals;

namespace
{
ImageListPtr Read(const std::string &bytes, ScopedException &exception,
                  void (*adjust)(ImageInfo *) = nullptr)
{
  return Decode("DIB", bytes, exception.get(), adjust);
}

// Pillow's RGBA bytes of a DIB file (which it finds only when told).
std::string PillowDIB(const std::string &file)
{
  TempDir out_dir;
  const std::string out = out_dir.File("out.rgba");
  if (!RunPython("im = Image.open('" + file + "', formats=['DIB'])\nopen('" + out +
                 "', 'wb').write(im.convert('RGBA').tobytes())\n"))
    return "";
  return ReadBytes(out).text();
}

TEST(DIBReader, PixelLayouts)
{
  struct Case
  {
    const char *name;
    std::string bytes;
    long x, y;
    const char *pixel;
    bool matte;
  } cases[] = {
      // Five-bit channels shift to the top of the byte.
      {"16 bit 5-5-5", InfoHeader(1, 1, 16) + "\xff\x7f\0\0"s, 0, 0, "248,248,248,0", false},
      {"16 bit 5-6-5",
       InfoHeader(1, 1, 16, 3) + LE32(0xF800) + LE32(0x07E0) + LE32(0x1F) + "\xff\x7f\0\0"s, 0, 0,
       "120,252,248,0", false},
      {"32 bit alpha", InfoHeader(2, 1, 32) + "\x01\x02\x03\x40\x04\x05\x06\x00"s, 0, 0,
       "3,2,1,191", true},
      // No pixel with alpha: the fourth byte is unused.
      {"32 bit without alpha", InfoHeader(2, 1, 32) + "\x01\x02\x03\x00\x04\x05\x06\x00"s, 1, 0,
       "6,5,4,0", false},
      {"24 bit top-down", InfoHeader(1, -2, 24) + "\x01\x02\x03\0\x04\x05\x06\0"s, 0, 0, "3,2,1,0",
       false},
      {"8 bit run-length",
       InfoHeader(3, 1, 8, 1, 2) + Entry(0, 0, 0) + Entry(7, 8, 9) + "\x03\x01\x00\x01"s, 2, 0,
       "7,8,9,0", false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException exception;
    ImageListPtr image = Read(c.bytes, exception);
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
    EXPECT_EQ(PixelText(image.get(), c.x, c.y), c.pixel);
    EXPECT_EQ(image->matte != 0, c.matte);
  }
}

TEST(DIBReader, HostileHeadersFailCleanly)
{
  const std::string row = "\x01\x02\x03\0"s;
  const HostileInput cases[] = {
      {"12-byte header", LE32(12) + LE16(1) + LE16(1) + LE16(1) + LE16(24) + row,
       "NotADIBImageFile"},
      {"empty", "", "NotADIBImageFile"},
      {"header cut", InfoHeader(1, 1, 24).substr(0, 30), "UnexpectedEndOfFile"},
      {"zero width", InfoHeader(0, 1, 24) + row, "NegativeOrZeroImageSize"},
      {"7 bits", InfoHeader(1, 1, 7) + row, "UnrecognizedBitsPerPixel"},
      {"RLE8 at 24 bits", InfoHeader(1, 1, 24, 1) + row, "UnrecognizedBitsPerPixel"},
      {"top-down RLE4", InfoHeader(1, -1, 4, 2) + row, "CompressionNotValid"},
      {"compression 9", InfoHeader(1, 1, 24, 9) + row, "UnrecognizedImageCompression"},
      {"colour table cut", InfoHeader(1, 1, 8) + Entry(1, 2, 3), "UnexpectedEndOfFile"},
      {"huge, tiny data", InfoHeader(30000, 30000, 32) + row, "InsufficientImageDataInFile"},
  };
  ExpectHostileInputsFail(ReadDIBImage, "DIB", cases);
}

void SmallerSize(ImageInfo *info)
{
  CloneString(&info->size, "2x1");
}

TEST(DIBReader, SmallerSizeKeepsTheTopLeft)
{
  // 3x2, bottom row blue 1 2 3, top row blue 4 5 6.
  const std::string bytes =
      InfoHeader(3, 2, 24) + "\x01\0\0\x02\0\0\x03\0\0\0\0\0\x04\0\0\x05\0\0\x06\0\0\0\0\0"s;
  ScopedException exception;
  ImageListPtr image = Read(bytes, exception, SmallerSize);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 2u);
  EXPECT_EQ(image->rows, 1u);
  EXPECT_EQ(PixelText(image.get(), 0, 0), "0,0,4,0");
  EXPECT_EQ(PixelText(image.get(), 1, 0), "0,0,5,0");
}

void NoCompression(ImageInfo *info)
{
  info->compression = ::NoCompression;
}

TEST(DIBWriter, ChoicesAndRoundTrips)
{
  // A black-and-white palette image.
  ImageListPtr mono = MakeImage(19, 3, Kind::Pseudo);
  mono->colormap[0] = PixelPacket{0, 0, 0, 0};
  mono->colormap[1] = PixelPacket{255, 255, 255, 0};
  mono->colors = 2;
  for (unsigned long y = 0; y < mono->rows; y++)
  {
    PixelPacket *q = GetImagePixels(mono.get(), 0, static_cast<long>(y), mono->columns, 1);
    IndexPacket *indexes = GetIndexes(mono.get());
    for (unsigned long x = 0; x < mono->columns; x++)
      q[x] = mono->colormap[indexes[x] = static_cast<IndexPacket>((x + y) % 3 == 0)];
    ASSERT_TRUE(SyncImagePixels(mono.get()));
  }
  struct Case
  {
    const char *name;
    Kind kind;
    void (*adjust)(ImageInfo *);
    unsigned bits, compression, colors;
  } cases[] = {
      {"palette", Kind::Pseudo, nullptr, 8, 1, 256},
      {"palette uncompressed", Kind::Pseudo, NoCompression, 8, 0, 256},
      {"black and white", Kind::Pseudo, nullptr, 1, 0, 2},
      {"full colour", Kind::Direct, nullptr, 24, 0, 0},
      {"matte", Kind::DirectMatte, nullptr, 32, 0, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException cloned;
    ImageListPtr image(c.bits == 1 ? CloneImage(mono.get(), 0, 0, true, cloned.get())
                                   : MakeImage(19, 3, c.kind).release());
    TempDir path_dir;
    const std::string path = path_dir.File("path.dib");
    ASSERT_TRUE(EncodeToFile("DIB", image.get(), path, c.adjust));
    const std::string bytes = ReadBytes(path).text();
    EXPECT_EQ(bytes.substr(0, 4), LE32(40));
    EXPECT_EQ(static_cast<unsigned char>(bytes[14]), c.bits);
    EXPECT_EQ(bytes.substr(16, 4), LE32(c.compression));
    EXPECT_EQ(bytes.substr(32, 4), LE32(c.colors));
    ScopedException exception;
    ImageListPtr read = Read(bytes, exception);
    ASSERT_NE(read, nullptr) << exception.reason();
    EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
    if (c.bits == 8)
    {
      // The indexes come back as they were.
      EXPECT_TRUE(SamePixels(image.get(), read.get()));
    }
    else
    {
      EXPECT_EQ(OurRGBA(read.get()), OurRGBA(image.get()));
    }
    // Pillow ignores the fourth byte of 32-bit rows.
    if (HavePillow() && c.bits != 32)
    {
      EXPECT_EQ(PillowDIB(path), OurRGBA(read.get()));
    }
  }
}

// The fourth byte of 32-bit pixels is alpha only where a mask says so: three
// bit-field masks (a clipboard bitmap) leave it padding, and the bytes read as
// they do behind a BMP file header and in Pillow. BI_RGB keeps the alpha the
// writer stores there.
TEST(DIBReader, FourthByteIsAlphaOnlyUnderAMask)
{
  // 2x2 pixels whose fourth bytes are padding of every kind.
  const std::string pixels = "\x10\x20\x30\x40\x11\x21\x31\x00\x12\x22\x32\xff\x13\x23\x33\x7f"s;
  const struct
  {
    const char *name;
    std::string info;
    bool matte;
    const char *pixel; // of (0, 1), the first stored
  } cases[] = {
      {"bit fields", InfoHeader(2, 2, 32, 3) + LE32(0xFF0000) + LE32(0xFF00) + LE32(0xFF), false,
       "48,32,16,0"},
      {"bit fields, alpha first",
       InfoHeader(2, 2, 32, 3) + LE32(0xFF000000) + LE32(0xFF0000) + LE32(0xFF00), false,
       "64,48,32,0"},
      {"rgb", InfoHeader(2, 2, 32), true, "48,32,16,191"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException exception;
    ImageListPtr image = Read(c.info + pixels, exception);
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(image->matte != 0, c.matte);
    EXPECT_EQ(PixelText(image.get(), 0, 1), c.pixel);
    if (c.matte)
      continue;
    ImageListPtr bmp = Decode("BMP", BMPFile(c.info, "", pixels), exception.get());
    ASSERT_NE(bmp, nullptr) << exception.reason();
    EXPECT_EQ(OurRGBA(image.get()), OurRGBA(bmp.get()));
    EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
    if (HavePillow())
    {
      TempDir dir;
      WriteBytes(dir.File("clip.dib"), Bytes(c.info + pixels));
      EXPECT_EQ(OurRGBA(image.get()), PillowDIB(dir.File("clip.dib")));
    }
  }
}

TEST(DIBInterchange, FilesOfPillowReadPixelEqual)
{
  if (!HavePillow())
    GTEST_SKIP() << "Pillow is not installed";
  for (const char *mode : {"1", "L", "P", "RGB"})
  {
    SCOPED_TRACE(mode);
    TempDir path_dir;
    const std::string path = path_dir.File("path.dib");
    ASSERT_TRUE(RunPython("(" + PillowPicture(mode, 29, 7) + ").save('" + path + "', 'DIB')"));
    ScopedException exception;
    ImageListPtr image = Decode("DIB", InFile(path), exception.get());
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(OurRGBA(image.get()), PillowDIB(path));
  }
}
} // namespace
} // namespace dib_test
