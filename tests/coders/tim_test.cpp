// PSX TIM reader: pixel modes, lookup tables, nibble order, colour words,
// sequences and hostile blocks.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/coder_fixtures.h"
#include "quarle/quarle.h"
#include "tests/common/byte_words.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace tim_test
{

using namespace coder_fixtures;
using coder_fixtures::Bytes;

namespace
{
using byte_words::PutLE16;
using byte_words::PutLE32;

// One TIM block (without the identifier): flags, an optional lookup table of
// words, the image block header and data.
Bytes Block(unsigned mode, const std::vector<unsigned> &clut, unsigned width, unsigned height,
            const Bytes &data)
{
  Bytes b;
  PutLE32(b, mode | (clut.empty() ? 0 : 8));
  if (!clut.empty())
  {
    PutLE32(b, static_cast<std::uint32_t>(12 + 2 * clut.size()));
    PutLE32(b, 0);
    PutLE16(b, static_cast<unsigned>(clut.size()));
    PutLE16(b, 1);
    for (unsigned word : clut)
      PutLE16(b, word);
  }
  PutLE32(b, static_cast<std::uint32_t>(12 + data.size()));
  PutLE32(b, 0);
  PutLE16(b, width);
  PutLE16(b, height);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes File(const Bytes &block)
{
  Bytes b;
  PutLE32(b, 0x10);
  b.insert(b.end(), block.begin(), block.end());
  return b;
}

TEST(TIMReader, ModesTablesAndColorWords)
{
  ScopedException exception;
  // Mode 2: one colour word per pixel; 0x7FFF and 0xFFFF both give 248.
  ImageListPtr image =
      Decode("TIM", File(Block(2, {}, 2, 1, {0xff, 0x7f, 0xff, 0xff})), exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->storage_class, DirectClass);
  EXPECT_EQ(image->columns, 2u);
  EXPECT_EQ(Samples(image.get()), (Bytes{248, 248, 248, 248, 248, 248}));
  // Word 0x001F is red, 0x03E0 green, 0x7C00 blue.
  image = Decode("TIM", File(Block(2, {}, 3, 1, {0x1f, 0, 0xe0, 0x03, 0, 0x7c})), exception.get());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(Samples(image.get()), (Bytes{248, 0, 0, 0, 248, 0, 0, 0, 248}));
  // Mode 3: width 3 units of 16 bits hold 2 pixels of red, green, blue.
  image = Decode("TIM", File(Block(3, {}, 3, 1, {1, 2, 3, 4, 5, 6})), exception.get());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->columns, 2u);
  EXPECT_EQ(Samples(image.get()), (Bytes{1, 2, 3, 4, 5, 6}));
  // Mode 0 with a table: four pixels per unit, the low nibble on the left.
  std::vector<unsigned> clut(16);
  for (unsigned i = 0; i < 16; i++)
    clut[i] = i; // red i x 8
  image = Decode("TIM", File(Block(0, clut, 1, 2, {0x21, 0x43, 0xf0, 0x0f})), exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->storage_class, PseudoClass);
  EXPECT_EQ(image->colors, 16u);
  EXPECT_EQ(image->columns, 4u);
  const PixelPacket *p = AcquireImagePixels(image.get(), 0, 0, 4, 2, exception.get());
  ASSERT_NE(p, nullptr);
  const int reds[] = {8, 16, 24, 32, 0, 120, 120, 0};
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(p[i].red, reds[i]) << i;
  // Mode 1 without a table: indexes through a gray ramp.
  image = Decode("TIM", File(Block(1, {}, 1, 1, {0, 200})), exception.get());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->colors, 256u);
  EXPECT_EQ(Samples(image.get()), (Bytes{0, 0, 0, 200, 200, 200}));
  // A table of two palettes shows the first, and the image block follows it.
  Bytes two = Block(0, clut, 1, 1, {0x10, 0});
  Bytes second_palette(32, 0xff);
  const std::size_t table_end = 4 + 12 + 32;
  two.insert(two.begin() + table_end, second_palette.begin(), second_palette.end());
  two[4] = 12 + 64;
  image = Decode("TIM", File(two), exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(AcquireOnePixel(image.get(), 1, 0, exception.get()).red, 8);
  // Two blocks read as two frames.
  Bytes sequence = File(Block(2, {}, 1, 1, {0x1f, 0}));
  const Bytes next = File(Block(2, {}, 1, 1, {0, 0x7c}));
  sequence.insert(sequence.end(), next.begin(), next.end());
  image = Decode("TIM", sequence, exception.get());
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(GetImageListLength(image.get()), 2u);
  EXPECT_EQ(Samples(image->next), (Bytes{0, 0, 248}));
  EXPECT_EQ(exception.reason(), "");
}

TEST(TIMReader, HostileFilesFailCleanly)
{
  auto text = [](const Bytes &b) { return std::string(b.begin(), b.end()); };
  const std::string good = text(File(Block(2, {}, 2, 2, Bytes(8, 1))));
  const HostileInput cases[] = {
      {"identifier", text(Bytes{0x11, 0, 0, 0}) + good.substr(4), "NotATIMImageFile"},
      {"empty", "", "NotATIMImageFile"},
      {"cut at the flags", good.substr(0, 6), "UnexpectedEndOfFile"},
      {"cut at the width", good.substr(0, 17), "UnexpectedEndOfFile"},
      {"cut in the table",
       text(File(Block(0, std::vector<unsigned>(16, 1), 1, 1, {0, 0}))).substr(0, 30),
       "UnexpectedEndOfFile"},
      {"zero height", text(File(Block(2, {}, 2, 0, {}))), "NegativeOrZeroImageSize"},
      {"24 bits in one unit", text(File(Block(3, {}, 1, 1, {0, 0}))), "NegativeOrZeroImageSize"},
      {"huge, tiny data", text(File(Block(2, {}, 65535, 65535, Bytes(8, 1)))),
       "InsufficientImageDataInFile"},
      {"table longer than the file",
       [&]
       {
         Bytes b = File(Block(0, std::vector<unsigned>(16, 1), 1, 1, {0, 0}));
         b[8] = b[9] = b[10] = 0xff;
         return text(b);
       }(),
       "UnexpectedEndOfFile"},
  };
  ExpectHostileInputsFail([](const ImageInfo *info, ExceptionInfo *exception) -> Image *
                          { return GetQuarleInfo("TIM", exception)->decoder(info, exception); },
                          "TIM", cases);
}
} // namespace
} // namespace tim_test
