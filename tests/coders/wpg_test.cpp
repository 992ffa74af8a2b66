// WPG reader: level 1 and level 2 records made by hand, palettes and their
// enlargement, both run-length schemes and their failures, page geometry and
// the embedded PostScript block.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/common/coder_fixtures.h"
#include "quarle/quarle.h"
#include "tests/common/byte_words.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace wpg_test
{

using namespace coder_fixtures;
using coder_fixtures::Bytes;

namespace
{
using byte_words::LE16;
using byte_words::LE32;

// Bytes given as numbers (a literal would stop at its first zero).
std::string B(std::initializer_list<int> bytes)
{
  std::string s;
  // Taking int lets values such as 0xFF be written plainly; a list of char would refuse them as
  // narrowing where char is signed. The cast keeps the low eight bits.
  for (const int b : bytes)
    s.push_back(static_cast<char>(b));
  return s;
}
// The length field that both record builders put before their contents: one byte up to 254, else
// the marker 0xFF and a 16-bit little-endian count. So 255 itself takes the long form, FF FF 00,
// and 300 becomes FF 2C 01.
std::string Length(std::size_t n)
{
  return n < 0xFF ? std::string(1, static_cast<char>(n))
                  : B({0xFF}) + LE16(static_cast<unsigned>(n));
}
// The defaults make a header the reader accepts at levels 1 and 2; the hostile cases change one
// field at a time.
std::string Header(unsigned level, unsigned product = 0x1600, unsigned encryption = 0)
{
  // The 18 is the size of this header itself: four id bytes, four for this number and five 16-bit
  // words. The first record follows directly, so a field added here must raise it.
  return "\xFFWPC" + LE32(18) + LE16(product) + LE16(level) + LE16(0) + LE16(encryption) + LE16(0);
}
// A level 1 record is its type byte, the length of its contents, then the contents.
std::string Record1(unsigned type, const std::string &contents)
{
  return std::string(1, static_cast<char>(type)) + Length(contents.size()) + contents;
}
// A level 2 record has a zero byte before its type and a second length field, here zero, before
// the length of its contents. Its type numbers are its own: 0x0E is a palette in level 1 and a
// bitmap in level 2.
std::string Record2(unsigned type, const std::string &contents)
{
  return std::string(1, '\0') + std::string(1, static_cast<char>(type)) + Length(0) +
         Length(contents.size()) + contents;
}
// A palette of RGB triples from start.
std::string Palette1(const std::vector<unsigned> &colours)
{
  std::string contents = LE16(0) + LE16(static_cast<unsigned>(colours.size()));
  for (const unsigned c : colours)
    contents +=
        std::string{static_cast<char>(c >> 16), static_cast<char>(c >> 8), static_cast<char>(c)};
  return Record1(0x0E, contents);
}
// Differs from the level 1 palette in its record type and in the fourth byte, zero here, that
// follows each colour.
std::string Palette2(const std::vector<unsigned> &colours)
{
  std::string contents = LE16(0) + LE16(static_cast<unsigned>(colours.size()));
  for (const unsigned c : colours)
    contents += std::string{static_cast<char>(c >> 16), static_cast<char>(c >> 8),
                            static_cast<char>(c), '\0'};
  return Record2(0x0C, contents);
}
// The data must already be packed. A byte from 1 to 0x7F is followed by that many literal bytes;
// with the high bit set, its low seven bits count a run of the next byte; a zero is followed by
// how many times to repeat the row above.
std::string Bitmap1(unsigned columns, unsigned rows, unsigned depth, const std::string &data)
{
  return Record1(0x0B, LE16(columns) + LE16(rows) + LE16(depth) + LE16(0) + LE16(0) + data);
}
// The depth is a code, not a bit count: in these tests 2 means two bits, 3 four bits and 4 eight
// bits. Compression 0 is raw rows and 1 is run-length packets, whose counts are stored less one,
// so 0x01 starts two literal samples and 0x81 a run of two.
std::string Bitmap2(unsigned columns, unsigned rows, int depth_code, int compression,
                    const std::string &data)
{
  return Record2(0x0E, LE16(columns) + LE16(rows) + std::string(1, static_cast<char>(depth_code)) +
                           std::string(1, static_cast<char>(compression)) + data);
}

// The exception belongs to the caller, so the reason of a failed read can still be printed after
// this returns.
ImageListPtr Read(const std::string &bytes, ScopedException &exception)
{
  const Bytes data(bytes.begin(), bytes.end());
  return Decode("WPG", data, exception.get());
}

unsigned RedAt(const Image *image, long x, long y)
{
  ScopedException exception;
  return AcquireOnePixel(image, x, y, exception.get()).red;
}

// The red samples of every pixel, row by row.
std::vector<unsigned> Reds(const Image *image)
{
  std::vector<unsigned> reds;
  for (unsigned long y = 0; y < image->rows; y++)
    for (unsigned long x = 0; x < image->columns; x++)
      reds.push_back(RedAt(image, static_cast<long>(x), static_cast<long>(y)));
  return reds;
}

TEST(WPGReader, Level1BitmapWithItsPaletteIsOneImage)
{
  // Row 0 literal 10 20 30; row 1 a run of three 40s; row 2 repeats row 1.
  const std::string file = Header(1) + Palette1({0x0A0000, 0x140000, 0x1E0000, 0x280000}) +
                           Bitmap1(3, 3, 8, B({0x03, 0x00, 0x01, 0x02, 0x83, 0x03, 0x00, 0x01}));
  ScopedException exception;
  ImageListPtr image = Read(file, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->next, nullptr);
  EXPECT_EQ(image->storage_class, PseudoClass);
  // Indexes 0 to 3 give the palette's reds 0x0A, 0x14, 0x1E and 0x28, which are 10, 20, 30 and 40.
  EXPECT_EQ(Reds(image.get()), (std::vector<unsigned>{10, 20, 30, 40, 40, 40, 40, 40, 40}));
  EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
}

TEST(WPGReader, OneBitBlackOnBlackPaletteShowsBlackAndWhite)
{
  // Both palette entries are black, which would hide the picture. 0xAA is 10101010 with the
  // leftmost pixel in the highest bit, so a 1 must come out as 255 and a 0 as 0.
  const std::string file = Header(1) + Palette1({0, 0}) + Bitmap1(8, 1, 1, B({0x01, 0xAA}));
  ScopedException exception;
  ImageListPtr image = Read(file, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(Reds(image.get()), (std::vector<unsigned>{255, 0, 255, 0, 255, 0, 255, 0}));
}

TEST(WPGReader, Level2RunLengthIsBottomUpAndRawTopDown)
{
  // The red of each entry is its index plus one, so an expected value of 2 below stands for index
  // 1.
  const std::string palette = Palette2({0x010000, 0x020000, 0x030000, 0x040000, 0x050000});
  ScopedException exception;
  ImageListPtr raw =
      Read(Header(2) + palette + Bitmap2(2, 2, 4, 0, B({0x01, 0x02, 0x03, 0x04})), exception);
  ASSERT_NE(raw, nullptr) << exception.reason();
  EXPECT_EQ(Reds(raw.get()), (std::vector<unsigned>{2, 3, 4, 5}));
  // Literal packets of two samples, then a run packet (two 4s).
  ImageListPtr packed =
      Read(Header(2) + palette +
               Bitmap2(2, 3, 4, 1, B({0x01, 0x01, 0x02, 0x01, 0x03, 0x04, 0x81, 0x04})),
           exception);
  ASSERT_NE(packed, nullptr) << exception.reason();
  // The first packet fills the bottom row. Indexes 1 2, then 3 4, then 4 4 are decoded in that
  // order, and read from the top they give the reds 5 5, 4 5, 2 3.
  EXPECT_EQ(Reds(packed.get()), (std::vector<unsigned>{5, 5, 4, 5, 2, 3}));
  // Sample size 2, zero and 0xFF fills and a row repeat.
  ImageListPtr tokens =
      Read(Header(2) + palette +
               Bitmap2(4, 3, 4, 1,
                       B({0x7D, 0x02, 0x81, 0x01, 0x02, 0xFE, 0x00, 0x7F, 0x00, 0xFF, 0x00})),
           exception);
  ASSERT_NE(tokens, nullptr) << exception.reason();
  // 7D 02 makes a sample two bytes, so 81 01 02 writes 1 2 1 2 as the bottom row and FE 00 repeats
  // it once. In the top row 7F 00 writes one sample of zeros, red 1, and FF 00 one sample of 0xFF,
  // an index past the five given colours and therefore black.
  EXPECT_EQ(Reds(tokens.get()), (std::vector<unsigned>{1, 1, 0, 0, 2, 3, 2, 3, 2, 3, 2, 3}));
}

TEST(WPGReader, UnknownCompressionIsSkipped)
{
  // A skipped bitmap sizes nothing, before or after the one that is read: the
  // result is that one frame, and it can be written.
  const std::string palette = Palette2({0x110000, 0x220000});
  // The first is skipped for its compression, 2, the second for its depth code, 5. Both claim 3x5,
  // unlike the 2x1 bitmap that is read, so a size taken from them would show in the result.
  const std::string skipped[] = {Bitmap2(3, 5, 4, 2, B({0x00, 0x01})),
                                 Bitmap2(3, 5, 5, 0, B({0x00, 0x01}))};
  const std::string read = Bitmap2(2, 1, 4, 0, B({0x01, 0x00}));
  for (const std::string &file :
       {Header(2) + palette + skipped[0] + read, Header(2) + palette + read + skipped[0],
        Header(2) + palette + read + skipped[1]})
  {
    ScopedException exception;
    ImageListPtr image = Read(file, exception);
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(image->next, nullptr);
    EXPECT_EQ(Reds(image.get()), (std::vector<unsigned>{0x22, 0x11}));
    TempDir path_dir;
    const std::string path = path_dir.File("path.qiff");
    // Writing the frame uses its size and pixels together; a failure is reported in the image's
    // own exception, whose reason may be null.
    EXPECT_TRUE(EncodeToFile("QIFF", image.get(), path))
        << (image->exception.reason != nullptr ? image->exception.reason : "");
  }
}

TEST(WPGReader, TwoBitRowEndsWithAPartialByte)
{
  // Six pixels of two bits need twelve bits. 0x1B holds indexes 0 1 2 3, and the high half of 0x90
  // holds 2 1; its low four bits are padding and must not become pixels.
  const std::string file = Header(2) + Palette2({0x000000, 0x100000, 0x200000, 0x300000}) +
                           Bitmap2(6, 1, 2, 0, B({0x1B, 0x90}));
  ScopedException exception;
  ImageListPtr image = Read(file, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(Reds(image.get()), (std::vector<unsigned>{0, 0x10, 0x20, 0x30, 0x20, 0x10}));
}

TEST(WPGReader, SmallPaletteIsEnlargedWithBlack)
{
  // A 4-bit bitmap over a palette of two entries: index 5 is a black entry.
  const std::string file =
      Header(2) + Palette2({0xFF0000, 0x800000}) + Bitmap2(2, 1, 3, 0, B({0x15}));
  ScopedException exception;
  ImageListPtr image = Read(file, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  // Four bits can name 16 entries, so the colormap grows from 2 to 16. The byte 0x15 holds indexes
  // 1 and 5, the second of them past the file's own palette.
  EXPECT_EQ(image->colors, 16u);
  EXPECT_EQ(Reds(image.get()), (std::vector<unsigned>{0x80, 0}));
}

TEST(WPGReader, PageSpansFromLowLeftToUpRight)
{
  // After a zero word come the left, low, right and high edges, where 470 units make one unit of
  // the page. The width is (5170 - 470) / 470 = 10, the height (3290 - 940) / 470 = 5 and the
  // offset 1, 2. A 1x1 bitmap of 8 bits follows, and its two words of 1175 give the resolution,
  // 1175 / 470 = 2.5.
  const std::string contents = LE16(0) + LE16(470) + LE16(940) + LE16(470 * 11) + LE16(470 * 7) +
                               LE16(1) + LE16(1) + LE16(8) + LE16(1175) + LE16(1175) +
                               B({0x01, 0x05});
  ScopedException exception;
  ImageListPtr image = Read(Header(1) + Record1(0x14, contents), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->page.width, 10u);
  EXPECT_EQ(image->page.height, 5u);
  EXPECT_EQ(image->page.x, 1);
  EXPECT_EQ(image->page.y, 2);
  EXPECT_EQ(image->units, PixelsPerCentimeterResolution);
  EXPECT_DOUBLE_EQ(image->x_resolution, 2.5);
}

TEST(WPGReader, HostileFilesFail)
{
  const std::string gray = Palette1({0, 0x808080});
  // Each case breaks one rule. A repeat is valid only between rows and within the rows left: the
  // 1x2 bitmap has one row left when five are asked for. An unknown level 1 depth is an error,
  // while an unknown level 2 depth code or compression only skips the bitmap, so a file of nothing
  // else ends with no image data.
  const HostileInput inputs[] = {
      {"wrong id", "\xFFWPD" + Header(1).substr(4), "NotAWPGImageFile"},
      {"wrong product", Header(1, 0x1500), "NotAWPGImageFile"},
      {"encrypted", Header(1, 0x1600, 7), "EncryptedWPGImageFileNotSupported"},
      {"level 3", Header(3), "UnsupportedLevel"},
      {"row repeat inside a row", Header(1) + gray + Bitmap1(2, 2, 8, B({0x01, 0x01, 0x00, 0x01})),
       "UnableToDecompressImage"},
      {"row repeat past the last row",
       Header(1) + gray + Bitmap1(1, 2, 8, B({0x01, 0x01, 0x00, 0x05})), "UnableToDecompressImage"},
      {"run-length data end early", Header(1) + gray + Bitmap1(4, 4, 8, B({0x04, 0x01})),
       "UnableToDecompressImage"},
      {"level 2 sample size 9", Header(2) + Bitmap2(2, 1, 4, 1, B({0x7D, 0x09, 0x01, 0x01})),
       "UnableToDecompressImage"},
      {"level 2 repeat inside a row", Header(2) + Bitmap2(2, 1, 4, 1, B({0x00, 0x01, 0xFE, 0x00})),
       "UnableToDecompressImage"},
      {"level 2 raw rows end early", Header(2) + Bitmap2(4, 4, 4, 0, B({0x01})),
       "UnableToDecompressImage"},
      {"bitmap of no width", Header(2) + Bitmap2(0, 4, 4, 0, ""), "NegativeOrZeroImageSize"},
      {"no bitmap", Header(1) + gray, "NoImageDataFound"},
      {"level 1 depth 3", Header(1) + gray + Bitmap1(2, 2, 3, B({0x01, 0x01})),
       "UnableToDecompressImage"},
      {"every bitmap skipped",
       Header(2) + Bitmap2(4, 4, 4, 2, B({0x01})) + Bitmap2(4, 4, 6, 0, B({0x01})),
       "NoImageDataFound"},
  };
  std::vector<HostileInput> table(std::begin(inputs), std::end(inputs));
  // The temporary exception lives until the whole statement ends, so it outlasts the lookup that
  // uses it.
  ExpectHostileInputsFail(GetQuarleInfo("WPG", ScopedException().get())->decoder, "WPG", table);
}

TEST(WPGReader, PaletteLargerThanAColormapIsCapped)
{
  std::vector<unsigned> colours(300, 0x404040);
  // Entry 255 is the last one a colormap of 256 can keep and the only red one, so the pixel below
  // shows that the cap drops the entries after it and shifts none. With 300 colours the record is
  // 904 bytes long and also takes the long length form.
  colours[255] = 0xFF0000;
  const std::string file = Header(1) + Palette1(colours) + Bitmap1(1, 1, 8, B({0x01, 0xFF}));
  ScopedException exception;
  ImageListPtr image = Read(file, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->colors, 256u);
  EXPECT_EQ(RedAt(image.get(), 0, 0), 0xFFu);
}

bool HaveGhostscript()
{
  // The static result runs the shell command once per process; a zero exit status means gs was
  // found and ran.
  static const bool have = std::system("gs --version >/dev/null 2>&1") == 0;
  return have;
}

TEST(WPGReader, PostScriptOnlyFileGivesTheRenderedPages)
{
  if (!HaveGhostscript())
    GTEST_SKIP() << "Ghostscript is not installed";
  // The first page is filled with blue and the second with red, so the colour of the first frame
  // also tests the order of the pages.
  const std::string postscript = "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 20 10\n%%EndComments\n"
                                 "0 0 1 setrgbcolor 0 0 20 10 rectfill showpage\n"
                                 "1 0 0 setrgbcolor 0 0 20 10 rectfill showpage\n";
  // Eight bytes stand in the record before the PostScript text, which the reader has to pass over
  // to reach it.
  const std::string file = Header(1) + Record1(0x11, std::string(8, '\0') + postscript);
  ScopedException exception;
  ImageListPtr image = Read(file, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  // Both pages are kept, the empty frame after them is dropped.
  ASSERT_EQ(GetImageListLength(image.get()), 2u);
  EXPECT_GT(image->columns, 0u);
  EXPECT_GT(image->rows, 0u);
  ScopedException pixel_exception;
  const PixelPacket p = AcquireOnePixel(image.get(), 1, 1, pixel_exception.get());
  // Pixel 1, 1 lies inside the filled box. The bounds leave room for small differences in the
  // rendered colour but still tell blue from red.
  EXPECT_GT(p.blue, 200);
  EXPECT_LT(p.red, 60);
}
} // namespace
} // namespace wpg_test
