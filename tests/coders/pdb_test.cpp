// PDB coder: ImageViewer records of 1, 2 and 4 bits, plain and run-length,
// the comment record, bitmap records (palette, zlib, interlace, bitmap
// arrays), the writer's layout and run bytes, and hostile databases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zlib.h>

#include "tests/common/coder_fixtures.h"
#include "quarle/quarle.h"
#include "tests/common/byte_words.h"

using namespace coder_fixtures;

namespace
{
using byte_words::BE16;
using byte_words::BE32;
using byte_words::LE16;
using byte_words::LE32;

// Takes ints and narrows them here, so callers can list values up to 0xFF without a cast for each.
std::string Bytes(std::initializer_list<int> values)
{
  std::string s;
  for (int v : values)
    s += static_cast<char>(v);
  return s;
}

// The header is 78 bytes: name 32, 28 zeros, type and creator at 60, a zero word at 68, the
// next-list word at 72 and the record count at 76. The record entries follow directly.
std::string DatabaseHeader(const char *type_creator, unsigned records, std::uint32_t next = 0)
{
  std::string name(32, '\0');
  // Replaces four zeros with four letters, so the name field keeps its 32 bytes.
  name.replace(0, 4, "test");
  return name + std::string(28, '\0') + std::string(type_creator, 8) + BE32(0) + BE32(next) +
         BE16(records);
}

// A record entry is 8 bytes: a big-endian offset from the start of the file, three tag bytes and
// the record's number. HostileDatabasesFail damages one of the tag bytes.
std::string Entry(std::uint32_t offset, int number)
{
  return BE32(offset) + Bytes({0x40, 0x6F, 0x80, number});
}

// An ImageViewer database of one image record (and a comment when given).
std::string Viewer(int version, int type, unsigned width, unsigned height, const std::string &data,
                   const std::string &comment = "")
{
  const unsigned records = comment.empty() ? 1 : 2;
  // The first record starts after the header and its entries: at 86 with one record, at 94 when a
  // comment adds a second entry.
  const std::uint32_t image_offset = 78 + 8 * records;
  std::string file = DatabaseHeader("vIMGView", records) + Entry(image_offset, 0);
  if (!comment.empty())
    file += Entry(static_cast<std::uint32_t>(image_offset + 58 + data.size()), 1);
  // The image record's header is 58 bytes: 32 zeros, version at 32, type at 33, 16 more zeros, two
  // 0xFFFF words, then width at 54 and height at 56. The comment offset above counts on that 58.
  std::string record(32, '\0');
  record += static_cast<char>(version);
  record += static_cast<char>(type);
  record += std::string(16, '\0') + BE16(0xFFFF) + BE16(0xFFFF) + BE16(width) + BE16(height);
  return file + record + data + comment;
}

ImageListPtr Read(const std::string &bytes, ScopedException &exception,
                  const std::function<void(ImageInfo *)> &adjust = nullptr)
{
  // The qualified name picks the fixture's byte container; a plain Bytes would find the function
  // defined above in this namespace.
  return Decode("PDB", coder_fixtures::Bytes(bytes.begin(), bytes.end()), exception.get(), adjust);
}

// Acquires a one-pixel region and then reads its index, in that order, because GetIndexes refers
// to the region acquired last. A failure to acquire is not reported to the caller.
IndexPacket IndexAt(Image *image, long x, long y)
{
  ScopedException exception;
  (void)AcquireImagePixels(image, x, y, 1, 1, exception.get());
  return GetIndexes(image)[0];
}

PixelPacket At(const Image *image, long x, long y)
{
  ScopedException exception;
  return AcquireOnePixel(image, x, y, exception.get());
}

// Stored values count down from white, so an index is the highest level minus the value: at 4
// bits, value 0 becomes index 15 and 0x0F becomes 0.
TEST(PDBReader, ImageViewerGrayLevels)
{
  ScopedException exception;
  // Version 0, type 2: 4 bits, 16 columns; value 0 is white.
  std::string row = Bytes({0x0F, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE});
  ImageListPtr image = Read(Viewer(0, 2, 16, 1, row), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 16U);
  EXPECT_EQ(image->colors, 16U);
  EXPECT_EQ(image->storage_class, PseudoClass);
  EXPECT_EQ(IndexAt(image.get(), 0, 0), 15);
  EXPECT_EQ(At(image.get(), 0, 0).red, 255);
  EXPECT_EQ(IndexAt(image.get(), 1, 0), 0);
  // Column 3 is the low nibble of the second byte, 0x12, so its value 2 gives 15 - 2 = 13.
  EXPECT_EQ(IndexAt(image.get(), 3, 0), 13);
  // Type 0xFF: one bit, set bits black; run-length packets (a run of 3
  // then a literal of 1).
  image = Read(Viewer(1, 0xFF, 8, 4, Bytes({0x82, 0xF0, 0x00, 0x01})), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->colors, 2U);
  // The packets unpack to four one-byte rows: 0x82 repeats 0xF0 for 0x82 - 0x7F = 3 rows, and 0x00
  // introduces the single literal 0x01. Row 2 is therefore black on its left half, and row 3 black
  // in column 7 alone.
  EXPECT_EQ(At(image.get(), 0, 2).red, 0);
  EXPECT_EQ(At(image.get(), 4, 2).red, 255);
  EXPECT_EQ(At(image.get(), 7, 3).red, 0);
  EXPECT_EQ(At(image.get(), 6, 3).red, 255);
  // Type 0: two bits; a width that is not a multiple of four ends rows
  // with a partial byte.
  image = Read(Viewer(0, 0, 5, 2, Bytes({0x1B, 0xC0, 0xE4, 0x00})), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  // Five pixels of two bits need two bytes a row. 0x1B holds the values 0, 1, 2, 3, which become
  // indexes 3, 2, 1, 0; the fifth pixel comes from the top two bits of 0xC0, value 3, index 0.
  EXPECT_EQ(IndexAt(image.get(), 0, 0), 3);
  EXPECT_EQ(IndexAt(image.get(), 3, 0), 0);
  // If the partial byte were skipped or shared between rows, this pixel and the second row would
  // both shift.
  EXPECT_EQ(IndexAt(image.get(), 4, 0), 0);
  EXPECT_EQ(IndexAt(image.get(), 0, 1), 0);
  EXPECT_EQ(IndexAt(image.get(), 4, 1), 3);
  // The three reads share one exception, so this line also shows that none of them recorded a
  // warning.
  EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
}

TEST(PDBReader, CommentRecordAndPing)
{
  ScopedException exception;
  // The comment is the last record and carries no terminator, so its length has to come from the
  // end of the file.
  ImageListPtr image = Read(Viewer(0, 0xFF, 8, 1, Bytes({0x55}), "a note"), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  const ImageAttribute *comment = GetImageAttribute(image.get(), "comment");
  ASSERT_NE(comment, nullptr);
  EXPECT_STREQ(comment->value, "a note");
  // A ping still has to report the size. The data are complete for it: 16 columns at 4 bits are 8
  // bytes, times 3 rows is 24.
  image = Read(Viewer(0, 2, 16, 3, std::string(24, '\0')), exception,
               [](ImageInfo *info) { info->ping = 1; });
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->rows, 3U);
  // Run-length data that end early are reported with the image.
  ScopedException short_data;
  // 0x83 0x11 unpacks to four bytes where two rows of 8 are needed; the image is returned and the
  // shortage recorded.
  image = Read(Viewer(1, 2, 16, 2, Bytes({0x83, 0x11})), short_data);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(short_data.reason(), "UnexpectedEndOfFile");
}

// A bitmap database: one record holding the 40-byte header, palette and data.
std::string Bitmap(unsigned width, unsigned height, unsigned bits, std::uint32_t compression,
                   const std::string &palette, const std::string &data)
{
  // The fields add up to the 40 that the first word announces. The 3 and the 4 are the
  // resolutions; BitmapRecords reads the 3 back as x_resolution.
  std::string header = LE32(40) + LE32(width) + LE32(height) + LE16(1) + LE16(bits) +
                       LE32(compression) + LE32(0) + LE32(3) + LE32(4) + LE32(0) + LE32(0);
  // With a single record the bitmap begins at 78 + 8 = 86.
  return DatabaseHeader("BMPFDOB_", 1) + Entry(86, 0) + header + palette + data;
}

std::string Deflate(const std::string &raw)
{
  // The buffer starts at the largest size zlib may need. compress then stores the real size in
  // length, and the string is cut to it, so no padding follows the stream.
  uLongf length = compressBound(raw.size());
  std::string out(length, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef *>(out.data()), &length,
                     reinterpret_cast<const Bytef *>(raw.data()), raw.size()),
            Z_OK);
  out.resize(length);
  return out;
}

TEST(PDBReader, BitmapRecords)
{
  std::string palette;
  for (int i = 0; i < 256; i++)
    palette += Bytes({i, 255 - i, 7}); // blue, green, red
  // 4x5 at 8 bits, rows padded to 4; stored interlaced: row 0, then row 4
  // (k = 4), row 2 (k = 2), rows 1 and 3 (k = 1).
  std::string rows[5];
  for (int y = 0; y < 5; y++)
    rows[y] = Bytes({y * 10, y * 10 + 1, y * 10 + 2, y * 10 + 3});
  const std::string stored = rows[0] + rows[4] + rows[2] + rows[1] + rows[3];
  ScopedException exception;
  // The compression word is split by bytes: 1 in the lowest selects zlib and 1 in the highest
  // selects interlacing. HostileDatabasesFail puts bad values in these bytes and in the filter
  // byte between them.
  ImageListPtr image = Read(Bitmap(4, 5, 8, 0x01000001, palette, Deflate(stored)), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->x_resolution, 3);
  // Each stored value is row * 10 + column, so a row put in the wrong place shows up as a wrong
  // tens digit.
  for (int y = 0; y < 5; y++)
    EXPECT_EQ(IndexAt(image.get(), 2, y), y * 10 + 2) << y;
  // The pixel holds index 3 * 10 + 1 = 31, and palette entry 31 is stored as blue 31, green 224,
  // red 7. Reading the triple in red-first order would swap the outer two.
  const PixelPacket p = At(image.get(), 1, 3);
  EXPECT_EQ(p.red, 7);
  EXPECT_EQ(p.green, 255 - 31);
  EXPECT_EQ(p.blue, 31);
  // 4 bits, high nibble first, plain rows.
  std::string palette16;
  for (int i = 0; i < 16; i++)
    palette16 += Bytes({i * 16, i * 16, i * 16});
  image = Read(Bitmap(3, 1, 4, 0, palette16, Bytes({0x12, 0xF0, 0, 0})), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  // Three pixels of 4 bits take a byte and a half, padded to 4 bytes: 0x12 0xF0 gives 1, 2 and 15,
  // and the last low nibble is unused.
  EXPECT_EQ(IndexAt(image.get(), 0, 0), 1);
  EXPECT_EQ(IndexAt(image.get(), 1, 0), 2);
  EXPECT_EQ(IndexAt(image.get(), 2, 0), 15);
  // A record of the header alone: a descending gray ramp, the rows in the
  // next record.
  std::string ramp = Bitmap(8, 1, 1, 0, "", Bytes({0x80, 0, 0, 0}));
  // Ten bytes, the count and one entry, become eighteen with two entries. That moves the 40-byte
  // header to 94, so the pixel rows, now a record of their own, start at 134.
  ramp.replace(76, 10, BE16(2) + Entry(94, 0) + Entry(134, 0));
  image = Read(ramp, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->colors, 2U);
  // In a descending ramp index 0 is white and index 1 black, so the set bit of 0x80 makes pixel 0
  // black and the clear bits leave the others white.
  EXPECT_EQ(At(image.get(), 0, 0).red, 0);
  EXPECT_EQ(At(image.get(), 1, 0).red, 255);
}

TEST(PDBReader, BitmapArrayNamesItsRecord)
{
  // Record 0: a "BX" array whose second entry is the "BM" bitmap; record 1
  // the bitmap, record 2 what follows it.
  std::string array = BE16(0x4258) + BE16(0) + BE32(2) + BE16(0) + BE16(0x4141) + BE32(0) +
                      BE16(0) + BE16(0x424D) + BE32(0);
  // A 2x1 bitmap at 8 bits: the 40-byte header, 768 palette bytes of 9, and one row padded to four
  // bytes.
  std::string bitmap = LE32(40) + LE32(2) + LE32(1) + LE16(1) + LE16(8) + LE32(0) + LE32(0) +
                       LE32(0) + LE32(0) + LE32(0) + LE32(0) + std::string(768, '\x09') +
                       Bytes({4, 5, 0, 0});
  // Three entries of 8 bytes put the first record at 78 + 24 = 102. The array takes 24 bytes, so
  // the bitmap starts at 126.
  const std::uint32_t first = 78 + 24;
  const std::uint32_t second = first + static_cast<std::uint32_t>(array.size());
  const std::uint32_t third = second + static_cast<std::uint32_t>(bitmap.size());
  const std::string file = DatabaseHeader("BMPFDOB_", 3) + Entry(first, 0) + Entry(second, 0) +
                           Entry(third, 0) + array + bitmap + "tail";
  ScopedException exception;
  ImageListPtr image = Read(file, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  // The "BM" entry stands at position 1 of the array, and the bitmap is in record 1.
  EXPECT_EQ(IndexAt(image.get(), 1, 0), 5);
  EXPECT_EQ(At(image.get(), 1, 0).red, 9);
}

TEST(PDBReader, HostileDatabasesFail)
{
  std::string bad_tag = Viewer(0, 2, 16, 1, std::string(8, '\0'));
  // The entries start at 78, and byte 5 of the first is the middle tag byte, 0x6F in a good
  // database.
  bad_tag[78 + 5] = 0x00;
  // An array of one entry whose type is not 0x424D, so nothing in it leads to a bitmap.
  std::string array_without_bitmap = DatabaseHeader("BMPFDOB_", 1) + Entry(86, 0) + BE16(0x4258) +
                                     BE16(0) + BE32(1) + BE16(0) + BE16(0x4141) + BE32(0);
  // Each entry must fail with its own reason. "short rows" gives 4 of the 8 bytes two rows need: a
  // bitmap cut short is refused, while ImageViewer data that end early still yield an image.
  const HostileInput inputs[] = {
      {"next record list", DatabaseHeader("vIMGView", 1, 5) + std::string(80, '\0'),
       "MultipleRecordListNotSupported"},
      {"unknown type", DatabaseHeader("TEXtREAd", 1) + std::string(80, '\0'),
       "NotASupportedImageFile"},
      {"short header", DatabaseHeader("vIMGView", 1).substr(0, 70), "ImproperImageHeader"},
      {"record tag", bad_tag, "CorruptPDBImage"},
      {"zero width", Viewer(0, 2, 0, 1, ""), "NegativeOrZeroImageSize"},
      {"huge from little data", Viewer(0, 2, 65520, 65535, std::string(8, '\0')),
       "InsufficientImageDataInFile"},
      {"version 2", Viewer(2, 2, 16, 1, std::string(8, '\0')), "UnrecognizedCompressionType"},
      {"3 bits", Bitmap(4, 1, 3, 0, "", std::string(4, '\0')), "UnsupportedFormat"},
      {"16 bits", Bitmap(4, 1, 16, 0, "", std::string(8, '\0')), "UnsupportedFormat"},
      {"bad zlib", Bitmap(4, 1, 8, 1, std::string(768, '\0'), "not zlib data"),
       "DecompressionError"},
      {"filter", Bitmap(4, 1, 8, 0x010000, std::string(768, '\0'), std::string(4, '\0')),
       "UnrecognizedFilterType"},
      {"interlace", Bitmap(4, 1, 8, 0x02000000, std::string(768, '\0'), std::string(4, '\0')),
       "UnrecognizedInterlacingType"},
      {"compression 2", Bitmap(4, 1, 8, 2, std::string(768, '\0'), std::string(4, '\0')),
       "UnrecognizedCompressionType"},
      {"short rows", Bitmap(4, 2, 8, 0, std::string(768, '\0'), std::string(4, '\0')), "IOError"},
      {"array without bitmap", array_without_bitmap, "NoImageDataFound"},
  };
  for (const HostileInput &input : inputs)
  {
    SCOPED_TRACE(input.name);
    ScopedException exception;
    EXPECT_EQ(Read(input.bytes.text(), exception), nullptr);
    EXPECT_EQ(exception.reason(), input.reason);
  }
}

// Encodes to a temporary file and returns its bytes, read before the directory object goes out of
// scope. The two time fields are zeroed so that the result does not depend on the clock.
std::string Written(Image *image, const std::function<void(ImageInfo *)> &adjust = nullptr)
{
  TempDir path_dir;
  const std::string path = path_dir.File("path.pdb");
  EXPECT_TRUE(EncodeToFile("PDB", image, path, adjust)) << image->exception.reason;
  std::string bytes = ReadBytes(path).text();
  // Creation and modification times.
  if (bytes.size() >= 44)
    bytes.replace(36, 8, std::string(8, '\0'));
  return bytes;
}

// Expected offsets follow from one record: header at 86, packed data at 86 + 58 = 144. The first
// byte there, 0x13 = 19, announces a literal of 19 + 1 = 20 bytes.
TEST(PDBWriter, BilevelLayoutAndRoundTrip)
{
  ImageListPtr image = MakeImage(10, 10,
                                 [](unsigned long x, unsigned long y)
                                 { return (x + y) % 3 == 0 ? Rgb(0, 0, 0) : Rgb(255, 255, 255); });
  const std::string file = Written(image.get());
  EXPECT_EQ(file.substr(60, 8), "vIMGView");
  EXPECT_EQ(file.substr(72, 6), BE32(0) + BE16(1));
  EXPECT_EQ(file.substr(78, 8), Entry(86, 0));
  EXPECT_EQ(file[86 + 32], 1);                       // run-length
  EXPECT_EQ(file[86 + 33], static_cast<char>(0xFF)); // one bit
  // The width is stored as 16 although the image has 10 columns: it is rounded up to a multiple of
  // 16, which gives two bytes a row at one bit.
  EXPECT_EQ(file.substr(86 + 50, 8), BE16(0xFFFF) + BE16(0xFFFF) + BE16(16) + BE16(10));
  // Rows of two bytes, pixels 0, 3, 6, 9 of row 0 black (0x92 0x40): one
  // literal of all 20 bytes.
  EXPECT_EQ(file.substr(144, 5), Bytes({0x13, 0x92, 0x40, 0x24, 0x80}));
  ScopedException exception;
  ImageListPtr back = Read(file, exception);
  ASSERT_NE(back, nullptr) << exception.reason();
  EXPECT_EQ(back->columns, 16U);
  EXPECT_EQ(back->colors, 2U);
  for (unsigned long y = 0; y < 10; y++)
    for (unsigned long x = 0; x < 16; x++)
      EXPECT_EQ(At(back.get(), static_cast<long>(x), static_cast<long>(y)).red,
                x < 10 && (x + y) % 3 == 0 ? 0 : 255)
          << x << "," << y;
}

TEST(PDBWriter, RunBytesCommentAndGrayLevels)
{
  // 16 columns at 4 bits: eight black pixels (four 0xFF bytes), two white
  // (0x00), then 0x12 0x34 0x56 as gray levels.
  const int levels[16] = {0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 238, 221, 204, 187, 170, 153};
  ImageListPtr image = MakeImage(
      16, 1, [&](unsigned long x, unsigned long) { return Rgb(levels[x], levels[x], levels[x]); });
  // The attribute makes the writer add a second record, so both entries come first and the image
  // record moves to 94.
  ASSERT_TRUE(SetImageAttribute(image.get(), "comment", "hello"));
  const std::string file = Written(image.get());
  EXPECT_EQ(file.substr(76, 2), BE16(2));
  // 0x83 repeats 0xFF four times. The one white byte is too short for a run and joins the literal:
  // 0x03 announces the four bytes 0x00 0x12 0x34 0x56. Level 238 is 14 * 17, so its stored value
  // is 15 - 14 = 1.
  const std::string data = Bytes({0x83, 0xFF, 0x03, 0x00, 0x12, 0x34, 0x56});
  // The image record takes 58 bytes of header and 7 of data, so the comment starts at 94 + 65 =
  // 159.
  EXPECT_EQ(file.substr(78, 16), Entry(94, 0) + Entry(94 + 58 + 7, 1));
  // Type 2 is four bits a pixel, chosen here without any depth being requested.
  EXPECT_EQ(file[94 + 33], 2);
  EXPECT_EQ(file.substr(94 + 58), data + "hello");
  ScopedException exception;
  ImageListPtr back = Read(file, exception);
  ASSERT_NE(back, nullptr) << exception.reason();
  EXPECT_STREQ(GetImageAttribute(back.get(), "comment")->value, "hello");
  for (unsigned long x = 0; x < 16; x++)
    EXPECT_EQ(At(back.get(), static_cast<long>(x), 0).red, levels[x]) << x;
  // Two bits on request; long runs split at 128 bytes.
  ImageListPtr gray = MakeImage(1040, 1,
                                [](unsigned long x, unsigned long)
                                { return x < 1024 ? Rgb(85, 85, 85) : Rgb(255, 255, 255); });
  // Gray 85 is level 1 of 0 to 3 and is stored as 3 - 1 = 2, so four pixels make 0xAA. 1024 such
  // pixels are 256 bytes, twice the longest run, whose count byte is 0x7F + 128 = 0xFF.
  const std::string two = Written(gray.get(), [](ImageInfo *info) { info->depth = 2; });
  EXPECT_EQ(two[86 + 33], 0);
  // 1024 pixels of level 2 (0xAA bytes): two runs of 128, then 4 zero bytes.
  EXPECT_EQ(two.substr(86 + 58), Bytes({0xFF, 0xAA, 0xFF, 0xAA, 0x83, 0x00}));
}
} // namespace
