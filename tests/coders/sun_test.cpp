// SUN rasterfile coder: row padding, 1-bit polarity, byte encoding, colour
// maps on true-colour data, round trips, hostile files and interchange with
// Pillow and netpbm.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/coder_fixtures.h"
#include "tests/common/raster_oracle.h"
#include "coders/sun_codec.h"
#include "quarle/quarle.h"
#include "tests/common/byte_words.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace sun_test
{

using namespace coder_fixtures;
using namespace raster_oracle;
using raster_oracle::RunShell;

namespace
{
using byte_words::BE32;

// Builds the eight big-endian words of a 32-byte header. Depth stands at offset 12, type at 20 and
// map type at 24, where the writer test checks them. The length is written as given and not
// derived from the sizes, so a case can state one that disagrees with its data.
std::string Header(std::uint32_t width, std::uint32_t height, std::uint32_t depth,
                   std::uint32_t length, std::uint32_t type, std::uint32_t map_type = 0,
                   std::uint32_t map_length = 0)
{
  return BE32(0x59A66A95) + BE32(width) + BE32(height) + BE32(depth) + BE32(length) + BE32(type) +
         BE32(map_type) + BE32(map_length);
}

ImageListPtr Read(const std::string &bytes, ScopedException &exception,
                  void (*adjust)(ImageInfo *) = nullptr)
{
  return Decode("SUN", bytes, exception.get(), adjust);
}

// Uses an exception of its own, so a lookup does not disturb the record that the tests check after
// reading.
PixelPacket At(const Image *image, long x, long y)
{
  ScopedException exception;
  return AcquireOnePixel(image, x, y, exception.get());
}

TEST(SUNReader, PaddingEncodingAndColourMaps)
{
  ScopedException exception;
  // 3x2 8-bit: rows of 4 bytes; gray ramp indexes.
  ImageListPtr image(
      Read(Header(3, 2, 8, 8, 1) + std::string("\x01\x02\x03\xEE\x04\x05\x06\xEE", 8), exception));
  ASSERT_NE(image, nullptr) << exception.reason();
  // Rows are padded to an even number of bytes. Were the pad after 01 02 03 not skipped, this
  // pixel would be EE and not 4.
  EXPECT_EQ(At(image.get(), 0, 1).red, 4);
  // 1-bit: a set bit is index 1, white.
  image = Read(Header(2, 1, 1, 2, 1) + std::string("\x40\x00", 2), exception);
  ASSERT_NE(image, nullptr);
  // 0x40 is 01000000 in binary and the highest bit is the leftmost pixel: the first pixel is 0 and
  // the second 1.
  EXPECT_EQ(At(image.get(), 0, 0).red, 0);
  EXPECT_EQ(At(image.get(), 1, 0).red, 255);
  // Byte encoding: 80 03 41 is four 0x41, 80 00 one 0x80.
  image = Read(Header(6, 1, 8, 5, 2) + std::string("\x80\x03\x41\x80\x00", 5), exception);
  ASSERT_NE(image, nullptr);
  // The count byte is one less than the number of copies, so 03 fills pixels 0 to 3. Pixel 3 is
  // the last copy and pixel 4 the escaped single 0x80.
  EXPECT_EQ(At(image.get(), 3, 0).red, 0x41);
  EXPECT_EQ(At(image.get(), 4, 0).red, 0x80);
  image.reset();
  // 24-bit standard type (blue, green, red) through a 768-byte colour map
  // whose tables are red = i ^ 1, green = 255 - i, blue = i / 2.
  std::string map;
  // The map is three tables of 256 bytes one after the other, not triples. Each has its own
  // formula, so a mix-up of tables or channels changes the result.
  for (int c = 0; c < 3; c++)
    for (int i = 0; i < 256; i++)
      map += static_cast<char>(c == 0 ? i ^ 1 : c == 1 ? 255 - i : i / 2);
  image =
      Read(Header(1, 1, 24, 4, 1, 1, 768) + map + std::string("\x10\x20\x30\x00", 4), exception);
  ASSERT_NE(image, nullptr);
  // Mapped 24-bit data stays true colour: the map changes each channel on its own and does not
  // make the picture a palette image.
  EXPECT_EQ(image->storage_class, DirectClass);
  // The stored bytes are blue 10, green 20, red 30 and a pad. Red is 0x30 ^ 1 = 0x31, green 255 -
  // 32 = 223 and blue 16 / 2 = 8.
  EXPECT_EQ(At(image.get(), 0, 0).red, 0x31);
  EXPECT_EQ(At(image.get(), 0, 0).green, 255 - 0x20);
  EXPECT_EQ(At(image.get(), 0, 0).blue, 0x08);
  image.reset();
  // Covers all the full reads above, since they share this exception.
  EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
  // Ping stops after the header.
  image = Read(Header(5, 7, 8, 40, 1), exception, [](ImageInfo *info) { info->ping = 1; });
  // The header announces 40 bytes of pixels but none follow, so getting an image shows that ping
  // does not need them.
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->columns, 5u);
  EXPECT_EQ(image->rows, 7u);
}

TEST(SUNReader, HostileFilesFailCleanly)
{
  // The cut header keeps its magic number and 20 of 32 bytes, so its reason differs from that of a
  // wrong magic. The huge case asks for about 1.4e19 bytes of pixels, more than a signed 64-bit
  // count can hold. The last case holds 3 of the 768 map bytes it announces.
  const HostileInput cases[] = {
      {"magic", std::string(40, 'x'), "NotASUNRasterImageFile"},
      {"header cut", Header(1, 1, 8, 2, 1).substr(0, 20), "UnableToReadImageData"},
      {"depth 4", Header(2, 2, 4, 4, 1) + "abcd", "ImageDepthNotSupported"},
      {"colour map type 3", Header(2, 2, 8, 4, 1, 3, 0) + "abcd", "ColormapTypeNotSupported"},
      {"zero height", Header(2, 0, 8, 4, 1) + "abcd", "NegativeOrZeroImageSize"},
      {"huge, tiny data", Header(0x7fffffff, 0x7fffffff, 24, 3, 2) + "\x80\xff\x01",
       "InsufficientImageDataInFile"},
      {"no pixel data", Header(2, 2, 8, 4, 1), "InsufficientImageDataInFile"},
      {"colour map cut", Header(1, 1, 8, 2, 1, 1, 768) + "abc", "UnexpectedEndOfFile"},
  };
  ExpectHostileInputsFail(ReadSUNImage, "SUN", cases);
  // Encoded runs past the rows are cut off; a colour map over 256 entries is capped.
  ScopedException exception;
  // 80 ff 07 is a run of 256 sevens for a row of two pixels.
  ImageListPtr image = Read(Header(2, 1, 8, 3, 2) + "\x80\xff\x07", exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(At(image.get(), 1, 0).red, 7);
  // 900 map bytes make 300 entries in each of the three tables, 44 more than an 8-bit index can
  // reach.
  image = Read(Header(2, 1, 8, 2, 1, 1, 900) + std::string(900, '\x05') + "\x01\x02", exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->colors, 256u);
}

TEST(SUNWriter, RoundTripsAndLayouts)
{
  // The lambdas capture nothing, so they convert to the plain pointer make. Depth, type and
  // map_type are the values expected in the header. The odd widths matter for padding: 7 pixels of
  // 24 bits are 21 bytes, and 9 palette indexes are 9 bytes, so each row needs one pad byte.
  struct Case
  {
    const char *name;
    ImageListPtr (*make)();
    std::uint32_t depth, type, map_type;
  } cases[] = {
      {"rgb odd width", [] { return MakeList(7, 5, 2, Kind::Direct); }, 24, 3, 0},
      {"rgba odd width", [] { return MakeList(7, 5, 1, Kind::DirectMatte); }, 32, 3, 0},
      {"palette", [] { return MakeList(9, 4, 2, Kind::Pseudo); }, 8, 1, 1},
      {"bilevel",
       []
       {
         // Here index 0 is white and index 1 black, the reverse of the file, where a set bit is
         // white. Writing the indexes as bits unchanged would give a negative. At 13 pixels a row
         // also ends in the middle of a byte.
         ImageListPtr image = MakeImage(13, 3, Kind::Pseudo);
         image->colors = 2;
         image->colormap[0] = PixelPacket{255, 255, 255, 0};
         image->colormap[1] = PixelPacket{0, 0, 0, 0};
         for (unsigned long y = 0; y < 3; y++)
         {
           PixelPacket *q = GetImagePixels(image.get(), 0, static_cast<long>(y), 13, 1);
           IndexPacket *indexes = GetIndexes(image.get());
           for (int x = 0; x < 13; x++)
           {
             // Gives pairs of equal pixels that swap on each row: row 0 starts 0 0 1 1, row 1
             // starts 1 1 0 0.
             indexes[x] = static_cast<IndexPacket>((x / 2 + y) & 1);
             // The pixel's colour is set along with its index so that the two agree.
             q[x] = image->colormap[indexes[x]];
           }
           EXPECT_TRUE(SyncImagePixels(image.get()));
         }
         return image;
       },
       1, 1, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ImageListPtr images(c.make());
    TempDir path_dir;
    const std::string path = path_dir.File("path.ras");
    // The writer is reached by the name "RAS", the reader by "SUN".
    ASSERT_TRUE(EncodeToFile("RAS", images.get(), path));
    const std::string bytes = ReadBytes(path).text();
    EXPECT_EQ(bytes.substr(12, 4), BE32(c.depth));
    EXPECT_EQ(bytes.substr(20, 4), BE32(c.type));
    EXPECT_EQ(bytes.substr(24, 4), BE32(c.map_type));
    ScopedException exception;
    ImageListPtr read = Read(bytes, exception);
    ASSERT_NE(read, nullptr) << exception.reason();
    EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
    // Two-picture lists also test where one raster ends and the next begins: a wrong length or pad
    // would misplace the second header. The loop below relies on this equality, because it checks
    // only b for the end of its list.
    ASSERT_EQ(GetImageListLength(read.get()), GetImageListLength(images.get()));
    const Image *a = images.get();
    for (const Image *b = read.get(); b != nullptr; a = a->next, b = b->next)
    {
      if (c.depth == 1)
        EXPECT_EQ(OurRGBA(a), OurRGBA(b)); // the colormap order may differ
      else
        EXPECT_TRUE(SamePixels(a, b));
    }
    // Pillow reads a set bit as black, where this format's set bit is white.
    if (HavePillow() && c.depth != 32 && c.depth != 1)
    {
      // The picture read back has already been matched to the source above, so it can stand for it
      // here.
      EXPECT_EQ(PillowRGBA(path), OurRGBA(read.get()));
    }
  }
}

TEST(SUNInterchange, FilesOfPillowAndNetpbmReadPixelEqual)
{
  if (!HavePillow())
    GTEST_SKIP() << "Pillow is not installed";
  // The modes cover one bit, gray, palette and true colour. The width of 31 is odd, so the 8-bit
  // and 24-bit rows need padding.
  for (const char *mode : {"1", "L", "P", "RGB"})
  {
    SCOPED_TRACE(mode);
    TempDir path_dir;
    const std::string path = path_dir.File("path.ras");
    if (!RunPython("(" + PillowPicture(mode, 31, 9) + ").save('" + path + "', 'SUN')"))
      continue; // this Pillow writes no SUN files
    ScopedException exception;
    ImageListPtr image = Decode("SUN", InFile(path), exception.get());
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(OurRGBA(image.get()), PillowRGBA(path));
  }
  // The Pillow part is complete here, so missing netpbm tools end the test without marking it as
  // skipped.
  if (!HaveProgram("pnmtorast") || !HaveProgram("rasttopnm") || !HaveProgram("ppmpat"))
    return;
  // netpbm's own reader is the oracle: Pillow misplaces the row padding of
  // byte-encoded data.
  for (const char *options : {"-standard", "-rle"})
    for (const char *source : {"ppmpat -g2 -color red,blue 29 6", "ppmpat -madras 33 9",
                               "ppmpat -madras 33 9 | ppmtopgm"})
    {
      SCOPED_TRACE(std::string(options) + " " + source);
      TempDir path_dir;
      const std::string path = path_dir.File("path.ras");
      TempDir expected_dir;
      const std::string expected = expected_dir.File("expected.ppm");
      // The && makes rasttopnm start only after the raster file has been written in full.
      ASSERT_TRUE(RunShell(std::string(source) + " | pnmtorast " + options + " > " + path +
                           " && rasttopnm " + path + " | pnmtopnm > " + expected));
      ScopedException exception;
      ImageListPtr image = Decode("SUN", InFile(path), exception.get());
      ASSERT_NE(image, nullptr) << exception.reason();
      // Pillow only parses the PNM picture that rasttopnm produced; the raster file itself is
      // decoded by netpbm and by the reader under test.
      EXPECT_EQ(OurRGBA(image.get()), PillowRGBA(expected));
    }
}
} // namespace
} // namespace sun_test
