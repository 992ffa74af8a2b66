// Utah RLE reader: planes, scanline order, skips, background fill, alpha,
// colour maps, comments, sequences and hostile streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/common/coder_fixtures.h"
#include "quarle/quarle.h"
#include "tests/common/byte_words.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace rle_test
{

using namespace coder_fixtures;
using coder_fixtures::Bytes;

namespace
{
using byte_words::PutLE16;

struct Frame
{
  unsigned columns = 2, rows = 2, flags = 0x02, planes = 3, bits = 8, exponent = 0;
  Bytes background;                        // planes bytes when flag 0x02 is clear
  std::vector<std::vector<unsigned>> maps; // 16-bit values
  std::string comment;                     // with flag 0x08
  Bytes stream;
};

Bytes Encode(const Frame &f)
{
  Bytes b{0x52, 0xcc};
  PutLE16(b, 0);
  PutLE16(b, 0);
  PutLE16(b, f.columns);
  PutLE16(b, f.rows);
  b.push_back(static_cast<unsigned char>(f.flags));
  b.push_back(static_cast<unsigned char>(f.planes));
  b.push_back(static_cast<unsigned char>(f.bits));
  b.push_back(static_cast<unsigned char>(f.maps.size()));
  b.push_back(static_cast<unsigned char>(f.exponent));
  if ((f.flags & 0x02) == 0)
    b.insert(b.end(), f.background.begin(), f.background.end());
  else
    b.push_back(0);
  if ((f.planes & 1) == 0)
    b.push_back(0);
  for (const auto &map : f.maps)
    for (unsigned v : map)
      PutLE16(b, v);
  if ((f.flags & 0x08) != 0)
  {
    const unsigned n = static_cast<unsigned>(f.comment.size() + 1);
    PutLE16(b, n);
    b.insert(b.end(), f.comment.begin(), f.comment.end());
    if ((n & 1) == 0)
      b.push_back(0);
  }
  b.insert(b.end(), f.stream.begin(), f.stream.end());
  return b;
}

// Opcodes.
Bytes SetColor(unsigned plane)
{
  return {2, static_cast<unsigned char>(plane)};
}
Bytes SkipLines(unsigned n)
{
  return {1, static_cast<unsigned char>(n)};
}
Bytes SkipPixels(unsigned n)
{
  return {3, static_cast<unsigned char>(n)};
}
Bytes RunData(unsigned count, unsigned value)
{
  return {6, static_cast<unsigned char>(count - 1), static_cast<unsigned char>(value), 0};
}
Bytes Data(const Bytes &samples)
{
  // Sized first and copied into, padded to an even length with a zero.
  Bytes b(2 + samples.size() + samples.size() % 2, 0);
  b[0] = 5;
  b[1] = static_cast<unsigned char>(samples.size() - 1);
  std::copy(samples.begin(), samples.end(), b.begin() + 2);
  return b;
}
const Bytes kEnd{7, 0};

Bytes operator+(Bytes a, const Bytes &b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RLEReader, PlanesScanlinesAndSkips)
{
  Frame f;
  f.columns = 3;
  // Bottom row first: red 1 2 3, then a skipped line leaves the top row 0;
  // a long-form skip-pixels moves right.
  f.stream = SetColor(0) + Data({1, 2, 3}) + SetColor(1) + SkipPixels(1) + RunData(2, 9) +
             SetColor(2) + Bytes{0x43, 0, 2, 0} + Data({7}) + kEnd;
  ScopedException exception;
  ImageListPtr image = Decode("RLE", Encode(f), exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->storage_class, DirectClass);
  EXPECT_EQ(Samples(image.get()), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 2, 9, 0, 3, 9, 7}));
  // Data past the right edge and above the top row are read and dropped;
  // the stream stays in step.
  f.columns = 2;
  f.rows = 1;
  f.stream = SetColor(0) + Data({1, 2, 3, 4, 5}) + RunData(9, 6) + SetColor(1) + Data({5}) +
             SkipLines(3) + Data({8, 8}) + kEnd;
  image = Decode("RLE", Encode(f), exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(Samples(image.get()), (Bytes{1, 5, 0, 2, 0, 0}));
  EXPECT_EQ(exception.reason(), "");
}

TEST(RLEReader, BackgroundAlphaAndSequences)
{
  Frame f;
  f.flags = 0x01 | 0x04; // clear first, alpha
  f.background = {10, 20, 30};
  f.stream = SetColor(255) + Data({200, 100}) + SetColor(0) + Data({1}) + kEnd;
  ScopedException exception;
  ImageListPtr image = Decode("RLE", Encode(f), exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_TRUE(image->matte);
  EXPECT_EQ(Samples(image.get(), true),
            (Bytes{10, 20, 30, 0, 10, 20, 30, 0, 1, 20, 30, 200, 10, 20, 30, 100}));
  // Without the background flag cleared the fill is skipped.
  Frame plain;
  plain.flags = 0x01 | 0x02;
  plain.stream = kEnd;
  Frame second;
  second.columns = 1;
  second.rows = 1;
  second.flags = 0x08;
  second.background = {1, 2, 3};
  second.comment = "second frame";
  second.stream = SetColor(2) + Data({42}) + kEnd;
  // After the end-of-image instruction a new header starts a second frame.
  image = Decode("RLE", Encode(plain) + Encode(second), exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  ASSERT_EQ(GetImageListLength(image.get()), 2u);
  EXPECT_EQ(Samples(image.get()), Bytes(12, 0));
  EXPECT_EQ(Samples(image->next), (Bytes{0, 0, 42}));
  const ImageAttribute *comment = GetImageAttribute(image->next, "comment");
  ASSERT_NE(comment, nullptr);
  EXPECT_STREQ(comment->value, "second frame");
  // Other bytes after the end end the file quietly.
  image = Decode("RLE", Encode(plain) + Bytes{'x', 'y', 'z'}, exception.get());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(GetImageListLength(image.get()), 1u);
  EXPECT_EQ(exception.reason(), "");
}

TEST(RLEReader, ColourMaps)
{
  // One plane, one map of 16: the mapped values index a colormap of 16
  // entries whose entry i is gray i.
  Frame gray;
  gray.planes = 1;
  gray.columns = 3;
  gray.rows = 1;
  gray.exponent = 4;
  gray.maps = {std::vector<unsigned>(16)};
  for (unsigned i = 0; i < 16; i++)
    gray.maps[0][i] = 257 * (15 - i);
  gray.stream = Data({0, 15, 0x12}) + kEnd;
  ScopedException exception;
  ImageListPtr image = Decode("RLE", Encode(gray), exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->storage_class, PseudoClass);
  EXPECT_EQ(image->colors, 16u);
  EXPECT_EQ(Samples(image.get()), (Bytes{15, 15, 15, 0, 0, 0, 13, 13, 13}));
  // One plane, three maps: indexes into a colormap of the maps' colours.
  Frame colour = gray;
  colour.maps = {std::vector<unsigned>(16, 257 * 5), std::vector<unsigned>(16, 257 * 6),
                 std::vector<unsigned>(16, 257 * 7)};
  colour.maps[0][2] = 257 * 99;
  colour.stream = Data({2, 3, 1}) + kEnd;
  image = Decode("RLE", Encode(colour), exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(Samples(image.get()), (Bytes{99, 6, 7, 5, 6, 7, 5, 6, 7}));
  // Three planes and three maps of 4: plane p through map p, masked.
  Frame rgb;
  rgb.columns = 1;
  rgb.rows = 1;
  rgb.exponent = 2;
  rgb.maps = {{0, 257, 514, 771}, {0, 2570, 0, 0}, {0, 0, 0, 25700}};
  rgb.stream = SetColor(0) + Data({2}) + SetColor(1) + Data({5}) + SetColor(2) + Data({3}) + kEnd;
  image = Decode("RLE", Encode(rgb), exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(Samples(image.get()), (Bytes{2, 10, 100}));
  EXPECT_EQ(exception.reason(), "");
}

TEST(RLEReader, HostileFilesFailCleanly)
{
  auto text = [](const Bytes &b) { return std::string(b.begin(), b.end()); };
  auto with = [&](void (*change)(Frame &)) -> std::string
  {
    Frame f;
    change(f);
    return text(Encode(f));
  };
  const std::string good = with([](Frame &f) { f.stream = kEnd; });
  const HostileInput cases[] = {
      {"magic", "RL" + good.substr(2), "NotARLEImageFile"},
      {"empty", "", "NotARLEImageFile"},
      {"cut at the width", good.substr(0, 7), "UnexpectedEndOfFile"},
      {"cut at the map exponent", good.substr(0, 14), "UnexpectedEndOfFile"},
      {"cut in the background", with([](Frame &f) { f.flags = 0, f.background = {1}; }),
       "UnexpectedEndOfFile"},
      {"cut in the maps",
       with([](Frame &f) { f.exponent = 8, f.maps = {std::vector<unsigned>(3)}; }),
       "UnexpectedEndOfFile"},
      {"two planes", with([](Frame &f) { f.planes = 2; }), "UnsupportedRLEImageFile"},
      {"no planes", with([](Frame &f) { f.planes = 0; }), "UnsupportedRLEImageFile"},
      {"16 bits", with([](Frame &f) { f.bits = 16; }), "UnsupportedRLEImageFile"},
      {"zero width", with([](Frame &f) { f.columns = 0; }), "UnsupportedRLEImageFile"},
      {"map exponent 9", with([](Frame &f) { f.exponent = 9; }), "UnsupportedRLEImageFile"},
      {"one plane with alpha", with([](Frame &f) { f.planes = 1, f.flags = 0x06; }),
       "UnsupportedRLEImageFile"},
      {"two maps for one plane",
       with(
           [](Frame &f) {
             f.planes = 1, f.maps = {{0}, {0}};
           }),
       "UnsupportedRLEImageFile"},
      {"comment length 0",
       [&]
       {
         Bytes b = Encode(Frame{});
         b[10] = 0x0a;
         b.push_back(0);
         b.push_back(0);
         return text(b);
       }(),
       "UnsupportedRLEImageFile"},
      {"plane past the count", with([](Frame &f) { f.stream = SetColor(3) + Data({1}); }),
       "UnsupportedRLEImageFile"},
      {"alpha plane without alpha", with([](Frame &f) { f.stream = SetColor(255) + Data({1}); }),
       "UnsupportedRLEImageFile"},
      {"second frame unsupported", good + with([](Frame &f) { f.planes = 2; }),
       "UnsupportedRLEImageFile"},
      {"huge", with([](Frame &f) { f.columns = f.rows = 65535, f.planes = 255; }),
       "MemoryAllocationFailed"},
  };
  ExpectHostileInputsFail([](const ImageInfo *info, ExceptionInfo *exception) -> Image *
                          { return GetQuarleInfo("RLE", exception)->decoder(info, exception); },
                          "RLE", cases);
  {
    // The frame buffer (3 MB) counts as working memory even when the pixel
    // cache fits on disk: a 20-byte header cannot take memory unseen.
    ScopedResourceLimit memory(MemoryResource, 1);
    ScopedResourceLimit disk(DiskResource, 64);
    ScopedWorkingMemoryLeft left(1 << 20);
    Frame big;
    big.columns = big.rows = 1000;
    big.stream = kEnd;
    ScopedException exception;
    EXPECT_EQ(Decode("RLE", Encode(big), exception.get()), nullptr);
    EXPECT_EQ(exception.reason(), "MemoryAllocationFailed");
    EXPECT_EQ(exception.record.severity, ResourceLimitError);
  }
  // A stream cut short keeps what it painted.
  Frame f;
  f.columns = 4;
  f.rows = 1;
  f.stream = SetColor(0) + Data({1, 2, 3, 4});
  Bytes file = Encode(f);
  ASSERT_GE(file.size(), 2u);
  file.erase(file.end() - 2, file.end());
  ScopedException exception;
  ImageListPtr image = Decode("RLE", file, exception.get());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(exception.reason(), "UnexpectedEndOfFile");
  EXPECT_EQ(Samples(image.get()), (Bytes{1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
}
} // namespace
} // namespace rle_test
