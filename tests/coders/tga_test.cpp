// TGA coder: row order and the four origins, run-length packets across rows,
// 5-5-5 colours, gray with alpha, round trips of the writer's types, hostile
// files and interchange with Pillow and netpbm.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/coder_fixtures.h"
#include "tests/common/raster_oracle.h"
#include "coders/tga_codec.h"
#include "quarle/quarle.h"
#include "tests/common/byte_words.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace tga_test
{

using namespace coder_fixtures;
using namespace raster_oracle;
using raster_oracle::RunShell;

namespace
{
using byte_words::LE16;

// Builds the 18-byte header: three single bytes, five bytes about the colour map, four for the
// origin, then width, height, bits and descriptor. The colour map flag follows from map_length, so
// passing a length is enough to announce a map. The caller appends what the header promises, in
// file order: id_length bytes of comment, the map, then the pixels.
std::string Header(int type, unsigned width, unsigned height, int bits, int descriptor,
                   unsigned map_length = 0, int map_size = 0, int id_length = 0)
{
  // A brace list of chars keeps zero bytes, where a string made from a plain literal would end at
  // the first one.
  std::string h = {static_cast<char>(id_length), static_cast<char>(map_length != 0 ? 1 : 0),
                   static_cast<char>(type)};
  h += LE16(0) + LE16(map_length) + static_cast<char>(map_size) + LE16(0) + LE16(0);
  h += LE16(width) + LE16(height) + static_cast<char>(bits) + static_cast<char>(descriptor);
  return h;
}

// Reads from memory. The caller owns the record, so a test can make several reads with one record
// and look at it at the end.
ImageListPtr Read(const std::string &bytes, ScopedException &exception)
{
  return Decode("TGA", bytes, exception.get());
}

PixelPacket At(const Image *image, long x, long y)
{
  // A record of its own, so that looking at a pixel cannot disturb the one a test checks.
  ScopedException exception;
  return AcquireOnePixel(image, x, y, exception.get());
}

TEST(TGAReader, RowOrderAndRunsAcrossRows)
{
  // 2x2, 24 bits: stored pixels blue 1, 2, 3, 4.
  const std::string pixels = std::string("\x01\0\0\x02\0\0\x03\0\0\x04\0\0", 12);
  ScopedException exception;
  // Bit 0x20 says that the top row is stored first. Without it the stored pixels 1, 2 form the
  // bottom row and 3, 4 the top one, so blue is 3 at (0, 0) and 2 at (1, 1).
  ImageListPtr top = Read(Header(2, 2, 2, 24, 0x20) + pixels, exception);
  ImageListPtr bottom = Read(Header(2, 2, 2, 24, 0) + pixels, exception);
  ASSERT_NE(top, nullptr);
  ASSERT_NE(bottom, nullptr);
  EXPECT_EQ(At(top.get(), 0, 0).blue, 1);
  EXPECT_EQ(At(bottom.get(), 0, 0).blue, 3);
  EXPECT_EQ(At(bottom.get(), 1, 1).blue, 2);
  // The same pixels as a run of 3 that crosses the row end and one raw pixel.
  const std::string packets = std::string("\x82\x07\x08\x09\x00\x01\x02\x03", 8);
  // The high bit of a packet byte marks a run and the low seven bits hold the count less one. So
  // 0x82 repeats its colour three times, over the first row and the start of the second, and 0x00
  // brings one raw pixel.
  ImageListPtr encoded = Read(Header(10, 2, 2, 24, 0x20) + packets, exception);
  ImageListPtr plain = Read(Header(2, 2, 2, 24, 0x20) +
                                std::string("\x07\x08\x09\x07\x08\x09\x07\x08\x09\x01\x02\x03", 12),
                            exception);
  ASSERT_NE(encoded, nullptr) << exception.reason();
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(SamePixels(plain.get(), encoded.get()));
  EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
}

// Descriptor bits 4 and 5 name the corner the first stored pixel belongs to:
// files of all four origins holding one 3x2 picture read as that picture,
// raw and run-length encoded, true-colour and colour-mapped, as Pillow reads
// them.
TEST(TGAReader, EveryOriginGivesThePicture)
{
  // Pixel (x, y) of the picture is colormap entry 3y + x: blue 10(3y + x) + 1,
  // green x, red y.
  auto entry = [](unsigned x, unsigned y)
  {
    // In file order, which is blue, green, red. Pixel (2, 1) gives 51, 2, 1, so no two pixels are
    // alike and a swapped row or column shows.
    return std::string{static_cast<char>(10 * (3 * y + x) + 1), static_cast<char>(x),
                       static_cast<char>(y)};
  };
  // Entries go in by rising index, with x = i % 3 and y = i / 3, which makes pixel (x, y) entry 3y
  // + x.
  std::string map;
  for (unsigned i = 0; i < 6; i++)
    map += entry(i % 3, i / 3);
  for (const int descriptor : {0x00, 0x10, 0x20, 0x30})
  {
    // The pixels in the order the origin stores them.
    std::string colours, indexes;
    for (unsigned row = 0; row < 2; row++)
      for (unsigned column = 0; column < 3; column++)
      {
        // Turns the storage position into a picture position. With descriptor 0x10 the first
        // stored pixel is the bottom right one, x = 2 and y = 1, which is entry 5; with 0x20 it is
        // the top left one, entry 0.
        const unsigned y = (descriptor & 0x20) != 0 ? row : 1 - row;
        const unsigned x = (descriptor & 0x10) != 0 ? 2 - column : column;
        colours += entry(x, y);
        indexes += static_cast<char>(3 * y + x);
      }
    // Raw packets of 4 and 2 pixels: the first crosses the row end.
    const std::string packets = '\x03' + colours.substr(0, 12) + '\x01' + colours.substr(12);
    const struct
    {
      const char *name;
      // The complete file. The run-length one uses raw packets only, with 0x03 for four pixels or
      // 12 bytes and 0x01 for the other two; the mapped one puts six entries of 24 bits before its
      // indexes.
      std::string file;
    } cases[] = {
        {"raw", Header(2, 3, 2, 24, descriptor) + colours},
        {"run-length", Header(10, 3, 2, 24, descriptor) + packets},
        {"mapped", Header(1, 3, 2, 8, descriptor, 6, 24) + map + indexes},
    };
    for (const auto &c : cases)
    {
      SCOPED_TRACE(std::string(c.name) + " descriptor " + std::to_string(descriptor));
      ScopedException exception;
      ImageListPtr image = Read(c.file, exception);
      ASSERT_NE(image, nullptr) << exception.reason();
      EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
      for (unsigned y = 0; y < 2; y++)
      {
        // The row is acquired before its indexes are asked for, so that index[x] and p[x] speak of
        // the same pixel.
        const PixelPacket *p = AcquireImagePixels(image.get(), 0, y, 3, 1, exception.get());
        ASSERT_NE(p, nullptr);
        const IndexPacket *index = GetIndexes(image.get());
        for (unsigned x = 0; x < 3; x++)
        {
          EXPECT_EQ(p[x].blue, 10 * (3 * y + x) + 1) << x << "," << y;
          EXPECT_EQ(p[x].green, x);
          EXPECT_EQ(p[x].red, y);
          // Only a colour-mapped image has indexes to compare; the colours above are checked
          // either way.
          if (image->storage_class == PseudoClass)
          {
            EXPECT_EQ(index[x], 3 * y + x) << x << "," << y;
          }
        }
      }
      // Where Pillow is installed, a second reader confirms the picture, so the test does not rest
      // on its own idea of the origins alone.
      if (HavePillow())
      {
        TempDir dir;
        WriteBytes(dir.File("origin.tga"), Bytes(c.file));
        EXPECT_EQ(OurRGBA(image.get()), PillowRGBA(dir.File("origin.tga")));
      }
    }
  }
}

TEST(TGAReader, FiveBitColoursAlphaAndIndexes)
{
  // A 16-bit colour map of 0x7FFF and 0x0C63; 8-bit indexes 1, 0, 5.
  ScopedException exception;
  // Five bits each for red, green and blue: 0x0C63 holds 3 in all of them, and 3 * 255 / 31 rounds
  // to 25, while 0x7FFF holds 31 and gives 255. The explicit length keeps the zero index in the
  // string.
  ImageListPtr image = Read(Header(1, 3, 1, 8, 0x20, 2, 16) + LE16(0x7FFF) + LE16(0x0C63) +
                                std::string("\x01\x00\x05", 3),
                            exception);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->storage_class, PseudoClass);
  EXPECT_EQ(At(image.get(), 0, 0).red, 25);
  EXPECT_EQ(At(image.get(), 0, 0).green, 25);
  EXPECT_EQ(At(image.get(), 1, 0).blue, 255);
  // Index 5 lies beyond the two entries. The pixel takes entry 0, the white one, and the image is
  // still returned, with the reason left in the record.
  EXPECT_EQ(At(image.get(), 2, 0).red, 255);
  EXPECT_EQ(exception.reason(), "InvalidColormapIndex");
  image.reset();
  // A 16-bit pixel 0x0C63, a 32-bit pixel with alpha 255.
  ScopedException ok;
  // Read with a fresh record, since the first one already holds the complaint about the index.
  image = Read(Header(2, 1, 1, 16, 0) + LE16(0x0C63), ok);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(At(image.get(), 0, 0).blue, 25);
  // Descriptor 8 declares eight alpha bits, and the bytes are blue, green, red, alpha. Opacity
  // runs the other way from alpha, so 255 becomes 0.
  image = Read(Header(2, 1, 1, 32, 8) + "\x01\x02\x03\xFF", ok);
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(image->matte);
  EXPECT_EQ(At(image.get(), 0, 0).opacity, 0);
  EXPECT_EQ(At(image.get(), 0, 0).red, 3);
  image.reset();
  EXPECT_EQ(ok.record.severity, UndefinedException) << ok.reason();
}

TEST(TGAReader, HostileFilesFailCleanly)
{
  // Each entry gives a name, the file and the expected reason. In "packets end early" 0x81 stands
  // for two pixels and the six zero bytes make three raw packets of one, so only 5 of 16 pixels
  // arrive. "comment cut" promises 200 bytes and has 5.
  const HostileInput cases[] = {
      {"image type 0", Header(0, 1, 1, 24, 0) + "abc", "NotATGAImageFile"},
      {"image type 12", Header(12, 1, 1, 24, 0) + "abc", "NotATGAImageFile"},
      {"zero width", Header(2, 0, 1, 24, 0) + "abc", "NegativeOrZeroImageSize"},
      {"header cut", Header(2, 1, 1, 24, 0).substr(0, 10), "UnableToReadImageData"},
      {"huge, tiny data", Header(10, 65535, 65535, 24, 0) + "\xFF\x01\x02\x03",
       "InsufficientImageDataInFile"},
      {"packets end early", Header(10, 4, 4, 8, 0) + "\x81\x01" + std::string(6, '\0'),
       "UnableToReadImageData"},
      {"comment cut", Header(2, 1, 1, 24, 0, 0, 0, 200) + std::string(5, 'x'),
       "UnableToReadImageData"},
  };
  ExpectHostileInputsFail(ReadTGAImage, "TGA", cases);
  // A colour map longer than 256 entries: the extra entries are read past.
  ScopedException exception;
  // All three bytes of entry i are i modulo 256, so the entries from 256 on start again at 0.
  std::string map;
  for (int i = 0; i < 300; i++)
    map += std::string(3, static_cast<char>(i));
  ImageListPtr image = Read(Header(1, 1, 1, 8, 0, 300, 24) + map + "\x07", exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->colors, 256u);
  // Shows that the 44 extra entries were skipped: had reading stopped after 256, the pixel's index
  // would have come from entry 256, and its red would be 0 instead of 7.
  EXPECT_EQ(At(image.get(), 0, 0).red, 7);
}

TEST(TGAWriter, RoundTripsAndLayouts)
{
  struct Case
  {
    const char *name;
    Kind kind;
    // Expected in the written header at bytes 2, 16 and 17.
    int type, bits, descriptor;
  } cases[] = {
      {"palette", Kind::Pseudo, 1, 8, 0},
      {"rgb", Kind::Direct, 2, 24, 0},
      {"rgba", Kind::DirectMatte, 2, 32, 8},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ImageListPtr images = MakeList(23, 9, 2, c.kind);
    // Longer than the header can announce: the comment's length is a single byte, so the writer
    // keeps the first 255 characters, and the read below expects just those.
    SetImageAttribute(images.get(), "comment", std::string(300, 'c').c_str());
    TempDir path_dir;
    const std::string path = path_dir.File("path.tga");
    ASSERT_TRUE(EncodeToFile("TGA", images.get(), path));
    const std::string bytes = ReadBytes(path).text();
    // The cast matters where char is signed, since the byte would otherwise compare as -1.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 255);
    EXPECT_EQ(bytes[2], c.type);
    EXPECT_EQ(bytes[16], c.bits);
    EXPECT_EQ(bytes[17], c.descriptor);
    // Only a colour-mapped file has these: byte 5 is the low byte of the number of entries, byte 7
    // the bits of each entry.
    if (c.type == 1)
    {
      EXPECT_EQ(bytes[5], 16);
      EXPECT_EQ(bytes[7], 24);
    }
    ScopedException exception;
    ImageListPtr read = Read(bytes, exception);
    ASSERT_NE(read, nullptr) << exception.reason();
    EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
    // Fatal, because the comparison of the second images follows next in both lists.
    ASSERT_EQ(GetImageListLength(read.get()), 2u);
    EXPECT_EQ(std::string(GetImageAttribute(read.get(), "comment")->value), std::string(255, 'c'));
    EXPECT_TRUE(SamePixels(images.get(), read.get()));
    EXPECT_TRUE(SamePixels(images->next, read->next));
    // Pillow reads the single-image file alike.
    if (HavePillow())
    {
      // The list was written as one file with two images; the clone stands alone, so this file
      // holds just the first.
      ImagePtr single(CloneImage(images.get(), 0, 0, true, exception.get()));
      TempDir one_dir;
      const std::string one = one_dir.File("one.tga");
      ASSERT_TRUE(EncodeToFile("TGA", single.get(), one));
      EXPECT_EQ(PillowRGBA(one), OurRGBA(single.get()));
    }
  }
}

TEST(TGAInterchange, FilesOfPillowAndNetpbmReadPixelEqual)
{
  // This leaves the whole test, the netpbm half included, because its files are compared through
  // Pillow as well.
  if (!HavePillow())
    GTEST_SKIP() << "Pillow is not installed";
  struct Case
  {
    const char *mode;
    // Pasted as further arguments into the Python save call. An empty string leaves a trailing
    // comma there, which Python accepts.
    const char *options;
  } cases[] = {{"L", ""},
               {"P", ""},
               {"RGB", ""},
               {"RGBA", ""},
               {"RGB", "rle=True"},
               {"L", "rle=True"},
               {"RGBA", "rle=True, orientation=1"},
               {"LA", ""},
               {"LA", "rle=True, orientation=1"}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(c.mode) + " " + c.options);
    TempDir path_dir;
    const std::string path = path_dir.File("path.tga");
    // A width of 131 is more than the 128 pixels a single packet can hold, so no run-length packet
    // covers a whole row.
    ASSERT_TRUE(RunPython("(" + PillowPicture(c.mode, 131, 7) + ").save('" + path + "', " +
                          c.options + ")"));
    ScopedException exception;
    ImageListPtr image = Decode("TGA", InFile(path), exception.get());
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(OurRGBA(image.get()), PillowRGBA(path));
  }
  // Returns instead of skipping, so that the Pillow half, which has run by now, still counts as a
  // result.
  if (!HaveProgram("ppmtotga") || !HaveProgram("ppmpat"))
    return;
  for (const char *options : {"-rgb -norle", "-rgb", "-cmap", "-mono"})
  {
    SCOPED_TRACE(options);
    TempDir path_dir;
    const std::string path = path_dir.File("path.tga");
    // The monochrome option is fed a gray picture, hence black and white squares through ppmtopgm;
    // the others get two colours. Wrapping the option in std::string compares its text and not its
    // address.
    const std::string source = std::string(options) == "-mono"
                                   ? "ppmpat -g2 -color black,white 29 6 | ppmtopgm"
                                   : "ppmpat -g2 -color red,blue 29 6";
    ASSERT_TRUE(RunShell(source + " | ppmtotga " + options + " > " + path));
    ScopedException exception;
    ImageListPtr image = Decode("TGA", InFile(path), exception.get());
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(OurRGBA(image.get()), PillowRGBA(path));
  }
}
} // namespace
} // namespace tga_test
