// The composite command: placement by gravity and geometry, dissolve, tiling,
// the mask, the three input slots, -noop, steganography, and its option checks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/quarle/command_driver.h"
#include "quarle/quarle.h"
#include "tests/common/scoped_env.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace composite_command_test
{
using ::ScratchFolder;

namespace
{
using command_driver::Load;
using command_driver::Picture;
using command_driver::PixelAt;
using command_driver::Plain;
using command_driver::RunCommand;
using command_driver::Save;

// PixelPacket lists its samples as blue, green, red, opacity, so {0, 0, 255} is red and {255, 0,
// 0} is blue. The literals in the tests below follow the same order.
constexpr PixelPacket kRed{0, 0, 255, FullyOpaque};
constexpr PixelPacket kBlue{255, 0, 0, FullyOpaque};
constexpr PixelPacket kWhite{255, 255, 255, FullyOpaque};
constexpr PixelPacket kBlack{0, 0, 0, FullyOpaque};

// Leaves opacity out of the comparison, so a pixel passes on its colour alone.
bool IsColor(PixelPacket p, PixelPacket color)
{
  return p.red == color.red && p.green == color.green && p.blue == color.blue;
}

class CompositeCommandTest : public ::testing::Test
{
protected:
  // gtest builds a new fixture for each test, so the inputs are written afresh every time. The
  // output name is only formed here; no file exists under it until a command writes one, which
  // RefusedWordsAndMissingImages relies on.
  void SetUp() override
  {
    mark = folder / "mark.ppm";
    base = folder / "base.ppm";
    out = folder / "out.qiff";
    ASSERT_TRUE(Save(Plain(4, 4, kRed).get(), mark));
    ASSERT_TRUE(Save(Plain(20, 20, kBlue).get(), base));
  }

  // The output, read back.
  ImageListPtr Output() { return Load(out); }

  ScratchFolder folder;
  std::string mark, base, out;
};

TEST_F(CompositeCommandTest, PlacesTheCompositeByGravityAndGeometry)
{
  struct Case
  {
    std::vector<std::string> words;
    long x, y; // where the 4x4 mark lands
  };
  // SouthEast measures the offset inward from the far corner: 20 - 4 - 2 = 14 across and 20 - 4 -
  // 1 = 15 down. Center gives (20 - 4) / 2 = 8 on both axes. With Forget the offset alone decides
  // the place.
  const Case cases[] = {
      {{}, 0, 0},
      {{"-geometry", "+3+5"}, 3, 5},
      {{"-gravity", "SouthEast", "-geometry", "+2+1"}, 14, 15},
      {{"-gravity", "Center"}, 8, 8},
      {{"-gravity", "Forget", "-geometry", "+1+1"}, 1, 1},
  };
  for (const Case &c : cases)
  {
    std::vector<std::string> words = c.words;
    // The order of the names carries their roles: the composite first, then the base, and the
    // output last.
    words.insert(words.end(), {mark, base, out});
    const auto run = RunCommand(CompositeCommand, words, {.metadata = true});
    ASSERT_TRUE(run.result) << run.reason;
    // The size reported is that of the base, not of the 4x4 mark.
    EXPECT_EQ(run.metadata, "20,20,QIFF\n");
    ImageListPtr result = Output();
    ASSERT_EQ(result->columns, 20u);
    for (long y = 0; y < 20; y++)
      for (long x = 0; x < 20; x++)
      {
        const bool inside = x >= c.x && x < c.x + 4 && y >= c.y && y < c.y + 4;
        ASSERT_TRUE(IsColor(PixelAt(result.get(), x, y), inside ? kRed : kBlue))
            << c.x << "," << c.y << " at " << x << "," << y;
      }
  }
}

// -dissolve gives an opaque composite the opacity 128 at 50; a value above
// 100 is held at 100 instead of wrapping.
TEST_F(CompositeCommandTest, DissolveWeighsTheComposite)
{
  struct Case
  {
    const char *dissolve;
    int red, blue;
  };
  // At 50 the red mark supplies 128 of 255 parts and the blue base the remaining 127. The row for
  // 150 must equal the row for 100.
  const Case cases[] = {{"50", 128, 127}, {"100", 255, 0}, {"150", 255, 0}, {"0", 0, 255}};
  for (const Case &c : cases)
  {
    const auto run = RunCommand(CompositeCommand, {"-dissolve", c.dissolve, mark, base, out});
    ASSERT_TRUE(run.result) << run.reason;
    // The list returned by Output() lives until the end of this statement, so the pixel is copied
    // out before its image goes.
    const PixelPacket p = PixelAt(Output().get(), 1, 1);
    EXPECT_EQ(p.red, c.red) << c.dissolve;
    EXPECT_EQ(p.blue, c.blue) << c.dissolve;
  }
}

TEST_F(CompositeCommandTest, TileCoversTheWholeBase)
{
  const std::string tile = folder / "tile.ppm";
  ASSERT_TRUE(Save(Picture(10, 10).get(), tile));
  // 25 is not a multiple of 10, so two whole tiles fit on each axis and a third is cut after 5
  // pixels.
  const std::string large = folder / "large.ppm";
  ASSERT_TRUE(Save(Plain(25, 25, kBlue).get(), large));
  const auto run = RunCommand(CompositeCommand, {"-tile", tile, large, out});
  ASSERT_TRUE(run.result) << run.reason;
  ImageListPtr pattern = Load(tile), result = Output();
  // Steps of 3 and 4 both end exactly on 24, so the last row and column, inside the cut tiles, are
  // sampled too: 24 % 10 = 4 in the pattern.
  for (long y = 0; y < 25; y += 3)
    for (long x = 0; x < 25; x += 4)
      EXPECT_TRUE(IsColor(PixelAt(result.get(), x, y), PixelAt(pattern.get(), x % 10, y % 10)))
          << x << "," << y;
}

TEST_F(CompositeCommandTest, ComposeSelectsTheOperator)
{
  // A half transparent composite: Over blends it, Copy (+compose) takes it
  // as it is.
  ImageListPtr half = Plain(4, 4, PixelPacket{0, 0, 255, 128});
  // The opacity samples count only with the matte flag set, and the overlay is saved as QIFF
  // because PPM has no room for opacity.
  half->matte = 1;
  const std::string overlay = folder / "half.qiff";
  ASSERT_TRUE(Save(half.get(), overlay));
  ASSERT_TRUE(RunCommand(CompositeCommand, {overlay, base, out}).result);
  PixelPacket p = PixelAt(Output().get(), 0, 0);
  // Over gives red about 127 and blue about 128 here; the bound of 100 only demands that both
  // images contribute.
  EXPECT_GT(p.blue, 100);
  EXPECT_GT(p.red, 100);
  ASSERT_TRUE(RunCommand(CompositeCommand, {"+compose", overlay, base, out}).result);
  p = PixelAt(Output().get(), 0, 0);
  EXPECT_EQ(p.red, 255);
  EXPECT_EQ(p.blue, 0);
  // Red and blue have no channel in common, so the absolute difference is 255 in both and the
  // result is magenta.
  ASSERT_TRUE(RunCommand(CompositeCommand, {"-compose", "Difference", mark, base, out}).result);
  EXPECT_TRUE(IsColor(PixelAt(Output().get(), 0, 0), PixelPacket{255, 0, 255, 0}));
}

// The third input is a mask: white lets the composite through, black keeps
// the base.
TEST_F(CompositeCommandTest, MaskBecomesTheCompositeOpacity)
{
  ImageListPtr mask = Plain(4, 4, kWhite);
  for (long y = 0; y < 4; y++)
  {
    // Blackens columns 2 and 3 of each row, which leaves the left half white. The change reaches
    // the image through SyncImagePixels.
    PixelPacket *q = GetImagePixels(mask.get(), 2, y, 2, 1);
    ASSERT_NE(q, nullptr);
    q[0] = q[1] = kBlack;
    ASSERT_TRUE(SyncImagePixels(mask.get()));
  }
  const std::string mask_name = folder / "mask.ppm";
  ASSERT_TRUE(Save(mask.get(), mask_name));
  const auto run = RunCommand(CompositeCommand, {mark, base, mask_name, out});
  ASSERT_TRUE(run.result) << run.reason;
  ImageListPtr result = Output();
  EXPECT_TRUE(IsColor(PixelAt(result.get(), 1, 1), kRed));
  EXPECT_TRUE(IsColor(PixelAt(result.get(), 3, 1), kBlue));
}

// -noop combines what was read so far; the next inputs fill the slots again.
TEST_F(CompositeCommandTest, NoopCompositesInTurn)
{
  const std::string white = folder / "white.ppm";
  ASSERT_TRUE(Save(Plain(2, 2, kWhite).get(), white));
  // The first pair is combined at 0,0; -geometry comes after -noop and so places only the white
  // square. That square lands on the combined image, covering 10 to 11 on both axes, which is why
  // the red mark must still be there.
  const auto run =
      RunCommand(CompositeCommand, {mark, base, "-noop", "-geometry", "+10+10", white, out});
  ASSERT_TRUE(run.result) << run.reason;
  ImageListPtr result = Output();
  EXPECT_TRUE(IsColor(PixelAt(result.get(), 0, 0), kRed));
  EXPECT_TRUE(IsColor(PixelAt(result.get(), 11, 11), kWhite));
  EXPECT_TRUE(IsColor(PixelAt(result.get(), 15, 15), kBlue));
}

TEST_F(CompositeCommandTest, SteganoHidesTheCompositeInTheLowBits)
{
  const std::string picture = folder / "picture.ppm";
  ASSERT_TRUE(Save(Picture(20, 20).get(), picture));
  // Besides zero, a negative offset and the largest signed 64-bit value must be accepted; adding a
  // pixel position to the latter would overflow.
  for (const char *offset : {"0", "-3", "9223372036854775807"})
  {
    const auto run = RunCommand(CompositeCommand, {"-stegano", offset, mark, picture, out});
    ASSERT_TRUE(run.result) << offset << ": " << run.reason;
    ImageListPtr result = Output(), original = Load(picture);
    int changed = 0;
    for (long y = 0; y < 20; y++)
      for (long x = 0; x < 20; x++)
      {
        const PixelPacket p = PixelAt(result.get(), x, y), q = PixelAt(original.get(), x, y);
        EXPECT_LE(std::abs(p.red - q.red), 1);
        changed += p.red != q.red || p.green != q.green || p.blue != q.blue;
      }
    // An untouched copy of the picture would also meet the limit of 1 above, so at least one pixel
    // has to differ.
    EXPECT_GT(changed, 0) << offset;
  }
}

TEST_F(CompositeCommandTest, RefusedWordsAndMissingImages)
{
  // The fourth image is a valid file, so the refusal can only come from the three input slots
  // being full.
  const std::string fourth = folder / "fourth.ppm";
  ASSERT_TRUE(Save(Plain(2, 2, kWhite).get(), fourth));
  struct Case
  {
    std::vector<std::string> words; // before the output name
    const char *reason;
    const char *description;
  };
  const Case cases[] = {
      {{mark, base, mark, fourth}, "InputImagesAlreadySpecified", fourth.c_str()},
      {{"-compose", "Foo", mark, base}, "UnrecognizedComposeOperator", "Foo"},
      {{"-gravity", "Up", mark, base}, "UnrecognizedGravityType", "Up"},
      {{"-dissolve", "half", mark, base}, "MissingDissolveValue", "-dissolve"},
      {{"-stegano", "x", mark, base}, "MissingOffset", "-stegano"},
      {{"-flip", mark, base}, "UnrecognizedOption", "-flip"},
      // The output name may be taken as an argument; the command then has
      // no output.
      {{mark, base, "-label"}, "MissingAnImageFilename", ""},
      {{mark}, "MissingAnImageFilename", ""},
  };
  for (const Case &c : cases)
  {
    std::vector<std::string> words = c.words;
    words.push_back(out);
    const auto run = RunCommand(CompositeCommand, words);
    EXPECT_FALSE(run.result) << c.reason;
    EXPECT_EQ(run.reason, c.reason);
    EXPECT_EQ(run.description, c.description);
    struct stat attributes;
    // No case may leave an output behind, so one check holds for the whole loop, which shares a
    // single output name.
    EXPECT_NE(stat(out.c_str(), &attributes), 0) << c.reason;
  }
}

// Words are handled in order: the mark has already been read when -negate appears, so the option
// reaches the base alone.
TEST_F(CompositeCommandTest, OptionsBeforeEachInputApplyToIt)
{
  // -negate before the base turns it yellow; the mark stays red.
  const auto run = RunCommand(CompositeCommand, {mark, "-negate", base, out});
  ASSERT_TRUE(run.result) << run.reason;
  ImageListPtr result = Output();
  EXPECT_TRUE(IsColor(PixelAt(result.get(), 0, 0), kRed));
  EXPECT_TRUE(IsColor(PixelAt(result.get(), 10, 10), PixelPacket{0, 255, 255, 0}));
}
} // namespace
} // namespace composite_command_test
