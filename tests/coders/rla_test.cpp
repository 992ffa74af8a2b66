// RLA reader: channels and matte, the comment, the scanline table read from
// its end, runs, the running sample counter and hostile headers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/common/coder_fixtures.h"
#include "quarle/quarle.h"
#include "tests/common/byte_words.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace rla_test
{

using namespace coder_fixtures;
using coder_fixtures::Bytes;

namespace
{
using byte_words::SetBE16;

// One channel record of literal runs (at most 128 bytes each).
Bytes Literal(const Bytes &samples)
{
  Bytes runs;
  for (std::size_t i = 0; i < samples.size(); i += 128)
  {
    const std::size_t n = std::min<std::size_t>(128, samples.size() - i);
    runs.push_back(static_cast<unsigned char>(256 - n));
    runs.insert(runs.end(), samples.begin() + static_cast<long>(i),
                samples.begin() + static_cast<long>(i + n));
  }
  return runs;
}

// A file of the given scanlines (top row first), each a list of channel
// records' run bytes; the table lists the bottom row first. The window's
// edges are inside it: right = left + columns - 1, top = bottom + rows - 1.
Bytes Encode(int left, int right, int bottom, int top, unsigned channels, unsigned mattes,
             const std::vector<std::vector<Bytes>> &scanlines, const std::string &description = "")
{
  Bytes file(740, 0);
  SetBE16(file, 8, static_cast<unsigned>(left) & 0xffff);
  SetBE16(file, 10, static_cast<unsigned>(right) & 0xffff);
  SetBE16(file, 12, static_cast<unsigned>(bottom) & 0xffff);
  SetBE16(file, 14, static_cast<unsigned>(top) & 0xffff);
  SetBE16(file, 20, channels);
  SetBE16(file, 22, mattes);
  std::memcpy(file.data() + 272, description.data(), description.size());
  const std::size_t rows = scanlines.size();
  const std::size_t table = file.size();
  file.resize(file.size() + 4 * rows);
  for (std::size_t y = 0; y < rows; y++)
  {
    // Scanlines are stored top row first, so the table runs backwards.
    const std::size_t offset = file.size();
    const std::size_t entry = table + 4 * (rows - 1 - y);
    for (int k = 0; k < 4; k++)
      file[entry + k] = static_cast<unsigned char>(offset >> (24 - 8 * k));
    for (const Bytes &record : scanlines[y])
    {
      file.push_back(static_cast<unsigned char>(record.size() >> 8));
      file.push_back(static_cast<unsigned char>(record.size()));
      file.insert(file.end(), record.begin(), record.end());
    }
  }
  return file;
}

TEST(RLAReader, ChannelsRunsAndComment)
{
  // 0 channels means 3; one matte channel adds opacity. The first row uses
  // repeat runs (count 1 stands for 2 samples), the second literals.
  const std::vector<std::vector<Bytes>> scanlines = {
      {{1, 10}, {0, 20, 0, 21}, {1, 30}, {1, 255}},
      {Literal({1, 2}), Literal({3, 4}), Literal({5, 6}), Literal({0, 128})},
  };
  ScopedException exception;
  ImageListPtr image =
      Decode("RLA", Encode(5, 6, -3, -2, 0, 1, scanlines, "a comment"), exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 2u);
  EXPECT_EQ(image->rows, 2u);
  EXPECT_TRUE(image->matte);
  EXPECT_EQ(Samples(image.get(), true),
            (Bytes{10, 20, 30, 255, 10, 21, 30, 255, 1, 3, 5, 0, 2, 4, 6, 128}));
  const ImageAttribute *comment = GetImageAttribute(image.get(), "comment");
  ASSERT_NE(comment, nullptr);
  EXPECT_STREQ(comment->value, "a comment");
  EXPECT_EQ(exception.reason(), "");
  // Ping reads the sizes only, without the comment.
  image = Decode("RLA", Encode(0, 1, 0, 1, 3, 0, scanlines, "a comment"), exception.get(),
                 [](ImageInfo *info) { info->ping = 1; });
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->columns, 2u);
  EXPECT_EQ(GetImageAttribute(image.get(), "comment"), nullptr);
  // Samples past a channel's width run on into the row from its start: the
  // counter is never reset.
  image = Decode("RLA",
                 Encode(0, 1, 0, 0, 3, 0, {{Literal({1, 2, 3}), Literal({4, 7}), Literal({5, 6})}}),
                 exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(Samples(image.get()), (Bytes{3, 7, 6, 2, 4, 5}));
}

// The window holds its edges: equal edges are one pixel, and a window from
// -1 to 1 is three wide.
TEST(RLAReader, WindowEdgesAreInside)
{
  ScopedException exception;
  ImageListPtr one =
      Decode("RLA", Encode(7, 7, 4, 4, 3, 0, {{Literal({9}), Literal({8}), Literal({7})}}),
             exception.get());
  ASSERT_NE(one, nullptr) << exception.reason();
  EXPECT_EQ(one->columns, 1u);
  EXPECT_EQ(one->rows, 1u);
  EXPECT_EQ(Samples(one.get()), (Bytes{9, 8, 7}));
  const std::vector<Bytes> row = {Literal({1, 2, 3}), Literal({4, 5, 6}), Literal({7, 8, 9})};
  ImageListPtr wide = Decode("RLA", Encode(-1, 1, 10, 11, 3, 0, {row, row}), exception.get());
  ASSERT_NE(wide, nullptr) << exception.reason();
  EXPECT_EQ(wide->columns, 3u);
  EXPECT_EQ(wide->rows, 2u);
  EXPECT_EQ(exception.reason(), "");
  const Bytes line = {1, 4, 7, 2, 5, 8, 3, 6, 9};
  Bytes both = line;
  both.insert(both.end(), line.begin(), line.end());
  EXPECT_EQ(Samples(wide.get()), both);
}

TEST(RLAReader, HostileFilesFailCleanly)
{
  auto text = [](const Bytes &b) { return std::string(b.begin(), b.end()); };
  const Bytes good =
      Encode(0, 1, 0, 0, 3, 0, {{Literal({1, 2}), Literal({3, 4}), Literal({5, 6})}});
  const HostileInput cases[] = {
      {"empty", "", "ImproperImageHeader"},
      {"cut in the header", text(good).substr(0, 300), "ImproperImageHeader"},
      {"zero width", text(Encode(3, 2, 0, 0, 3, 0, {{}})), "NegativeOrZeroImageSize"},
      {"negative height", text(Encode(0, 2, 5, 1, 3, 0, {{}})), "NegativeOrZeroImageSize"},
      {"huge, tiny data", text(Encode(-32768, 32767, -32768, 32767, 3, 0, {{}})),
       "InsufficientImageDataInFile"},
      {"table cut", text(Encode(0, 1, 0, 0, 3, 0, {})) + std::string(2, '\0'),
       "InsufficientImageDataInFile"},
  };
  ExpectHostileInputsFail([](const ImageInfo *info, ExceptionInfo *exception) -> Image *
                          { return GetQuarleInfo("RLA", exception)->decoder(info, exception); },
                          "RLA", cases);
  // Offsets past the end and records cut short are recorded; the image is
  // still returned.
  Bytes bad = good;
  bad[740] = 0x7f;
  Bytes cut = good;
  cut.resize(cut.size() - 3);
  for (const Bytes &file : {bad, cut})
  {
    ScopedException exception;
    ImageListPtr image = Decode("RLA", file, exception.get());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(exception.reason(), "UnexpectedEndOfFile");
  }
}
} // namespace
} // namespace rla_test
