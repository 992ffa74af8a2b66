// PICT coder: detection, hand-made pictures of both versions, PackBits rows,
// round trips of colormapped, direct and matte images at the widths where the
// row rules change, the QuickTime JPEG opcode, profiles and hostile files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/common/coder_fixtures.h"
#include "coders/pict_codec.h"
#include "quarle/quarle.h"
#include "tests/common/byte_words.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace pict_test
{

using namespace coder_fixtures;
using coder_fixtures::Bytes;

namespace
{
using byte_words::BE16;
using byte_words::BE32;

// Packs the sides as four big-endian 16-bit words in the order top, left, bottom, right. The mask
// keeps the low 16 bits, so a negative side survives as two's complement: -1 becomes 0xFFFF, which
// the hostile table uses for bad tile bounds.
std::string Rect(int top, int left, int bottom, int right)
{
  return BE16(static_cast<unsigned>(top) & 0xffff) + BE16(static_cast<unsigned>(left) & 0xffff) +
         BE16(static_cast<unsigned>(bottom) & 0xffff) + BE16(static_cast<unsigned>(right) & 0xffff);
}
// The application header, picture size and frame.
std::string Header(int bottom, int right)
{
  // 512 zero bytes, a 2-byte size word and an 8-byte frame make 522 bytes, so whatever a test
  // appends starts at offset 522, where the magic test puts its signature. The size word stays 0
  // in these hand-made pictures.
  return std::string(512, '\0') + BE16(0) + Rect(0, 0, bottom, right);
}
// The version 2 opening: version opcode and the header opcode with its data.
std::string Version2()
{
  // 30 bytes in all. The first six, 00 11 02 FF 0C 00, are the signature that the magic test looks
  // for.
  return BE16(0x0011) + BE16(0x02FF) + BE16(0x0C00) + std::string(24, '\0');
}
// PixMap fields after the bounds.
std::string PixMapFields(unsigned pack_type, unsigned pixel_size, unsigned components)
{
  // Always 36 bytes, the 36 in the offset sums of the writer tests below. The resolutions are
  // 16.16 fixed point, so 72 is shifted left by 16. The pixel type is 16 for 32-bit direct pixels
  // and 0 for indexed ones. The component size stays 8 whatever the arguments, so a test that
  // needs another must build its own fields.
  return BE16(0) + BE16(pack_type) + BE32(0) + BE32(72 << 16) + BE32(72 << 16) +
         BE16(pixel_size == 32 ? 16 : 0) + BE16(pixel_size) + BE16(components) + BE16(8) + BE32(0) +
         BE32(0) + BE32(0);
}

Bytes ToBytes(const std::string &s)
{
  return Bytes(s.begin(), s.end());
}

// A colour table of two entries, black and white.
std::string BlackWhiteTable()
{
  // The count word holds the last index, 1 for two entries. Each entry is an index followed by
  // red, green and blue as 16-bit words, so the table takes 8 + 2 * 8 = 24 bytes. Index 0 is
  // black, which the overlong row test relies on.
  return BE32(0) + BE16(0) + BE16(1) + BE16(0) + BE16(0) + BE16(0) + BE16(0) + BE16(1) +
         BE16(0xFFFF) + BE16(0xFFFF) + BE16(0xFFFF);
}

ImageListPtr Read(const std::string &bytes, ScopedException &exception)
{
  const Bytes data = ToBytes(bytes);
  return Decode("PICT", data, exception.get());
}

// Uses an exception of its own, so a failed pixel fetch cannot disturb the one a test is about to
// check. The pixel is returned by value.
PixelPacket At(const Image *image, long x, long y)
{
  ScopedException exception;
  return AcquireOnePixel(image, x, y, exception.get());
}

Decoder PICTDecoder()
{
  return GetQuarleInfo("PICT", ScopedException().get())->decoder;
}

TEST(PICTMagic, SignatureAtOffset522)
{
  for (const char *tag : {"PICT", "PCT"})
  {
    const QuarleInfo *info = GetQuarleInfo(tag, ScopedException().get());
    ASSERT_NE(info, nullptr);
    // 528 is 522 plus the six signature bytes, the shortest input that can hold the signature.
    Bytes bytes(528, 0);
    const unsigned char signature[] = {0x00, 0x11, 0x02, 0xFF, 0x0C, 0x00};
    std::copy(std::begin(signature), std::end(signature), bytes.begin() + 522);
    EXPECT_TRUE(info->magic(bytes.data(), bytes.size()));
    // One byte less cuts the signature's last byte, so the check must respect the length it is
    // given even though the buffer goes on.
    EXPECT_FALSE(info->magic(bytes.data(), 527));
    // Changes only the last signature byte, to show that the comparison reaches the end of the
    // signature.
    bytes[527] = 0x01;
    EXPECT_FALSE(info->magic(bytes.data(), bytes.size()));
  }
}

TEST(PICTReader, MinimalVersion1PictureHasTheFrameSize)
{
  ScopedException exception;
  // Version 1 opcodes are single bytes: 0x11 with version 1, then 0xFF for the end. The literal
  // can be appended as a C string only because it holds no zero byte; data with zeros need an
  // explicit length, as in BitsRect.
  ImageListPtr image = Read(Header(20, 30) + "\x11\x01\xFF", exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 30u);
  EXPECT_EQ(image->rows, 20u);
  EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
}

TEST(PICTReader, MissingEndOpcodeKeepsThePicture)
{
  ScopedException exception;
  // The data stop right after an opcode, with no 0x00FF. The reader must return the image and
  // still record the early end in the exception.
  ImageListPtr image = Read(Header(4, 4) + Version2() + BE16(0x001E), exception);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(exception.reason(), "UnexpectedEndOfFile");
}

// A 1-bit BitsRect of two rows of 8 pixels with the given bounds; the frame
// is 8 x rows.
std::string BitsRect(int frame_rows, int bottom)
{
  // The row bytes word is 2 without the 0x8000 flag, which makes this a plain bitmap and not a
  // PixMap. Rows under 8 bytes are stored unpacked, so F0 00 and 0F 00 are the rows themselves,
  // and any further rows are zero. The bottom must be at least 2, since a smaller one would turn
  // into a huge padding count.
  return Header(frame_rows, 8) + Version2() + BE16(0x0090) + BE16(2) + Rect(0, 0, bottom, 8) +
         Rect(0, 0, bottom, 8) + Rect(0, 0, bottom, 8) + BE16(0) +
         std::string("\xF0\x00\x0F\x00", 4) +
         std::string(static_cast<std::size_t>(bottom - 2) * 2, '\0') + BE16(0x00FF);
}

TEST(PICTReader, OneBitBitmapDrawsOnlyOverTheWholeFrame)
{
  ScopedException exception;
  ImageListPtr image = Read(BitsRect(2, 2), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
  EXPECT_EQ(image->storage_class, PseudoClass);
  ASSERT_EQ(image->colors, 2u);
  // A bitmap carries no colour table, so the reader supplies one with white at index 0 and black
  // at index 1.
  EXPECT_EQ(image->colormap[0].red, 255);
  EXPECT_EQ(image->colormap[1].red, 0);
  EXPECT_EQ(At(image.get(), 0, 0).red, 0);   // bit set: black
  EXPECT_EQ(At(image.get(), 4, 0).red, 255); // bit clear: white
  // The second row is 0x0F, the reverse of the first, so the same column is now black. This
  // catches a reader that repeats row 0.
  EXPECT_EQ(At(image.get(), 4, 1).red, 0);
  // The same bitmap over part of a taller frame is dropped.
  image = Read(BitsRect(4, 2), exception);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->storage_class, DirectClass);
  // Row 0 of the bitmap is 0xF0, so drawing it would give columns 0 and 4 different values. Equal
  // values show that nothing was drawn.
  EXPECT_EQ(At(image.get(), 0, 0).red, At(image.get(), 4, 0).red);
}

// The packed row is length 9, then flag 7 for 8 literal bytes: reds 10 20, greens 30 40, blues 50
// 60 and two unused zeros. The first pixel is therefore (10, 30, 50) and the second (20, 40, 60).
// The destination rectangle has top 1 and left 3, which puts them at (3, 1) and (4, 1).
TEST(PICTReader, PixMapTileIsPlacedAtItsDestination)
{
  // A 2x1 DirectBitsRect at (3, 1) of a 6x3 frame: planes red, green, blue
  // of the two pixels, rows unpacked (6 row bytes).
  // Row bytes 8 are packed: one literal packet of 8 bytes.
  const std::string picture =
      Header(3, 6) + Version2() + BE16(0x009A) + BE32(0xFF) + BE16(0x8000 | 8) + Rect(0, 0, 1, 2) +
      PixMapFields(4, 32, 3) + Rect(0, 0, 1, 2) + Rect(1, 3, 2, 5) + BE16(64) +
      std::string("\x09\x07\x10\x20\x30\x40\x50\x60\x00\x00", 10) + BE16(0x00FF);
  ScopedException exception;
  ImageListPtr image = Read(picture, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  const PixelPacket first = At(image.get(), 3, 1), second = At(image.get(), 4, 1);
  EXPECT_EQ(first.red, 0x10);
  EXPECT_EQ(first.green, 0x30);
  EXPECT_EQ(first.blue, 0x50);
  EXPECT_EQ(second.red, 0x20);
  EXPECT_EQ(second.blue, 0x60);
  // Column 2 lies just left of the tile and must not receive its first pixel.
  EXPECT_NE(At(image.get(), 2, 1).red, 0x10);
}

TEST(PICTEncode, LongRunIsCutFromItsEnd)
{
  std::vector<unsigned char> packed;
  const Bytes row(300, 7);
  // The returned count includes the length field: 2 length bytes and 6 packed bytes make 8.
  EXPECT_EQ(EncodePICTImage(row, &packed), 8u);
  // A run flag stands for 257 minus its value. 0x81 is a run of 128, and 0xD5 (213) is a run of
  // 44, so 44 + 128 + 128 = 300. The short remainder comes first because the full runs are taken
  // from the end.
  EXPECT_EQ(packed, (std::vector<unsigned char>{0x00, 0x06, 0xD5, 7, 0x81, 7, 0x81, 7}));
  // Short rows take a one-byte length; a run of 129 leaves a literal of one.
  const Bytes run(129, 3);
  EXPECT_EQ(EncodePICTImage(run, &packed), 5u);
  EXPECT_EQ(packed, (std::vector<unsigned char>{0x04, 0x00, 3, 0x81, 3}));
  const Bytes mixed = {1, 2, 3, 3, 3, 3, 4, 5};
  EXPECT_EQ(EncodePICTImage(mixed, &packed), 9u);
  // The length 8 covers three packets: 0x01 for two literals, 0xFD (253) for a run of 257 - 253 =
  // 4, and 0x01 for two more literals. The vector is not cleared between calls, so each call must
  // replace its old contents.
  EXPECT_EQ(packed, (std::vector<unsigned char>{0x08, 0x01, 1, 2, 0xFD, 3, 0x01, 4, 5}));
}

// Pixels are taken from the high bits down: 0xE4 is 11 10 01 00 and gives 3, 2, 1, 0, while 0x5C
// gives 5 and then 12. At 8 bits the bytes pass through unchanged. The output is cleared between
// calls so that each expectation covers one call alone.
TEST(PICTEncode, ExpandGivesOneIndexPerPixel)
{
  std::vector<unsigned char> out;
  ExpandPICTBuffer(Bytes{0xA5}, 1, &out);
  EXPECT_EQ(out, (std::vector<unsigned char>{1, 0, 1, 0, 0, 1, 0, 1}));
  out.clear();
  ExpandPICTBuffer(Bytes{0xE4}, 2, &out);
  EXPECT_EQ(out, (std::vector<unsigned char>{3, 2, 1, 0}));
  out.clear();
  ExpandPICTBuffer(Bytes{0x5C, 0x01}, 4, &out);
  EXPECT_EQ(out, (std::vector<unsigned char>{5, 12, 0, 1}));
  out.clear();
  ExpandPICTBuffer(Bytes{9, 8}, 8, &out);
  EXPECT_EQ(out, (std::vector<unsigned char>{9, 8}));
}

// Each test gets its own fixture object and so its own temporary directory. Write uses one file
// name for every call and returns the bytes, so tests that loop compare those and not the file.
class PICTRoundTrip : public ::testing::Test
{
protected:
  Bytes Write(Image *image)
  {
    const std::string path = dir_.File("out.pict");
    EXPECT_TRUE(EncodeToFile("PICT", image, path)) << image->exception.reason;
    return ReadBytes(path);
  }
  TempDir dir_;
};

// Rows take one byte a pixel when colormapped and four when direct. Widths 7 and 8 straddle the 8
// row bytes at which packing starts for colormapped rows, as 1 and 2 do for direct ones. Widths
// 250 and 251 straddle the step to word lengths for colormapped rows, and 62 and 63 (248 and 252
// bytes) do so for direct rows.
TEST_F(PICTRoundTrip, EveryKindAtTheWidthsWhereRowRulesChange)
{
  for (const Kind kind : {Kind::Pseudo, Kind::Direct, Kind::DirectMatte})
    for (const unsigned long columns :
         {1ul, 2ul, 5ul, 7ul, 8ul, 16ul, 50ul, 51ul, 58ul, 62ul, 63ul, 250ul, 251ul})
    {
      SCOPED_TRACE(std::string(KindName(kind)) + " " + std::to_string(columns));
      ImageListPtr image = MakeImage(columns, 3, kind);
      const Bytes file = Write(image.get());
      ScopedException exception;
      ImageListPtr back = Decode("PICT", file, exception.get());
      ASSERT_NE(back, nullptr) << exception.reason();
      EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
      EXPECT_EQ(back->storage_class, kind == Kind::Pseudo ? PseudoClass : DirectClass);
      EXPECT_EQ(back->matte != 0, kind == Kind::DirectMatte);
      EXPECT_TRUE(SamePixels(image.get(), back.get()));
    }
}

TEST_F(PICTRoundTrip, ColormappedRowsArePackBitsWithByteLengths)
{
  ImageListPtr image = MakeImage(16, 2, Kind::Pseudo);
  const Bytes file = Write(image.get());
  // Picture size word: the file's length.
  EXPECT_EQ(file[512] << 8 | file[513], static_cast<int>(file.size() & 0xFFFF));
  const std::string text(file.begin(), file.end());
  // 0x8010 is the PixMap flag 0x8000 joined with 16 row bytes, one for each column.
  const std::size_t opcode = text.find(BE16(0x0098) + BE16(0x8010));
  ASSERT_NE(opcode, std::string::npos);
  // Row bytes, bounds, PixMap, colour table of 16 entries, rectangles, mode.
  std::size_t at = opcode + 2 + 2 + 8 + 36 + 8 + 16 * 8 + 16 + 2;
  // The position is now 202 bytes past the opcode, at the length byte of the first row. Each turn
  // packs the source indexes again and expects the file to hold exactly those bytes.
  for (long y = 0; y < 2; y++)
  {
    Bytes indexes;
    ScopedException exception;
    (void)AcquireImagePixels(image.get(), 0, y, 16, 1, exception.get());
    // GetIndexes names no row: it answers for the pixels acquired last, so it must follow the
    // acquire call for row y.
    const IndexPacket *p = GetIndexes(image.get());
    indexes.assign(p, p + 16);
    std::vector<unsigned char> packed;
    const std::size_t length = EncodePICTImage(indexes, &packed);
    // Stops the test before the ranges below could run past the end of the file.
    ASSERT_LE(at + length, file.size());
    EXPECT_EQ(
        Bytes(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + length)),
        Bytes(packed.begin(), packed.end()));
    // The stored length does not count itself, hence one less than the total.
    EXPECT_EQ(file[at], length - 1); // one length byte
    at += length;
  }
  EXPECT_EQ(text.substr(text.size() - 2), BE16(0x00FF));
}

// QuickDraw gives a packed row a word length only when its row bytes exceed
// 250: direct rows (4 bytes a pixel) up to 62 columns take one byte.
TEST_F(PICTRoundTrip, DirectRowsTakeAWordLengthAbove250Bytes)
{
  for (const unsigned long columns : {50ul, 51ul, 62ul, 63ul})
  {
    SCOPED_TRACE(columns);
    ImageListPtr image = MakeImage(columns, 3, Kind::Direct);
    const Bytes file = Write(image.get());
    const std::string text(file.begin(), file.end());
    const std::size_t row_bytes = 4 * columns;
    // The 0xFF long is the base address that precedes a direct PixMap. With 50 columns the row
    // bytes are 200, so the word searched for is 0x80C8.
    const std::size_t opcode = text.find(BE16(0x009A) + BE32(0xFF) + BE16(0x8000 | row_bytes));
    ASSERT_NE(opcode, std::string::npos);
    // Base address, row bytes, bounds, PixMap, rectangles, mode.
    std::size_t at = opcode + 2 + 4 + 2 + 8 + 36 + 16 + 2;
    // 62 columns make 248 bytes and keep a byte length; 63 make 252 and need a word.
    const bool word = row_bytes > 250;
    for (int y = 0; y < 3; y++)
    {
      ASSERT_LT(at + 1, file.size());
      // Walks the rows by their stored lengths alone, without unpacking them. If the writer chose
      // the wrong length size, the walk would drift and miss the end opcode.
      const std::size_t length = word ? file[at] << 8 | file[at + 1] : file[at];
      EXPECT_GT(length, 0u);
      at += (word ? 2 : 1) + length;
    }
    // The rows end where the end opcode starts (after a pad to an even offset).
    at += at & 1;
    // Compares all that is left, so a stray byte after the rows fails as well as a missing opcode.
    EXPECT_EQ(text.substr(at), BE16(0x00FF));
    ScopedException exception;
    ImageListPtr back = Decode("PICT", file, exception.get());
    ASSERT_NE(back, nullptr) << exception.reason();
    EXPECT_TRUE(SamePixels(image.get(), back.get()));
  }
  std::vector<unsigned char> packed;
  // Both rows pack into two runs of 2 bytes, 122 + 128 and 123 + 128. Only the length field grows,
  // from one byte to two, so the totals are 5 and 6.
  EXPECT_EQ(EncodePICTImage(Bytes(250, 1), &packed), 5u);
  EXPECT_EQ(EncodePICTImage(Bytes(251, 1), &packed), 6u);
}

// netpbm's ppmtopict writes a word length from 202 row bytes on, a byte
// below: both read as the source.
TEST_F(PICTRoundTrip, PpmtopictFilesReadAsTheSource)
{
  if (!RunTool("command -v ppmtopict >/dev/null"))
    GTEST_SKIP() << "ppmtopict is not installed";
  // Width 230 lies between the two rules, above the tool's 202 but not above 250, so the reader
  // cannot settle the length size from the row bytes alone.
  for (const unsigned long columns : {201ul, 230ul, 251ul})
  {
    SCOPED_TRACE(columns);
    ImageListPtr image = MakeImage(columns, 3, Kind::Direct);
    const std::string ppm = dir_.File("source.ppm"), pict = dir_.File("netpbm.pict");
    ASSERT_TRUE(EncodeToFile("PPM", image.get(), ppm));
    ASSERT_TRUE(RunTool("ppmtopict '" + ppm + "' > '" + pict + "' 2>/dev/null"));
    ScopedException exception;
    ImageListPtr back = Decode("PICT", ReadBytes(pict), exception.get());
    ASSERT_NE(back, nullptr) << exception.reason();
    EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
    EXPECT_EQ(Samples(back.get()), Samples(image.get()));
  }
}

TEST_F(PICTRoundTrip, MatteIsWrittenAsAFourthComponentBeforeRed)
{
  ImageListPtr image =
      MakeImage(80, 2,
                [](unsigned long x, unsigned long)
                { return Rgb(static_cast<int>(x), 100, 200, static_cast<int>(255 - x)); });
  image->matte = 1;
  const Bytes file = Write(image.get());
  const std::string text(file.begin(), file.end());
  // 80 columns of four bytes give 320 row bytes.
  const std::size_t opcode = text.find(BE16(0x009A) + BE32(0xFF) + BE16(0x8000 | 320));
  ASSERT_NE(opcode, std::string::npos);
  // Component count after pixel type and size.
  EXPECT_EQ(text.substr(opcode + 8 + 8 + 2 + 2 + 4 + 8, 6), BE16(16) + BE16(32) + BE16(4));
  ScopedException exception;
  ImageListPtr back = Decode("PICT", file, exception.get());
  ASSERT_NE(back, nullptr) << exception.reason();
  // The source opacity at column 10 is 255 - 10 = 245, while red is 10. The values differ, so
  // swapped components would show.
  EXPECT_EQ(At(back.get(), 10, 1).opacity, 245);
  EXPECT_EQ(At(back.get(), 10, 1).red, 10);
}

TEST_F(PICTRoundTrip, ProfilesTravelInLongComments)
{
  ImageListPtr image = MakeImage(9, 2, Kind::Direct);
  const std::string icc = "ICC-PROFILE-BYTES", iptc = "\x1c\x02\x05\x00\x04Name";
  // The buffers are handed over to the image and are not freed here.
  image->color_profile.info = static_cast<unsigned char *>(AcquireMemory(icc.size()));
  std::memcpy(image->color_profile.info, icc.data(), icc.size());
  image->color_profile.length = icc.size();
  image->iptc_profile.info = static_cast<unsigned char *>(AcquireMemory(iptc.size()));
  std::memcpy(image->iptc_profile.info, iptc.data(), iptc.size());
  image->iptc_profile.length = iptc.size();
  const Bytes file = Write(image.get());
  ScopedException exception;
  ImageListPtr back = Decode("PICT", file, exception.get());
  ASSERT_NE(back, nullptr) << exception.reason();
  // The length is asserted before the string is built, because the string reads that many bytes
  // from the profile's pointer.
  ASSERT_EQ(back->color_profile.length, icc.size());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(back->color_profile.info), icc.size()), icc);
  ASSERT_EQ(back->iptc_profile.length, iptc.size());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(back->iptc_profile.info), iptc.size()), iptc);
  EXPECT_TRUE(SamePixels(image.get(), back.get()));
}

TEST_F(PICTRoundTrip, JPEGOpcodeIsPlacedAndTheZeroRowsAreNotDrawn)
{
  ImageListPtr image = MakeImage(64, 48, PhotoPixel);
  image->compression = JPEGCompression;
  const Bytes file = Write(image.get());
  const std::string text(file.begin(), file.end());
  const std::size_t jpeg = text.find(BE16(0x8200));
  const std::size_t direct = text.find(BE16(0x009A) + BE32(0xFF));
  ASSERT_NE(jpeg, std::string::npos);
  ASSERT_NE(direct, std::string::npos);
  // The JPEG data must come first, with the direct PixMap of zero rows after it.
  EXPECT_LT(jpeg, direct);
  // The codec name stands 78 bytes past the opcode: 2 for the opcode, 4 for its length and 72 into
  // its data.
  EXPECT_EQ(text.substr(jpeg + 2 + 4 + 2 + 36 + 4 + 8 + 2 + 8 + 4 + 4 + 4, 4), "jpeg");
  ScopedException exception;
  ImageListPtr back = Decode("PICT", file, exception.get());
  ASSERT_NE(back, nullptr) << exception.reason();
  ASSERT_EQ(back->columns, 64u);
  ASSERT_EQ(back->rows, 48u);
  const Bytes a = Samples(image.get()), b = Samples(back.get());
  ASSERT_EQ(a.size(), b.size());
  double total = 0;
  // Sums the absolute differences over all samples; dividing by their count gives the mean error.
  // The sizes were asserted equal above, so one index serves both.
  for (std::size_t i = 0; i < a.size(); i++)
    total += std::abs(a[i] - b[i]);
  // JPEG's loss on this textured picture stays near 6 levels; the zero rows
  // drawn over it would leave black, over 100 levels away.
  EXPECT_LT(total / static_cast<double>(a.size()), 12.0);
}

TEST_F(PICTRoundTrip, EveryTruncationEndsCleanly)
{
  // Every prefix of a file with a colour table, packed rows and a JPEG
  // opcode either fails or keeps the picture with the end of file noted.
  ImageListPtr image = MakeImage(12, 3, Kind::DirectMatte);
  image->compression = JPEGCompression;
  const Bytes file = Write(image.get());
  // The first function decodes a prefix of the given length. The second demands that a picture
  // kept from a cut file carries a warning or error, so a silent success fails.
  ExpectCutsEndCleanly(
      file.size(),
      [&](std::size_t length, ExceptionInfo *exception)
      {
        return Decode("PICT", Bytes(file.begin(), file.begin() + static_cast<long>(length)),
                      exception);
      },
      [](std::size_t, const Image *, const ExceptionInfo &exception)
      { EXPECT_NE(exception.severity, UndefinedException); },
      TruncationCuts{0, 0, 7});
}

TEST_F(PICTRoundTrip, WriterRefusesRowsItsRowBytesCannotHold)
{
  // 8192 direct pixels need 32768 row bytes, or 0x8000, the very bit that marks a PixMap in the
  // same word. 8191 columns would need 32764, which still fits in the lower 15 bits.
  ImageListPtr image = MakeImage(8192, 1, Kind::Direct);
  EXPECT_FALSE(EncodeToFile("PICT", image.get(), dir_.File("wide.pict")));
  EXPECT_STREQ(image->exception.reason, "WidthOrHeightExceedsLimit");
}

TEST(PICTReader, HostileFilesFail)
{
  // A sound opening shared by the later cases, so that each fails at the opcode appended to it and
  // not earlier.
  const std::string v2 = Header(4, 8) + Version2();
  const std::string colour_table = BlackWhiteTable();
  // Each case gives a name, the file's bytes and the reason expected. The huge sizes are legal
  // 16-bit values, refused only because so few bytes follow them. The empty rectangles have two
  // equal sides, such as left and right both 5, or top and bottom both 2.
  const HostileInput inputs[] = {
      {"no version opcode", Header(4, 8) + "\x12\x34", "NotAPICTImageFile"},
      {"version 3", Header(4, 8) + "\x11\x03", "NotAPICTImageFile"},
      {"empty frame", Header(0, 8) + Version2() + BE16(0x00FF), "NegativeOrZeroImageSize"},
      {"huge frame in a tiny file", Header(32000, 32000) + Version2() + BE16(0x00FF),
       "InsufficientImageDataInFile"},
      {"negative tile bounds",
       v2 + BE16(0x0098) + BE16(0x8000 | 8) + Rect(-1, 0, 2, 8) + PixMapFields(0, 8, 1) +
           colour_table,
       "ImproperImageHeader"},
      {"tile of no width",
       v2 + BE16(0x0098) + BE16(0x8000 | 8) + Rect(0, 5, 2, 5) + PixMapFields(0, 8, 1) +
           colour_table,
       "ImproperImageHeader"},
      {"huge tile in a tiny file",
       v2 + BE16(0x0098) + BE16(0x8000 | 200) + Rect(0, 0, 30000, 30000) + PixMapFields(0, 8, 1) +
           colour_table + Rect(0, 0, 30000, 30000) + Rect(0, 0, 30000, 30000) + BE16(0) +
           std::string(64, '\x01'),
       "InsufficientImageDataInFile"},
      {"five components",
       v2 + BE16(0x009A) + BE32(0xFF) + BE16(0x8000 | 32) + Rect(0, 0, 4, 8) +
           PixMapFields(4, 32, 5),
       "ImproperImageHeader"},
      {"direct pixmap of 8 bits",
       v2 + BE16(0x009A) + BE32(0xFF) + BE16(0x8000 | 8) + Rect(0, 0, 4, 8) + PixMapFields(0, 8, 1),
       "ImproperImageHeader"},
      {"short QuickTime opcode", v2 + BE16(0x8200) + BE32(100) + std::string(200, '\0'),
       "ImproperImageHeader"},
      {"unknown pattern type", v2 + BE16(0x0012) + BE16(7) + std::string(8, '\0'),
       "UnknownPatternType"},
      {"clip of no size", v2 + BE16(0x0001) + BE16(10) + Rect(2, 2, 2, 9),
       "NegativeOrZeroImageSize"},
  };
  std::vector<HostileInput> table(std::begin(inputs), std::end(inputs));
  ExpectHostileInputsFail(PICTDecoder(), "PICT", table);
}

TEST(PICTReader, OverlongPackedRowLeavesTheRestZero)
{
  // A colormapped 8x2 PixMap with 300 row bytes (word lengths) whose first
  // row claims 0xFFFF packed bytes.
  const std::string colour_table = BlackWhiteTable();
  // 300 row bytes for only 8 pixels exceed 250, so each row length is read as a word. That lets
  // the first row claim 0xFFFF, or 65535 bytes, far over 300.
  const std::string picture = Header(2, 8) + Version2() + BE16(0x0098) + BE16(0x8000 | 300) +
                              Rect(0, 0, 2, 8) + PixMapFields(0, 8, 1) + colour_table +
                              Rect(0, 0, 2, 8) + Rect(0, 0, 2, 8) + BE16(0) + BE16(0xFFFF) +
                              std::string(10, '\0') + BE16(0x00FF);
  ScopedException exception;
  ImageListPtr image = Read(picture, exception);
  // The bad row does not lose the picture: the image is returned and the error recorded beside it.
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(exception.reason(), "UnableToUncompressImage");
  EXPECT_EQ(exception.description(), "scanline length exceeds row bytes");
  // The pixel lies in the second row, after the bad one. White is index 1, so black here shows
  // that the index stayed 0.
  EXPECT_EQ(At(image.get(), 3, 1).red, 0); // index 0: black entry
}
} // namespace
} // namespace pict_test
