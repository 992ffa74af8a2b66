// PCX and DCX coder: round trips of every page layout the writer makes, run
// bytes, the DCX page table, palettes by version, hostile files and
// interchange with Pillow and netpbm.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/coder_fixtures.h"
#include "coders/pcx_codec.h"
#include "tests/common/raster_oracle.h"
#include "quarle/quarle.h"
#include "tests/common/byte_words.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace pcx_test
{

using namespace coder_fixtures;
using namespace raster_oracle;
using raster_oracle::RunShell;

namespace
{
// Adjust callback for EncodeToFile: it changes the ImageInfo used for the write, so the tests that
// pass it encode with adjoin turned off.
void Single(ImageInfo *info)
{
  info->adjoin = 0;
}

// A black-and-white palette image (entry 0 black, entry 1 white).
Image *MakeBilevel(unsigned long columns, unsigned long rows)
{
  Image *image = AllocateImage(nullptr);
  image->columns = columns;
  image->rows = rows;
  EXPECT_TRUE(AllocateImageColormap(image, 2));
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), columns, 1);
    IndexPacket *indexes = GetIndexes(image);
    for (unsigned long x = 0; x < columns; x++)
    {
      // Diagonal stripes three pixels wide: x + y of 0 to 2 gives index 0, 3 to 5 gives 1. The
      // stripe moves one pixel left on the next row, so a row or bit-order mix-up shows in the
      // comparison.
      indexes[x] = static_cast<IndexPacket>(((x + y) / 3) & 1);
      // Index and colour are set together, so the pixel agrees with its colormap entry whichever
      // of the two a writer or comparison uses.
      q[x] = image->colormap[indexes[x]];
    }
    // The row is synced before the next pass asks SetImagePixels for another region.
    EXPECT_TRUE(SyncImagePixels(image));
  }
  return image;
}

using byte_words::LE16;

// A 128-byte header.
std::string Header(int version, int encoding, int bits, int right, int bottom, int planes,
                   unsigned bytes_per_line, char palette_byte = 0)
{
  // The pieces add up to 128: 4 bytes here, 12 for window and resolution, 48 of palette, one zero,
  // planes at offset 65, bytes per line at 66, then 2 + 58.
  std::string h = {0x0A, static_cast<char>(version), static_cast<char>(encoding),
                   static_cast<char>(bits)};
  // Right and bottom are the last column and row, not a size: 1 means two columns. The mask lets a
  // caller pass -1, which is stored as 0xFFFF.
  h += LE16(0) + LE16(0) + LE16(right & 0xffff) + LE16(bottom & 0xffff) + LE16(72) + LE16(72);
  // One value fills the whole header palette, so its 16 entries are the same gray; a test that
  // passes 9 can tell it from a trailing palette.
  h += std::string(48, palette_byte);
  h += '\0';
  h += static_cast<char>(planes);
  h += LE16(bytes_per_line) + LE16(1) + std::string(58, '\0');
  return h;
}

ImageListPtr Read(const std::string &bytes, ScopedException &exception, const char *tag = "PCX")
{
  return Decode(tag, bytes, exception.get());
}

// Each image is encoded, its header fields are checked in the raw bytes, and the same bytes are
// decoded and compared with the source. Pillow then gives a second opinion where it is installed.
TEST(PCXWriter, RoundTripsOfEveryLayout)
{
  struct Case
  {
    const char *name;
    ImageListPtr (*make)();
    // Expected values of header bytes 3 and 65.
    int bits, planes;
  } cases[] = {
      {"palette", []() -> ImageListPtr { return MakeImage(37, 11, Kind::Pseudo); }, 8, 1},
      {"bilevel", [] { return ImageListPtr(MakeBilevel(21, 5)); }, 1, 1},
      {"rgb", []() -> ImageListPtr { return MakeImage(70, 9, Kind::Direct); }, 8, 3},
      {"rgba", []() -> ImageListPtr { return MakeImage(19, 4, Kind::DirectMatte); }, 8, 4},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ImageListPtr image = c.make();
    TempDir path_dir;
    const std::string path = path_dir.File("path.pcx");
    ASSERT_TRUE(EncodeToFile("PCX", image.get(), path, Single));
    const std::string bytes = ReadBytes(path).text();
    EXPECT_EQ(bytes[3], c.bits);
    EXPECT_EQ(bytes[65], c.planes);
    // Bytes per line are stored low byte first and rounded up to whole bytes of one plane: 21
    // bilevel columns give (21 + 7) / 8 = 3, and 70 RGB columns give 70, not 210.
    EXPECT_EQ(static_cast<unsigned char>(bytes[66]) + 256u * static_cast<unsigned char>(bytes[67]),
              (c.bits * image->columns + 7) / 8);
    // 769 is the marker byte 12 plus 256 entries of 3 bytes. The check runs for the RGB and RGBA
    // cases too, so the writer must end those files with a palette as well.
    EXPECT_EQ(bytes[bytes.size() - 769], '\x0C');
    ScopedException exception;
    ImageListPtr read = Read(bytes, exception);
    ASSERT_NE(read, nullptr) << exception.reason();
    // A returned image is not enough: a warning recorded during the read would also fail here.
    EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
    EXPECT_TRUE(SamePixels(image.get(), read.get()));
    // Four-plane files are left to the comparison through the library's own reader.
    if (HavePillow() && c.planes != 4)
    {
      EXPECT_EQ(PillowRGBA(path), OurRGBA(read.get()));
    }
  }
}

TEST(PCXWriter, RunsOfAtMost63AndEscapedSingles)
{
  ImageListPtr image = MakeImage(101, 1, Kind::Pseudo);
  // Index 0xC5 is 197, so the colour count and the colormap array grow together to 256 entries to
  // reach it.
  image->colors = 256;
  ResizeMemory(&image->colormap, 256 * sizeof(PixelPacket));
  PixelPacket *q = GetImagePixels(image.get(), 0, 0, 101, 1);
  IndexPacket *indexes = GetIndexes(image.get());
  for (int x = 0; x < 100; x++)
    indexes[x] = 7;
  // A byte with its two top bits set reads as a run count, so this lone pixel must be written as a
  // run of one.
  indexes[100] = 0xC5;
  for (int x = 0; x < 101; x++)
    q[x] = image->colormap[indexes[x]];
  EXPECT_TRUE(SyncImagePixels(image.get()));
  TempDir path_dir;
  const std::string path = path_dir.File("path.pcx");
  ASSERT_TRUE(EncodeToFile("PCX", image.get(), path, Single));
  const std::string bytes = ReadBytes(path).text();
  // Data start right after the 128-byte header. 0xFF is 0xC0 + 63 and 0xE5 is 0xC0 + 37, which
  // together cover the 100 sevens; 0xC1 0xC5 is the escaped single.
  EXPECT_EQ(bytes.substr(128, 6), std::string("\xFF\x07\xE5\x07\xC1\xC5", 6));
}

TEST(DCX, PageTableRoundTrip)
{
  ImageListPtr images = MakeList(9, 6, 3, Kind::Pseudo);
  TempDir path_dir;
  const std::string path = path_dir.File("path.dcx");
  ASSERT_TRUE(EncodeToFile("DCX", images.get(), path));
  const std::string bytes = ReadBytes(path).text();
  // Reads a little-endian 32-bit word. The top byte is made unsigned before the shift, since a
  // value of 128 or more would not fit a signed int.
  auto word = [&](std::size_t i)
  {
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.data()) + i;
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<unsigned>(b[3]) << 24;
  };
  EXPECT_EQ(word(0), 0x3ADE68B1u);
  // The first page follows a table of fixed size: 4 bytes of magic plus 1024 offsets of 4 bytes
  // make 4100. A zero offset ends the list, here at word 16 after three pages.
  EXPECT_EQ(word(4), 4100u);
  EXPECT_GT(word(8), word(4));
  EXPECT_GT(word(12), word(8));
  EXPECT_EQ(word(16), 0u);
  for (int i = 1; i <= 3; i++)
    EXPECT_EQ(bytes[word(4 * i)], '\x0A');
  ScopedException exception;
  ImageListPtr read = Read(bytes, exception, "DCX");
  ASSERT_NE(read, nullptr) << exception.reason();
  // The length is asserted first because the loop below steps through both lists but tests only
  // the read one for its end.
  ASSERT_EQ(GetImageListLength(read.get()), 3u);
  const Image *a = images.get();
  for (const Image *b = read.get(); b != nullptr; a = a->next, b = b->next)
    EXPECT_TRUE(SamePixels(a, b));

  // A second offset that points at a byte other than 10 fails the whole read.
  std::string broken = bytes;
  broken[word(8)] = 0x0B;
  ScopedException bad;
  EXPECT_EQ(Read(broken, bad, "DCX"), nullptr);
  EXPECT_EQ(bad.reason(), "NotAPCXImageFile");
}

TEST(PCXReader, PaletteByVersionAndPlanes)
{
  // 2x1, 8 bits, one plane, indexes 1 and 20; trailing palette entry i = (i, 2i, 3i).
  std::string trailing = "\x0C";
  for (int i = 0; i < 256; i++)
    trailing +=
        std::string{static_cast<char>(i), static_cast<char>(2 * i), static_cast<char>(3 * i)};
  // Two unencoded pixels, index 1 and index 20 (0x14). The length is passed explicitly, as it is
  // wherever the data may hold a zero byte.
  const std::string data = std::string("\x01\x14", 2);
  ScopedException exception;
  ImageListPtr image = Read(Header(5, 0, 8, 1, 0, 1, 2, 9) + data + trailing, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->colors, 256u);
  // Entry 20 of the trailing palette is (20, 40, 60); the header palette would have given 9.
  PixelPacket p = AcquireOnePixel(image.get(), 1, 0, exception.get());
  EXPECT_EQ(p.red, 20);
  EXPECT_EQ(p.blue, 60);
  image.reset();
  // Version 2 keeps the 16-entry header palette: index 20 is out of range.
  ScopedException bad;
  image = Read(Header(2, 0, 8, 1, 0, 1, 2, 9) + data + trailing, bad);
  ASSERT_NE(image, nullptr);
  // Index 1 still resolves to the header gray 9, while index 20 is reported in the exception and
  // the image is returned all the same.
  EXPECT_EQ(image->colors, 16u);
  EXPECT_EQ(AcquireOnePixel(image.get(), 0, 0, bad.get()).red, 9);
  EXPECT_EQ(bad.reason(), "InvalidColormapIndex");
  // Four planes of 8 bits: matte, fourth plane 255 is opaque.
  image = Read(Header(5, 0, 8, 0, 0, 4, 1) + std::string("\x10\x20\x30\xFF", 4), exception);
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(image->matte);
  EXPECT_EQ(image->storage_class, DirectClass);
  p = AcquireOnePixel(image.get(), 0, 0, exception.get());
  EXPECT_EQ(p.red, 0x10);
  EXPECT_EQ(p.blue, 0x30);
  // The file's fourth plane and the opacity field run in opposite directions: 255 in the file
  // becomes opacity 0.
  EXPECT_EQ(p.opacity, 0);
  // Four planes of 1 bit: index bit k from plane k.
  image = Read(Header(5, 0, 1, 7, 0, 4, 1) + std::string("\x80\x80\x00\x80", 4), exception);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->colors, 16u);
  // GetIndexes refers to the region acquired last, so this call has to come first. Planes 0, 1 and
  // 3 have their top bit set, giving pixel 0 the index 1 + 2 + 8 = 0x0B.
  AcquireImagePixels(image.get(), 0, 0, 8, 1, exception.get());
  EXPECT_EQ(GetIndexes(image.get())[0], 0x0B);
  EXPECT_EQ(GetIndexes(image.get())[1], 0);
}

TEST(PCXReader, HostileFilesFailCleanly)
{
  // A 4x2 page whose eight pixels are one run (0xC8 is 0xC0 + 8), so the run crosses from the
  // first row into the second.
  const std::string good = Header(5, 1, 8, 3, 1, 1, 4) + std::string("\xC8\x01", 2);
  // Each entry holds a name, the bytes, the expected reason and the format tag. In "short lines"
  // the window needs 10 bytes a row but the header gives 4; in the huge case a 32767x32767 window
  // has two bytes of data behind it.
  const HostileInput cases[] = {
      {"identifier", "\x0B" + good.substr(1), "NotAPCXImageFile", "PCX"},
      {"DCX magic", std::string("\x00\x00\x00\x00", 4) + good, "NotADCXImageFile", "DCX"},
      {"empty window", Header(5, 1, 8, -1, 0, 1, 4), "NegativeOrZeroImageSize", "PCX"},
      {"negative window", Header(5, 1, 8, 0x8000, 0, 1, 4), "NegativeOrZeroImageSize", "PCX"},
      {"short lines", Header(5, 1, 8, 9, 0, 1, 4) + std::string(40, '\0'), "ImproperImageHeader",
       "PCX"},
      {"two planes of 8 bits", Header(5, 1, 8, 0, 0, 2, 1) + "ab", "ImproperImageHeader", "PCX"},
      {"3 bits", Header(5, 1, 3, 0, 0, 1, 1) + "ab", "ImproperImageHeader", "PCX"},
      {"huge, tiny data", Header(5, 1, 8, 0x7ffe, 0x7ffe, 1, 0x7fff) + "\xC1\x01",
       "InsufficientImageDataInFile", "PCX"},
  };
  ExpectHostileInputsFail(ReadPCXImage, "PCX", cases);
  // Data that stop early: the page is kept and the end recorded.
  ScopedException exception;
  // Only the run count is left, without its value. Unlike the table above, this yields an image
  // together with the recorded reason.
  ImageListPtr image = Read(good.substr(0, good.size() - 1), exception);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(exception.reason(), "UnexpectedEndOfFile");
  // Every truncation of a real file ends cleanly.
  ImageListPtr source = MakeList(11, 3, 2, Kind::Direct);
  TempDir path_dir;
  const std::string path = path_dir.File("path.dcx");
  ASSERT_TRUE(EncodeToFile("DCX", source.get(), path));
  const std::string bytes = ReadBytes(path).text();
  // The lambda decodes the first length bytes. Its exception parameter hides the ScopedException
  // above, so nothing from the cuts lands there.
  ExpectCutsEndCleanly(
      bytes.size(),
      [&](std::size_t length, ExceptionInfo *exception)
      { return Decode("DCX", bytes.substr(0, length), exception); },
      nullptr, TruncationCuts{0, 4200, 7});
}

TEST(PCXWriter, RefusesImagesWiderThanTheHeaderHolds)
{
  // At 8 bits a row of 65536 pixels takes 65536 bytes, one more than the 16-bit bytes-per-line
  // field can hold.
  ImageListPtr image = MakeImage(65536, 1, Kind::Pseudo);
  TempDir path_dir;
  const std::string path = path_dir.File("path.pcx");
  EXPECT_FALSE(EncodeToFile("PCX", image.get(), path, Single));
  EXPECT_STREQ(image->exception.reason, "WidthOrHeightExceedsLimit");
}

TEST(PCXInterchange, FilesOfPillowAndNetpbmReadPixelEqual)
{
  if (!HavePillow())
    GTEST_SKIP() << "Pillow is not installed";
  for (const char *mode : {"1", "L", "P", "RGB"})
  {
    SCOPED_TRACE(mode);
    TempDir path_dir;
    const std::string path = path_dir.File("path.pcx");
    ASSERT_TRUE(RunPython("(" + PillowPicture(mode, 45, 13) + ").save('" + path + "')"));
    ScopedException exception;
    ImageListPtr image = Decode("PCX", InFile(path), exception.get());
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(OurRGBA(image.get()), PillowRGBA(path));
  }
  // Without the netpbm tools the test ends here as passed, on the strength of the Pillow half
  // alone.
  if (!HaveProgram("ppmtopcx") || !HaveProgram("ppmpat"))
    return;
  for (const char *options : {"", "-24bit", "-8bit", "-planes 4"})
  {
    SCOPED_TRACE(options);
    TempDir path_dir;
    const std::string path = path_dir.File("path.pcx");
    ASSERT_TRUE(RunShell(std::string("ppmpat -g2 -color red,blue 23 7 | ppmtopcx ") + options +
                         " > " + path));
    ScopedException exception;
    ImageListPtr image = Decode("PCX", InFile(path), exception.get());
    ASSERT_NE(image, nullptr) << exception.reason();
    // The reference is Pillow's reading of the same file, not the picture ppmpat drew, so both
    // readers must agree on the colours.
    EXPECT_EQ(OurRGBA(image.get()), PillowRGBA(path));
  }
}
} // namespace
} // namespace pcx_test
