// Icon and cursor reader: colour and mask rows, several entries, alpha,
// PNG entries, hostile directories, and interchange with Pillow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/coders/bitmap_bytes.h"
#include "coders/bmp_codec.h"
#include "tests/common/coder_fixtures.h"
#include "tests/common/raster_oracle.h"
#include "quarle/quarle.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace icon_test
{

using namespace bitmap_bytes;
using namespace coder_fixtures;
using namespace raster_oracle;
using namespace std::string_literals;

namespace
{
ImageListPtr Read(const std::string &bytes, ScopedException &exception)
{
  return Decode("ICO", bytes, exception.get());
}

// The bitmap of one entry: header (height twice the rows), colour table,
// colour rows and mask rows, each row padded to 4 bytes.
std::string EntryBitmap(int width, int height, unsigned bits, const std::string &table,
                        const std::string &colour_rows, const std::string &mask_rows)
{
  return InfoHeader(width, 2 * height, bits) + table + colour_rows + mask_rows;
}

// An icon file (type 1) or cursor (type 2) holding the entries' data.
std::string IconFile(unsigned type, const std::vector<std::string> &entries,
                     int count_override = -1)
{
  std::string directory = LE16(0) + LE16(type) +
                          LE16(count_override >= 0 ? static_cast<unsigned>(count_override)
                                                   : static_cast<unsigned>(entries.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
  std::string data;
  for (const std::string &entry : entries)
  {
    // Width, height and bit count as the entry's own header gives them.
    const bool bitmap = entry.size() >= 40 && entry[0] == 40;
    const char width = bitmap ? entry[4] : '\0';
    const char height = bitmap ? static_cast<char>(static_cast<unsigned char>(entry[8]) / 2) : '\0';
    const unsigned bits = bitmap ? static_cast<unsigned char>(entry[14]) : 0;
    directory += std::string{width, height, '\0', '\0'} + LE16(1) + LE16(bits) +
                 LE32(static_cast<std::uint32_t>(entry.size())) + LE32(offset);
    offset += static_cast<std::uint32_t>(entry.size());
    data += entry;
  }
  return directory + data;
}

// A 16x16 1-bit entry: colour index 1 on the left half, mask set on the top row.
std::string MonoEntry()
{
  std::string colour, mask;
  for (int r = 0; r < 16; r++)
  {
    colour += "\xff\x00\x00\x00"s;
    mask += r == 15 ? "\xff\xff\x00\x00"s : std::string(4, '\0');
  }
  return EntryBitmap(16, 16, 1, Entry(0, 0, 0) + Entry(200, 100, 50), colour, mask);
}

// A size x size entry at 4 or 8 bits: index (x + y) % 4, mask set where x < 2.
std::string IndexedEntry(int size, unsigned bits)
{
  std::string table;
  for (int i = 0; i < (1 << bits); i++)
    table += Entry(static_cast<unsigned>(i * 10), 20, 30);
  std::string colour, mask;
  for (int r = 0; r < size; r++)
  {
    const int y = size - 1 - r;
    std::string row;
    for (int x = 0; x < size; x += 8 / static_cast<int>(bits))
    {
      unsigned byte = 0;
      for (int k = 0; k < 8 / static_cast<int>(bits); k++)
        byte = byte << bits | static_cast<unsigned>((x + k + y) % 4);
      row += static_cast<char>(byte);
    }
    colour += row + std::string((4 - row.size() % 4) % 4, '\0');
    mask += std::string(1, '\xc0') + std::string(((size + 31) / 32) * 4 - 1, '\0');
  }
  return EntryBitmap(size, size, bits, table, colour, mask);
}

TEST(ICONReader, ColourRowsAndMasks)
{
  ScopedException exception;
  ImageListPtr image = Read(IconFile(1, {MonoEntry()}), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
  EXPECT_EQ(image->columns, 16u);
  EXPECT_EQ(image->rows, 16u);
  EXPECT_TRUE(image->matte);
  EXPECT_EQ(PixelText(image.get(), 7, 5), "200,100,50,0");
  EXPECT_EQ(PixelText(image.get(), 8, 5), "0,0,0,0");
  EXPECT_EQ(PixelText(image.get(), 15, 0), "0,0,0,255");
  // Two entries become two frames of their own sizes.
  image = Read(IconFile(1, {IndexedEntry(16, 4), IndexedEntry(32, 8)}), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  ASSERT_EQ(GetImageListLength(image.get()), 2u);
  EXPECT_EQ(image->next->columns, 32u);
  EXPECT_EQ(image->next->rows, 32u);
  EXPECT_EQ(PixelText(image.get(), 3, 2), "10,20,30,0");
  EXPECT_EQ(PixelText(image->next, 1, 0), "10,20,30,255");
  EXPECT_EQ(PixelText(image->next, 31, 31), "20,20,30,0");
  image.reset();
  // 32 bits with alpha (the mask is not used), 16 bits as 5-5-5; a cursor.
  const std::string alpha = EntryBitmap(1, 1, 32, "", "\x01\x02\x03\x80"s, std::string(4, '\xff'));
  const std::string sixteen = EntryBitmap(1, 1, 16, "", "\xff\x7f\0\0"s, std::string(4, '\0'));
  image = Read(IconFile(2, {alpha, sixteen}), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(PixelText(image.get(), 0, 0), "3,2,1,127");
  EXPECT_EQ(PixelText(image->next, 0, 0), "248,248,248,0");
  image.reset();
  EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
}

TEST(ICONReader, HostileFilesFailCleanly)
{
  const HostileInput cases[] = {
      {"type 3", IconFile(3, {MonoEntry()}), "NotAnICOImageFile"},
      {"reserved 1", "\x01" + IconFile(1, {MonoEntry()}).substr(1), "NotAnICOImageFile"},
      {"no entries", IconFile(1, {MonoEntry()}, 0), "NotAnICOImageFile"},
      {"negative count", IconFile(1, {MonoEntry()}, 0xFFFF), "NotAnICOImageFile"},
      {"257 entries", IconFile(1, {MonoEntry()}, 257), "NotAnICOImageFile"},
      {"directory cut", IconFile(1, {MonoEntry()}, 2).substr(0, 30), "NotAnICOImageFile"},
      {"7 bits", IconFile(1, {EntryBitmap(1, 1, 7, "", "abcd", "abcd")}), "NotAnICOImageFile"},
      {"colour rows cut", IconFile(1, {MonoEntry().substr(0, 80)}), "InsufficientImageDataInFile"},
      {"huge", IconFile(1, {EntryBitmap(60000, 60000, 32, "", "abcd", "")}),
       "InsufficientImageDataInFile"},
      {"compressed", IconFile(1, {InfoHeader(1, 2, 8, 1) + "abcd"}),
       "UnrecognizedImageCompression"},
      {"small header", IconFile(1, {LE32(12) + std::string(40, '\0')}), "ImproperImageHeader"},
  };
  ExpectHostileInputsFail(ReadICONImage, "ICO", cases);
  // A second entry past the end of the file: the first frame with a reason.
  std::string bytes = IconFile(1, {MonoEntry(), MonoEntry()});
  bytes.replace(6 + 16 + 12, 4, LE32(100000));
  ScopedException exception;
  ImageListPtr image = Read(bytes, exception);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(GetImageListLength(image.get()), 1u);
  EXPECT_EQ(exception.reason(), "UnexpectedEndOfFile");
}

// Pillow's RGBA bytes of the entry of the given size.
std::string PillowEntry(const std::string &file, unsigned long size)
{
  TempDir out_dir;
  const std::string out = out_dir.File("out.rgba");
  const std::string n = std::to_string(size);
  if (!RunPython("from PIL import IcoImagePlugin, CurImagePlugin\nim = Image.open('" + file +
                 "')\nif hasattr(im, 'ico'):\n  im = im.ico.getimage((" + n + ", " + n +
                 "))\nopen('" + out + "', 'wb').write(im.convert('RGBA').tobytes())\n"))
    return "";
  return ReadBytes(out).text();
}

// Red, green and blue of RGBA bytes.
std::string RGB(const std::string &rgba)
{
  std::string rgb;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
    rgb += rgba.substr(i, 3);
  return rgb;
}

TEST(ICONInterchange, PillowReadsAlike)
{
  if (!HavePillow())
    GTEST_SKIP() << "Pillow is not installed";
  // Pillow's icons hold PNG entries.
  TempDir path_dir;
  const std::string path = path_dir.File("path.ico");
  ASSERT_TRUE(RunPython("(" + PillowPicture("RGBA", 48, 48) + ").save('" + path +
                        "', sizes=[(16, 16), (32, 32), (48, 48)])"));
  ScopedException exception;
  ImageListPtr image = Decode("ICO", InFile(path), exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(GetImageListLength(image.get()), 3u);
  for (Image *frame = image.get(); frame != nullptr; frame = frame->next)
    EXPECT_TRUE(OurRGBA(frame) == PillowEntry(path, frame->columns)) << frame->columns;
  image.reset();
  // Bitmap entries, made here, read by both as an icon and as a cursor.
  for (const unsigned type : {1u, 2u})
  {
    const std::string alpha = EntryBitmap(2, 2, 32, "",
                                          "\x01\x02\x03\x80\x04\x05\x06\xff"
                                          "\x07\x08\x09\x00\x0a\x0b\x0c\x10"s,
                                          std::string(8, '\0'));
    const std::vector<std::string> files[] = {{MonoEntry()}, {IndexedEntry(32, 8)}, {alpha}};
    for (const std::vector<std::string> &entries : files)
    {
      TempDir file_dir;
      const std::string file = file_dir.File(type == 1 ? "file.ico" : "file.cur");
      WriteBytes(file, IconFile(type, entries));
      ScopedException read;
      image = Decode(type == 1 ? "ICO" : "CUR", InFile(file), read.get());
      ASSERT_NE(image, nullptr) << read.reason();
      // Pillow reads a cursor's colours only, without mask or alpha.
      EXPECT_TRUE(type == 1 ? OurRGBA(image.get()) == PillowEntry(file, image->columns)
                            : RGB(OurRGBA(image.get())) == RGB(PillowEntry(file, image->columns)))
          << type << " " << image->columns;
      image.reset();
    }
  }
}
} // namespace
} // namespace icon_test
