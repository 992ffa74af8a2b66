// DR Halo CUT reader: depth from the first row, runs, companion palettes and
// their search order, black and white without a palette, hostile files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/coder_fixtures.h"
#include "quarle/quarle.h"
#include "tests/common/byte_words.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace cut_test
{

using namespace coder_fixtures;
using coder_fixtures::Bytes;

namespace
{
using byte_words::PutLE16;

// A row of runs: its byte count, the runs and the ending 0 byte.
Bytes Row(const Bytes &runs)
{
  Bytes b;
  PutLE16(b, static_cast<unsigned>(runs.size() + 1));
  b.insert(b.end(), runs.begin(), runs.end());
  b.push_back(0);
  return b;
}

Bytes Picture(unsigned width, const std::vector<Bytes> &rows)
{
  Bytes b;
  PutLE16(b, width);
  PutLE16(b, static_cast<unsigned>(rows.size()));
  PutLE16(b, 0);
  for (const Bytes &runs : rows)
  {
    const Bytes row = Row(runs);
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

// A palette of the given entries (red, green, blue each), with the maxima.
Bytes Palette(const std::vector<std::array<unsigned, 3>> &entries, unsigned maximum = 255)
{
  Bytes b{'A', 'H'};
  PutLE16(b, 0); // version
  PutLE16(b, 0); // size
  b.push_back(0);
  b.push_back(0);
  PutLE16(b, 0); // board
  PutLE16(b, 0); // mode
  PutLE16(b, static_cast<unsigned>(entries.size() - 1));
  for (int k = 0; k < 3; k++)
    PutLE16(b, maximum);
  b.resize(40, 0);
  for (const auto &entry : entries)
  {
    if (b.size() % 512 > 506)
      b.resize((b.size() / 512 + 1) * 512, 0);
    for (unsigned v : entry)
      PutLE16(b, v);
  }
  return b;
}

Image *DecodeCUT(const ImageInfo *info, ExceptionInfo *exception)
{
  return GetQuarleInfo("CUT", exception)->decoder(info, exception);
}

TEST(CUTReader, DepthFromTheFirstRow)
{
  struct Case
  {
    const char *name;
    Bytes runs;
    Bytes reds; // of the 16 pixels
  } cases[] = {
      // 2 bytes at 1 bit: 0xF0 0x0F; without a palette 1 is white.
      {"1 bit",
       {0x02, 0xf0, 0x0f},
       {255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255}},
      // 8 bytes at 4 bits, high nibble first: a repeat run of 0x12.
      {"4 bits", {0x88, 0x12}, {1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2}},
      // 16 bytes at 8 bits: a literal run of 4 and a repeat run of 12.
      {"8 bits",
       {0x04, 9, 8, 7, 6, 0x8c, 200},
       {9, 8, 7, 6, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException exception;
    const Bytes file = Picture(16, {c.runs, c.runs});
    ImageListPtr image(Decode("CUT", file, exception.get()));
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(exception.reason(), "");
    EXPECT_EQ(image->rows, 2u);
    Bytes reds;
    const Bytes samples = Samples(image.get());
    for (std::size_t i = 0; i < 16 * 3; i += 3)
      reds.push_back(samples[i]);
    EXPECT_EQ(reds, c.reds);
  }
}

TEST(CUTReader, PalettesAndTheirSearchOrder)
{
  TempDir dir;
  const Bytes picture = Picture(4, {{0x04, 0, 1, 2, 3}});
  WriteBytes(dir.File("picture.cut"), picture);
  auto red_of_index_1 = [&]() -> int
  {
    ScopedException exception;
    ImageListPtr image = Decode("CUT", InFile(dir.File("picture.cut")), exception.get());
    EXPECT_NE(image, nullptr) << exception.reason();
    if (image == nullptr)
      return -1;
    return AcquireOnePixel(image.get(), 1, 0, exception.get()).red;
  };
  // Without a palette: the gray ramp.
  EXPECT_EQ(red_of_index_1(), 1);
  // The name without extension, then ".pal", then ".PAL" take over in turn.
  WriteBytes(dir.File("picture"), Palette({{0, 0, 0}, {30, 0, 0}}));
  EXPECT_EQ(red_of_index_1(), 30);
  WriteBytes(dir.File("picture.pal"), Palette({{0, 0, 0}, {20, 0, 0}}));
  EXPECT_EQ(red_of_index_1(), 20);
  WriteBytes(dir.File("picture.PAL"), Palette({{0, 0, 0}, {10, 0, 0}}));
  EXPECT_EQ(red_of_index_1(), 10);
  // Maxima of 63 scale 63 to 255 and 32 to 130; index 3 is past the colours.
  WriteBytes(dir.File("picture.PAL"), Palette({{0, 0, 0}, {63, 0, 0}, {32, 63, 0}}, 63));
  {
    ScopedException exception;
    ImageListPtr image = Decode("CUT", InFile(dir.File("picture.cut")), exception.get());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->colors, 3u);
    EXPECT_EQ(Samples(image.get()), (Bytes{0, 0, 0, 255, 0, 0, 130, 255, 0, 0, 0, 0}));
    EXPECT_EQ(exception.reason(), "InvalidColormapIndex");
  }
  // An entry that would start at offset 508 of a block is read from the
  // next block; a file without "AH" is no palette.
  std::vector<std::array<unsigned, 3>> entries(80, {0, 0, 0});
  entries[78] = {77, 0, 0}; // offset 40 + 6 x 78 = 508
  const Bytes blocks = Palette(entries);
  EXPECT_EQ(blocks[512], 77);
  WriteBytes(dir.File("picture.PAL"), blocks);
  WriteBytes(dir.File("picture.cut"), Picture(4, {{0x84, 78}}));
  EXPECT_EQ(red_of_index_1(), 77);
  // The first file found decides: one without "AH" gives the gray ramp.
  WriteBytes(dir.File("picture.PAL"), Bytes(64, 'x'));
  EXPECT_EQ(red_of_index_1(), 78);
}

TEST(CUTReader, HostileFilesFailCleanly)
{
  auto text = [](const Bytes &b) { return std::string(b.begin(), b.end()); };
  const Bytes literal{0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string good = text(Picture(16, {literal, literal}));
  Bytes reserved = Picture(16, {{0x90, 1}});
  reserved[4] = 1;
  const HostileInput cases[] = {
      {"zero width", text(Picture(0, {{0x90, 1}})), "NotACUTImageFile"},
      {"reserved word", text(reserved), "NotACUTImageFile"},
      {"cut in the header", good.substr(0, 5), "NotACUTImageFile"},
      {"cut in the first row", good.substr(0, 17), "NotACUTImageFile"},
      {"first row of 3 bytes at width 16", text(Picture(16, {{0x83, 1}})), "NotACUTImageFile"},
      {"byte count off",
       [&]
       {
         Bytes b = Picture(16, {{0x90, 1}});
         b[6] = 7;
         return text(b);
       }(),
       "NotACUTImageFile"},
      {"rows cut", good.substr(0, good.size() - 2), "UnexpectedEndOfFile"},
      {"huge, tiny data", text(Picture(16, {{0x90, 1}})).replace(2, 2, "\xff\xff"),
       "InsufficientImageDataInFile"},
  };
  ExpectHostileInputsFail(DecodeCUT, "CUT", cases);
  // Runs past the row are cut to it.
  ScopedException exception;
  ImageListPtr image =
      Decode("CUT", Picture(2, {{0x82, 5}, {0xff, 6, 0x04, 1, 2, 3, 4}}), exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(Samples(image.get()), (Bytes{5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6}));
}
} // namespace
} // namespace cut_test
