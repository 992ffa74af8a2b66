// BMP coder: row layouts at every bit count, run-length codes, V4 alpha,
// OS/2 headers and arrays, hostile files, the writer's header choices, round
// trips and interchange with Pillow.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "tests/coders/bitmap_bytes.h"
#include "coders/bmp_codec.h"
#include "tests/common/coder_fixtures.h"
#include "tests/common/raster_oracle.h"
#include "quarle/quarle.h"

using namespace bitmap_bytes;
using namespace coder_fixtures;
using namespace raster_oracle;
using namespace std::string_literals;

namespace
{
// The result owns the decoded list and is null when the reader refuses the bytes; the reason is
// then left in the caller's exception. Tests also check that exception after a successful read,
// because an image can come back together with an error.
ImageListPtr Read(const std::string &bytes, ScopedException &exception)
{
  return Decode("BMP", bytes, exception.get());
}

// The exception is local, so a failed pixel read leaves the exception the test is checking
// unchanged.
PixelPacket At(const Image *image, long x, long y)
{
  ScopedException exception;
  return AcquireOnePixel(image, x, y, exception.get());
}

// A palette image of colors entries whose index at (x, y) is (x + 3y) % colors.
Image *PaletteImage(unsigned colors, unsigned long columns, unsigned long rows)
{
  Image *image = AllocateImage(nullptr);
  image->columns = columns;
  image->rows = rows;
  EXPECT_TRUE(AllocateImageColormap(image, colors));
  // Green is 255 - i, so entries differ for every index up to 255 and a wrong index changes the
  // colour, whatever red and blue do.
  for (unsigned i = 0; i < colors; i++)
    image->colormap[i] = PixelPacket{static_cast<Quantum>(i * 7), static_cast<Quantum>(255 - i),
                                     static_cast<Quantum>(i * 3 + 1), 0};
  for (unsigned long y = 0; y < rows; y++)
  {
    // The order matters: the row is claimed, its indexes are fetched for that claim, and both are
    // filled before SyncImagePixels ends the row.
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), columns, 1);
    IndexPacket *indexes = GetIndexes(image);
    for (unsigned long x = 0; x < columns; x++)
    {
      // Halving x gives each index to two neighbouring pixels, which leaves short runs for
      // run-length coding, and 3 * y shifts the pattern from row to row. With 3 colours, x = 4 and
      // y = 1 give (2 + 3) % 3 = 2.
      indexes[x] = static_cast<IndexPacket>((x / 2 + 3 * y) % colors);
      q[x] = image->colormap[indexes[x]];
    }
    EXPECT_TRUE(SyncImagePixels(image));
  }
  return image;
}

// Each case checks one pixel that would differ if the layout were misread. At 1 bit, pixel 8 is
// the top bit of the second byte, 0x80, so it takes index 1. In the 5-6-5 case the word is 0x7FFF:
// red is 15 of 31, and repeating its bits gives 15 << 3 | 15 >> 2 = 123, while green and blue are
// full. With 10-bit fields, green 0x200 keeps its top eight bits as 128 and blue 1 drops to 0.
TEST(BMPReader, RowLayoutsOfEveryBitCount)
{
  const std::string gray2 = Entry(0, 0, 0) + Entry(255, 255, 255);
  struct Case
  {
    const char *name;
    std::string bytes;
    // Image coordinates with y = 0 at the top, so the first row stored in a bottom-up 2x2 file is
    // y = 1.
    long x, y;
    const char *pixel; // red, green, blue, opacity
  } cases[] = {
      // 2x2 at 24 bits: rows of 6 bytes and 2 of padding, the bottom row first.
      {"24 bottom-up, first row",
       BMPFile(InfoHeader(2, 2, 24), "",
               "\x01\x02\x03\x04\x05\x06\0\0\x07\x08\x09\x0a\x0b\x0c\0\0"s),
       0, 1, "3,2,1,0"},
      {"24 bottom-up, second row",
       BMPFile(InfoHeader(2, 2, 24), "",
               "\x01\x02\x03\x04\x05\x06\0\0\x07\x08\x09\x0a\x0b\x0c\0\0"s),
       1, 0, "12,11,10,0"},
      {"24 top-down",
       BMPFile(InfoHeader(2, -2, 24), "",
               "\x01\x02\x03\x04\x05\x06\0\0\x07\x08\x09\x0a\x0b\x0c\0\0"s),
       0, 0, "3,2,1,0"},
      {"1 bit", BMPFile(InfoHeader(9, 1, 1), gray2, "\x00\x80\0\0"s), 8, 0, "255,255,255,0"},
      {"4 bit, low nibble", BMPFile(InfoHeader(2, 1, 4, 0, 2), gray2, "\x01\0\0\0"s), 1, 0,
       "255,255,255,0"},
      // Five bits of every channel set: the bits repeat to 255.
      {"16 bit 5-5-5", BMPFile(InfoHeader(1, 1, 16), "", "\xff\x7f\0\0"s), 0, 0, "255,255,255,0"},
      {"16 bit 5-6-5 fields",
       BMPFile(InfoHeader(1, 1, 16, 3), LE32(0xF800) + LE32(0x07E0) + LE32(0x001F),
               "\xff\x7f\0\0"s),
       0, 0, "123,255,255,0"},
      // The fourth byte of a BI_RGB pixel is unused.
      {"32 bit", BMPFile(InfoHeader(1, 1, 32), "", "\x01\x02\x03\x04"s), 0, 0, "3,2,1,0"},
      {"32 bit fields, 10-bit red",
       BMPFile(InfoHeader(1, 1, 32, 3), LE32(0x3FF00000) + LE32(0x000FFC00) + LE32(0x3FF),
               LE32(0x3FF00000 | 0x200 << 10 | 0x001)),
       0, 0, "255,128,0,0"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException exception;
    ImageListPtr image = Read(c.bytes, exception);
    // A null image has to end the test here, since PixelText reads through the pointer.
    ASSERT_NE(image, nullptr) << exception.reason();
    // Getting an image is not enough: these layouts are valid, so not even a warning may be
    // recorded.
    EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
    EXPECT_EQ(PixelText(image.get(), c.x, c.y), c.pixel);
  }
}

TEST(BMPReader, AlphaColormapRuleAndResolution)
{
  // A V4 header whose alpha mask marks the fourth byte: alpha 0x40.
  std::string v4 = LE32(108) + InfoHeader(1, 1, 32, 3).substr(4) + LE32(0x00FF0000) +
                   LE32(0x0000FF00) + LE32(0x000000FF) + LE32(0xFF000000) + LE32(0) +
                   std::string(48, '\0');
  ScopedException exception;
  ImageListPtr image = Read(BMPFile(v4, "", "\x01\x02\x03\x40"s), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_TRUE(image->matte);
  // Opacity runs opposite to alpha: 255 - 0x40 = 191. The other masks pick 3, 2 and 1 out of the
  // little-endian word 0x40030201.
  EXPECT_EQ(PixelText(image.get(), 0, 0), "3,2,1,191");
  EXPECT_EQ(image->units, PixelsPerCentimeterResolution);
  // InfoHeader writes 2835 pixels per metre, which is 28.35 per centimetre.
  EXPECT_DOUBLE_EQ(image->x_resolution, 28.35);
  image.reset();
  // Index 1 in a one-colour table, and index 5 in a three-colour table.
  for (const auto &[bits, table, pixels] :
       {std::tuple{1u, Entry(9, 9, 9), "\x80\0\0\0"s},
        std::tuple{8u, Entry(9, 9, 9) + Entry(1, 1, 1) + Entry(2, 2, 2), "\x05\0\0\0"s}})
  {
    ScopedException bad;
    // The header states exactly the entries present, 1 and 3, so the index in the pixel data lies
    // past the table.
    const auto colors = static_cast<std::uint32_t>(table.size() / 4);
    image = Read(BMPFile(InfoHeader(1, 1, bits, 0, colors), table, pixels), bad);
    // A bad index does not discard the image: the error is recorded and the pixel falls back to
    // entry 0. In the three-colour table the entries differ, so a fallback to the last entry would
    // show as 2,2,2.
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(bad.record.severity, CorruptImageError);
    EXPECT_EQ(bad.reason(), "InvalidColormapIndex");
    EXPECT_EQ(PixelText(image.get(), 0, 0), "9,9,9,0");
    image.reset();
  }
}

TEST(BMPReader, RunLengthCodes)
{
  // Reds go up in tens, so red / 10 is the index that was decoded.
  const std::string table =
      Entry(0, 0, 0) + Entry(10, 10, 10) + Entry(20, 20, 20) + Entry(30, 30, 30);
  // 5x3 RLE8, bottom row first: a run of 3 of index 1 and an absolute run of
  // 3 (padded); end of line; a delta of 2 right and 1 up; a run of 9 that
  // passes the row's end; end of bitmap.
  const std::string rle8 = "\x03\x01\x00\x03\x02\x03\x02\x00\x00\x00"
                           "\x00\x02\x02\x01\x09\x03\x00\x01"s;
  ScopedException exception;
  ImageListPtr image = Read(BMPFile(InfoHeader(5, 3, 8, 1, 4), table, rle8), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
  // Top row first, so the first codes show up in the last string. There the run fills three pixels
  // and the absolute run has room for 2 and 3 only; its third value is dropped instead of
  // wrapping. The delta moves from the start of the middle row to x = 2 of the top row, where the
  // run of 9 is cut to three pixels. Pixels that no code reaches stay at index 0.
  const char *expected[3] = {"0 0 30 30 30", "0 0 0 0 0", "10 10 10 20 30"};
  for (long y = 0; y < 3; y++)
  {
    std::string row;
    for (long x = 0; x < 5; x++)
    {
      row += x ? " " : "";
      row += std::to_string(At(image.get(), x, y).red);
    }
    EXPECT_EQ(row, expected[y]) << y;
  }
  // RLE4: a run of 5 alternating 1 and 2, an absolute run of 3 (2 bytes, padded).
  image = Read(BMPFile(InfoHeader(8, 1, 4, 2, 4), table, "\x05\x12\x00\x03\x31\x20\x00\x01"s),
               exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  std::string row;
  for (long x = 0; x < 8; x++)
    row += std::to_string(At(image.get(), x, 0).red / 10);
  // The run alternates the nibbles of 0x12 for five pixels, 12121; the absolute run then takes 3,
  // 1 and 2 from 0x31 0x20 and ignores the last nibble.
  EXPECT_EQ(row, "12121312");
  image.reset();
  // Codes that stop before the last row: the rows so far with a reason.
  ScopedException cut;
  image = Read(BMPFile(InfoHeader(2, 2, 8, 1, 4), table, "\x02\x01"s), cut);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(cut.reason(), "UnexpectedEndOfFile");
  // The two bytes fill the bottom row, y = 1, before the data ends, and that row must survive the
  // error.
  EXPECT_EQ(At(image.get(), 1, 1).red, 10);
}

TEST(BMPReader, OS2HeadersAndArrays)
{
  // The 12-byte header with 3-byte colour entries.
  const std::string os2 = LE32(12) + LE16(2) + LE16(1) + LE16(1) + LE16(8);
  // 36 bytes in all: 14 of file header, 12 of info header, 6 of colour table and one padded row
  // with indexes 1 and 0.
  const std::string bitmap =
      BMPFile(os2, Entry(1, 2, 3, false) + Entry(4, 5, 6, false), "\x01\x00\0\0"s);
  ScopedException exception;
  ImageListPtr image = Read(bitmap, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(PixelText(image.get(), 0, 0), "4,5,6,0");
  image.reset();
  // An array of two: the offsets count from the file's start; the second
  // array header points back at itself, which ends the chain.
  const auto array = [&](std::uint32_t next) { return "BA" + LE32(14) + LE32(next) + LE32(0); };
  std::string first = bitmap, second = bitmap;
  const std::uint32_t total = static_cast<std::uint32_t>(2 * (14 + bitmap.size()));
  const std::uint32_t second_at = static_cast<std::uint32_t>(14 + bitmap.size());
  // Bytes 2 to 5 hold the file size and bytes 10 to 13 the pixel offset. The size must cover the
  // whole array, 2 * (14 + 36) = 100 bytes, or the reader's length check refuses it. The first
  // bitmap's pixels start at 46, after the array header, file header, info header and table; the
  // second's start at 50 + 46 = 96.
  first.replace(2, 4, LE32(total));
  first.replace(10, 4, LE32(14 + 14 + 12 + 6));
  second.replace(2, 4, LE32(total));
  second.replace(10, 4, LE32(second_at + 14 + 14 + 12 + 6));
  second[14 + 12 + 2] = 9; // red of the second bitmap's first colour
  image = Read(array(second_at) + first + array(second_at) + second, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
  ASSERT_EQ(GetImageListLength(image.get()), 2u);
  // The second pixel has index 0, the entry whose red was changed to 9. A value of 1 would mean
  // that the first bitmap's table was used.
  EXPECT_EQ(At(image->next, 1, 0).red, 9);
  image.reset();
  // A second bitmap that is an icon is not read as a bitmap.
  first.replace(2, 4, LE32(static_cast<std::uint32_t>(14 + 2 * bitmap.size())));
  // There is no second array header here, so second_at lands directly on the IC signature. The
  // size field set above matches the 86 bytes, which leaves the signature as the cause of the
  // refusal. The good first bitmap is not returned either.
  std::string icon = array(second_at) + first + "IC" + bitmap.substr(2);
  ScopedException refused;
  EXPECT_EQ(Read(icon, refused), nullptr);
  EXPECT_EQ(refused.reason(), "NotABMPImageFile");
}

// The first length bytes of a file, its size field made to match.
std::string Cut(const std::string &bytes, std::size_t length)
{
  // Without the new size the reader would report a length mismatch before it met the missing
  // bytes. The length must be at least 6, because length - 6 is unsigned and would wrap.
  return bytes.substr(0, 2) + LE32(static_cast<std::uint32_t>(length)) +
         bytes.substr(6, length - 6);
}

TEST(BMPReader, HostileFilesFailCleanly)
{
  const std::string row = "\x01\x02\x03\0"s;
  // Each entry holds a name, the bytes and the expected reason. Fields other than the one under
  // test are kept plausible, so that the named check is the one reached. The widest image needs
  // just under 2^64 bytes, beyond a signed 64-bit count, so its size check must not overflow. The
  // two files with one colour entry differ only in their pixel offset: 58 is the end of the file,
  // while 1078 claims a full table of 256 entries that the file does not contain.
  const HostileInput cases[] = {
      {"type", "XY" + BMPFile(InfoHeader(1, 1, 24), "", row).substr(2), "NotABMPImageFile"},
      {"one byte", "B", "NotABMPImageFile"},
      {"file size one off", BMPFile(InfoHeader(1, 1, 24), "", row, 1),
       "LengthAndFilesizeDoNotMatch"},
      {"header size 20", BMPFile(LE32(20) + InfoHeader(1, 1, 24).substr(4, 16), "", row),
       "NonOS2HeaderSizeError"},
      {"zero width", BMPFile(InfoHeader(0, 1, 24), "", row), "NegativeOrZeroImageSize"},
      {"negative width", BMPFile(InfoHeader(-3, 1, 24), "", row), "NegativeOrZeroImageSize"},
      {"zero height", BMPFile(InfoHeader(1, 0, 24), "", row), "NegativeOrZeroImageSize"},
      {"top-down RLE8", BMPFile(InfoHeader(1, -1, 8, 1), Entry(0, 0, 0), "\x01\x00\x00\x01"s),
       "CompressionNotValid"},
      {"two planes", BMPFile(InfoHeader(1, 1, 24, 0, 0, 2), "", row),
       "StaticPlanesValueNotEqualToOne"},
      {"7 bits", BMPFile(InfoHeader(1, 1, 7), "", row), "UnrecognizedBitsPerPixel"},
      {"3 colours at 1 bit", BMPFile(InfoHeader(1, 1, 1, 0, 3), "", row),
       "UnrecognizedNumberOfColors"},
      {"BI_JPEG", BMPFile(InfoHeader(1, 1, 24, 4), "", row), "UnrecognizedImageCompression"},
      {"RLE8 at 4 bits", BMPFile(InfoHeader(1, 1, 4, 1), "", row), "UnrecognizedBitsPerPixel"},
      {"RLE4 at 8 bits", BMPFile(InfoHeader(1, 1, 8, 2), "", row), "UnrecognizedBitsPerPixel"},
      {"fields at 8 bits", BMPFile(InfoHeader(1, 1, 8, 3), "", row), "UnrecognizedBitsPerPixel"},
      {"huge, tiny data", BMPFile(InfoHeader(30000, 30000, 24), "", row),
       "InsufficientImageDataInFile"},
      {"widest, tiny data", BMPFile(InfoHeader(INT32_MAX, INT32_MAX, 32), "", row),
       "InsufficientImageDataInFile"},
      {"no pixel data", BMPFile(InfoHeader(1, 1, 8), Entry(1, 1, 1), ""),
       "InsufficientImageDataInFile"},
      {"256 colours, 1 in the file",
       BMPFile(InfoHeader(1, 1, 8), Entry(1, 1, 1), "").replace(10, 4, LE32(14 + 40 + 1024)),
       "UnexpectedEndOfFile"},
      {"header cut", Cut(BMPFile(InfoHeader(1, 1, 24), "", row), 30), "UnexpectedEndOfFile"},
  };
  // Header faults are errors: a warning would leave the caller an empty image.
  ExpectHostileInputsFail(ReadBMPImage, "BMP", cases, CorruptImageError);
  // Runs and deltas far past the rows stay inside the image.
  const std::string codes = "\xff\x01\x00\x02\xff\xff\xff\x01\x00\x00\x00\x02\x00\x09\x05\x01"
                            "\x00\x05\x01\x01\x01\x01\x01\x00\x00\x01"s;
  ScopedException exception;
  // Codes that overshoot are clipped, not refused, so an image must come back. The first run of
  // 255 covers the three pixels of the bottom row, and the delta of 255 right and 255 up then
  // leaves the image.
  ImageListPtr image =
      Read(BMPFile(InfoHeader(3, 2, 8, 1, 2), Entry(0, 0, 0) + Entry(5, 5, 5), codes), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(At(image.get(), 2, 1).red, 5);
}

// The header fields the writer chose.
struct Written
{
  // For a 12-byte header, compression and colors are reported as 0, since that header has no such
  // fields.
  unsigned header_size, bits, compression, colors;
  std::string bytes;
};

// Offsets count from the start of the file, with the info header at 14. The 12-byte header has
// 16-bit sizes, which puts its bit count at 24; in the longer headers it is at 28, compression at
// 30 and the colour count at 46. Nothing checks the length, so bytes must reach past the last
// field read.
Written Inspect(const std::string &bytes)
{
  auto le = [&](std::size_t at, int n)
  {
    unsigned v = 0;
    // Goes from the highest byte down, so 28 00 00 00 gives 40. The cast to unsigned char stops
    // bytes above 0x7F from sign-extending into the result.
    for (int i = n - 1; i >= 0; i--)
      v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
  };
  const unsigned size = le(14, 4);
  if (size == 12)
    return {size, le(24, 2), 0, 0, bytes};
  return {size, le(28, 2), le(30, 4), le(46, 4), bytes};
}

// Passed to EncodeToFile to change the ImageInfo used for writing. It shares its name with the
// library's constant, so the body needs the leading :: to reach the constant.
void NoCompression(ImageInfo *info)
{
  info->compression = ::NoCompression;
}

TEST(BMPWriter, HeaderChoicesAndRoundTrips)
{
  struct Case
  {
    const char *name, *tag;
    unsigned palette; // colours of a palette image, 0 for full colour
    bool matte, gamma, intent, uncompressed;
    // The values expected in the written file. Palettes grow to the next table size, so 3 colours
    // become 4 bits with 16 entries and 200 become 8 bits with 256. Compression 1 is RLE8,
    // expected only for the 8-bit palette under BMP, and 3 is bit fields, used here for matte.
    unsigned header_size, bits, compression, colors;
  } cases[] = {
      {"8-bit palette", "BMP", 200, false, false, false, false, 40, 8, 1, 256},
      {"8-bit palette, no compression", "BMP", 200, false, false, false, true, 40, 8, 0, 256},
      {"3 colours", "BMP", 3, false, false, false, false, 40, 4, 0, 16},
      {"2 colours", "BMP3", 2, false, false, false, false, 40, 1, 0, 2},
      {"palette as BMP2", "BMP2", 200, false, false, false, false, 12, 8, 0, 0},
      {"full colour", "BMP", 0, false, false, false, false, 40, 24, 0, 0},
      {"matte", "BMP", 0, true, false, false, false, 108, 32, 3, 0},
      {"matte as BMP3", "BMP3", 0, true, false, false, false, 40, 24, 0, 0},
      {"matte as BMP2", "BMP2", 0, true, false, false, false, 12, 24, 0, 0},
      {"palette with matte", "BMP", 16, true, false, false, false, 108, 32, 3, 0},
      {"gamma", "BMP", 0, false, true, false, false, 108, 24, 0, 0},
      {"rendering intent", "BMP", 0, false, false, true, false, 124, 24, 0, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    // Both branches yield a raw pointer that the new ImageListPtr takes over, hence the release().
    // A width of 37 makes rows need padding at 1, 4, 8 and 24 bits; at 24 bits, 111 bytes become
    // 112.
    ImageListPtr image(
        c.palette != 0 ? PaletteImage(c.palette, 37, 5)
                       : MakeImage(37, 5, c.matte ? Kind::DirectMatte : Kind::Direct).release());
    if (c.palette != 0 && c.matte)
    {
      EXPECT_TRUE(SetImageOpacity(image.get(), 100));
    }
    // Both fields are set in every case because either one can enlarge the header: gamma leads to
    // 108 bytes and an intent to 124.
    image->gamma = c.gamma ? 0.45455 : 0.0;
    image->rendering_intent = c.intent ? PerceptualIntent : UndefinedIntent;
    TempDir path_dir;
    const std::string path = path_dir.File("path.bmp");
    ASSERT_TRUE(EncodeToFile(c.tag, image.get(), path, c.uncompressed ? NoCompression : nullptr));
    const Written written = Inspect(ReadBytes(path).text());
    EXPECT_EQ(written.header_size, c.header_size);
    EXPECT_EQ(written.bits, c.bits);
    EXPECT_EQ(written.compression, c.compression);
    EXPECT_EQ(written.colors, c.colors);
    if (c.compression == 1)
    {
      // End of line followed by end of bitmap.
      EXPECT_EQ(written.bytes.substr(written.bytes.size() - 4), "\x00\x00\x00\x01"s);
    }
    ScopedException exception;
    ImageListPtr read = Read(written.bytes, exception);
    ASSERT_NE(read, nullptr) << exception.reason();
    EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
    // In this table, 32-bit files are the ones that carry alpha; BMP2 and BMP3 lose it.
    const bool keeps_matte = c.bits == 32;
    EXPECT_EQ(read->matte != 0, keeps_matte);
    // When alpha was dropped, the source no longer matches what was read, so the comparison is
    // skipped. Otherwise the round trip must be exact.
    if (keeps_matte || !c.matte)
    {
      EXPECT_EQ(OurRGBA(read.get()), OurRGBA(image.get()));
    }
    if (HavePillow())
    {
      // Compared with our own reading, not the source, so it also holds for files that lost their
      // alpha.
      EXPECT_EQ(PillowRGBA(path), OurRGBA(read.get()));
    }
  }
}

TEST(BMPInterchange, FilesOfPillowReadPixelEqual)
{
  if (!HavePillow())
    GTEST_SKIP() << "Pillow is not installed";
  // 53 columns leave a row that needs padding at 1, 8 and 24 bits.
  for (const char *mode : {"1", "L", "P", "RGB", "RGBA"})
  {
    SCOPED_TRACE(mode);
    TempDir path_dir;
    const std::string path = path_dir.File("path.bmp");
    ASSERT_TRUE(RunPython("(" + PillowPicture(mode, 53, 11) + ").save('" + path + "', 'BMP')"));
    ScopedException exception;
    ImageListPtr image = Decode("BMP", InFile(path), exception.get());
    ASSERT_NE(image, nullptr) << exception.reason();
    // The reference is Pillow's reading of the same file, not the picture it was asked to save.
    EXPECT_EQ(OurRGBA(image.get()), PillowRGBA(path));
  }
  // Variants Pillow reads but does not write, made here: both read alike.
  const std::string table =
      Entry(0, 0, 0) + Entry(200, 10, 10) + Entry(10, 200, 10) + Entry(10, 10, 200);
  const std::string os2 = LE32(12) + LE16(5) + LE16(2) + LE16(1) + LE16(8);
  std::string v4 = LE32(108) + InfoHeader(3, 2, 32, 3).substr(4) + LE32(0x00FF0000) +
                   LE32(0x0000FF00) + LE32(0x000000FF) + LE32(0xFF000000) + std::string(52, '\0');
  // Both rows of each variant differ, so a flipped row order would show. In the 16-bit variant,
  // 0x0421 has one step in each channel and tests how low values widen to 8 bits. The RLE4
  // absolute run of five takes three bytes and one of padding.
  const std::string variants[] = {
      BMPFile(InfoHeader(5, 2, 4, 0, 4), table, "\x01\x23\x10\x00\x32\x10\x30\x00"s),
      BMPFile(InfoHeader(3, 2, 16), "",
              "\x1f\x00\xe0\x03\x00\x7c\x00\x00\xff\x7f\x21\x04\x00\x00\x00\x00"s),
      BMPFile(InfoHeader(5, 2, 8, 1, 4), table,
              "\x02\x01\x00\x03\x02\x03\x01\x00\x00\x00\x05\x03\x00\x01"s),
      BMPFile(InfoHeader(5, 2, 4, 2, 4), table,
              "\x05\x12\x00\x00\x00\x05\x01\x23\x00\x00\x00\x01"s),
      BMPFile(os2, Entry(1, 2, 3, false) + Entry(250, 5, 6, false),
              "\x01\x00\x01\x00\x01\0\0\0\x00\x01\x01\x01\x00\0\0\0"s),
      BMPFile(
          v4, "",
          "\x01\x02\x03\xff\x04\x05\x06\x80\x07\x08\x09\x00\x11\x12\x13\x01\x14\x15\x16\x02\x17\x18\x19\xfe"s),
  };
  for (const std::string &bytes : variants)
  {
    // Traces the variant's position in the array. This works because bytes is a reference to the
    // element; a copy would have an unrelated address.
    SCOPED_TRACE(&bytes - variants);
    TempDir path_dir;
    const std::string path = path_dir.File("path.bmp");
    WriteBytes(path, bytes);
    ScopedException exception;
    ImageListPtr image = Decode("BMP", InFile(path), exception.get());
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
    EXPECT_EQ(OurRGBA(image.get()), PillowRGBA(path));
  }
}
} // namespace
