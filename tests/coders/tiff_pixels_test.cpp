// TIFF reader's pixel methods on files laid out with their directory before
// their data, as cloud-optimised files are: a cut inside the tiles or strips
// keeps the rows that read and says that the file is cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "quarle/quarle.h"
#include "tests/common/byte_words.h"
#include "tests/common/coder_fixtures.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace tiff_pixels_test
{

using namespace coder_fixtures;
using coder_fixtures::Bytes;

namespace
{
constexpr std::uint32_t kColumns = 40, kRows = 37, kPiece = 16;

struct Layout
{
  const char *name;
  bool tiled, separate;
  unsigned samples; // 1 gray, 3 RGB
  unsigned bits;    // 4, 8 or 16
};

// Sample s of pixel (x, y) at bits: every value of the range comes up.
unsigned SampleAt(std::uint32_t x, std::uint32_t y, unsigned s, unsigned bits)
{
  const unsigned value = x * 7 + y * 13 + s * 50;
  return bits == 16 ? (value * 257 + x) & 0xFFFF : value & ((1U << bits) - 1);
}

// A classic little-endian file of kColumns x kRows uncompressed samples,
// written by hand: the directory first, then its pieces (tiles of 16x16 or
// strips of 16 rows) one after the other, plane after plane when the planes
// are separate. *data is where the pieces start.
Bytes DirectoryFirstTIFF(const Layout &layout, std::size_t *data)
{
  const std::uint32_t across = layout.tiled ? (kColumns + kPiece - 1) / kPiece : 1,
                      down = (kRows + kPiece - 1) / kPiece;
  const std::uint32_t width = layout.tiled ? kPiece : kColumns;
  const unsigned planes = layout.separate ? layout.samples : 1;
  const unsigned per_piece = layout.samples / planes;
  const std::uint32_t row_bytes = (width * per_piece * layout.bits + 7) / 8;
  const std::uint32_t piece_bytes = row_bytes * kPiece, pieces = across * down * planes;
  constexpr unsigned kEntries = 11;
  const std::uint32_t bits_at = 8 + 2 + kEntries * 12 + 4, offsets_at = bits_at + 6,
                      counts_at = offsets_at + 4 * pieces, data_at = counts_at + 4 * pieces;
  const std::uint32_t offsets = pieces == 1 ? data_at : offsets_at,
                      counts = pieces == 1 ? piece_bytes : counts_at;
  struct Entry
  {
    unsigned tag, type;
    std::uint32_t count, value;
  };
  std::vector<Entry> entries = {
      {256, 4, 1, kColumns},
      {257, 4, 1, kRows},
      {258, 3, layout.samples, layout.samples == 1 ? layout.bits : bits_at},
      {259, 3, 1, 1},
      {262, 3, 1, layout.samples == 1 ? 1U : 2U},
      {277, 3, 1, layout.samples},
      {284, 3, 1, layout.separate ? 2U : 1U}};
  // A strip file's software tag keeps its directory as long as a tiled file's.
  if (layout.tiled)
    entries.insert(entries.end(), {{322, 4, 1, kPiece},
                                   {323, 4, 1, kPiece},
                                   {324, 4, pieces, offsets},
                                   {325, 4, pieces, counts}});
  else
    entries.insert(entries.end(), {{273, 4, pieces, offsets},
                                   {278, 4, 1, kPiece},
                                   {279, 4, pieces, counts},
                                   {305, 2, 4, 'q' | 't' << 8 | 'f' << 16}});
  // In the order of their tags, as a directory holds them.
  std::sort(entries.begin(), entries.end(),
            [](const Entry &a, const Entry &b) { return a.tag < b.tag; });
  EXPECT_EQ(entries.size(), kEntries);
  Bytes b{'I', 'I', 42, 0, 8, 0, 0, 0};
  byte_words::PutLE16(b, kEntries);
  for (const Entry &entry : entries)
  {
    byte_words::PutLE16(b, entry.tag);
    byte_words::PutLE16(b, entry.type);
    byte_words::PutLE32(b, entry.count);
    byte_words::PutLE32(b, entry.value);
  }
  byte_words::PutLE32(b, 0);
  for (int i = 0; i < 3; i++)
    byte_words::PutLE16(b, layout.bits);
  for (std::uint32_t i = 0; i < pieces; i++)
    byte_words::PutLE32(b, data_at + i * piece_bytes);
  for (std::uint32_t i = 0; i < pieces; i++)
    byte_words::PutLE32(b, piece_bytes);
  EXPECT_EQ(b.size(), data_at);
  for (unsigned plane = 0; plane < planes; plane++)
    for (std::uint32_t ty = 0; ty < down; ty++)
      for (std::uint32_t tx = 0; tx < across; tx++)
        for (std::uint32_t k = 0; k < kPiece; k++)
        {
          Bytes row(row_bytes);
          std::size_t bit = 0;
          for (std::uint32_t i = 0; i < width; i++)
            for (unsigned s = 0; s < per_piece; s++, bit += layout.bits)
            {
              const unsigned value =
                  SampleAt(tx * kPiece + i, ty * kPiece + k, plane + s, layout.bits);
              if (layout.bits == 16)
              {
                row[bit / 8] = static_cast<unsigned char>(value);
                row[bit / 8 + 1] = static_cast<unsigned char>(value >> 8);
              }
              else
                row[bit / 8] |= static_cast<unsigned char>(value << (8 - layout.bits - bit % 8));
            }
          b.insert(b.end(), row.begin(), row.end());
        }
  *data = data_at;
  return b;
}

class TIFFPixels : public ::testing::Test
{
protected:
  TempDir dir_;
};

// A file cut inside its pieces reads as tiffcp finds it: the rows before the
// cut as the whole file gives them, and libtiff's kind of reason (a
// CoderError naming the file) in the caller's record, tiles as strips; by
// name, from memory and from a pipe. tiffcp reads the whole files and
// refuses the cut ones.
TEST_F(TIFFPixels, ACutInsideTheDataKeepsTheRowsBeforeItWithAReason)
{
  const Layout layouts[] = {
      {"strips, RGB 8", false, false, 3, 8},
      {"strips, separate RGB 16", false, true, 3, 16},
      {"tiles, RGB 8", true, false, 3, 8},
      {"tiles, RGB 16", true, false, 3, 16},
      {"tiles, separate RGB 8", true, true, 3, 8},
      {"tiles, separate RGB 16", true, true, 3, 16},
      {"tiles, gray 16", true, false, 1, 16},
      {"tiles, gray 4 (libtiff's RGBA interface)", true, false, 1, 4},
  };
  for (const Layout &layout : layouts)
  {
    SCOPED_TRACE(layout.name);
    std::size_t data = 0;
    const Bytes whole = DirectoryFirstTIFF(layout, &data);
    // Five sixths into the data: in the last band of contiguous pieces, in
    // the second band of the last plane.
    const std::size_t cut = data + (whole.size() - data) * 5 / 6;
    const std::string whole_path = dir_.File("whole.tif"), cut_path = dir_.File("cut.tif");
    WriteBytes(whole_path, whole);
    WriteBytes(cut_path, Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
    const std::string copy = dir_.File("copy.tif");
    EXPECT_TRUE(RunTool("tiffcp " + whole_path + " " + copy));
    EXPECT_FALSE(RunTool("tiffcp " + cut_path + " " + copy + " 2>/dev/null"));
    ScopedException whole_exception;
    ImageListPtr reference = ReadNamed(whole_path, whole_exception.get());
    ASSERT_NE(reference, nullptr) << whole_exception.reason();
    ASSERT_EQ(whole_exception.record.severity, UndefinedException) << whole_exception.reason();
    for (std::uint32_t y = 0; y < kRows; y += 9)
      for (std::uint32_t x = 0; x < kColumns; x += 7)
      {
        const unsigned want = SampleAt(x, y, 0, layout.bits) * 255 / ((1U << layout.bits) - 1);
        const PixelPacket pixel = AcquireOnePixel(reference.get(), x, y, &reference->exception);
        ASSERT_NEAR(pixel.red, want, 1) << x << "," << y;
      }
    for (const char *how : {"name", "memory", "pipe"})
    {
      SCOPED_TRACE(how);
      ScopedException exception;
      ImageListPtr image;
      if (std::string(how) == "name")
        image = ReadNamed(cut_path, exception.get());
      else if (std::string(how) == "pipe")
        image = ReadNamed("|cat " + cut_path, exception.get());
      else
        image = Decode("TIFF", ReadBytes(cut_path), exception.get());
      ASSERT_NE(image, nullptr) << exception.reason();
      EXPECT_EQ(exception.record.severity, CoderError) << exception.reason();
      EXPECT_NE(exception.reason().find(": Read error on "), std::string::npos)
          << exception.reason();
      EXPECT_EQ(exception.description(), layout.tiled ? "TIFFFillTile" : "TIFFFillStrip");
      ASSERT_EQ(image->columns, kColumns);
      ASSERT_EQ(image->rows, kRows);
      // The first band of pieces lies wholly before the cut.
      const PixelPacket *got =
          AcquireImagePixels(image.get(), 0, 0, kColumns, kPiece, &image->exception);
      ASSERT_NE(got, nullptr);
      std::vector<PixelPacket> first(got, got + kColumns * kPiece);
      const PixelPacket *want =
          AcquireImagePixels(reference.get(), 0, 0, kColumns, kPiece, &reference->exception);
      ASSERT_NE(want, nullptr);
      EXPECT_EQ(std::memcmp(first.data(), want, first.size() * sizeof(PixelPacket)), 0);
    }
  }
}
} // namespace
} // namespace tiff_pixels_test
