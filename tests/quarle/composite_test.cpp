// Compositing: every operator on a few pixel pairs, offsets and clipping,
// aliasing, CMYK destinations, operator arguments and displacement; the over
// rule's row kernel in both its forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/common/pixel_fixture.h"
#include "quarle/composite_kernels.h"
#include "quarle/cpu.h"
#include "quarle/quarle.h"

namespace
{
using fixture::MakeImage;
using fixture::ReadIndexes;
using fixture::ReadPixels;
using fixture::Rgba;

// The pixel pairs, source over destination:
//   0: both opaque, neither image has a matte channel;
//   1: both partly transparent (source 128, destination 64);
//   2: a transparent source over an opaque destination;
//   3: an opaque source over a transparent destination.
struct Pair
{
  PixelPacket source;
  PixelPacket destination;
  bool matte;
};

// Opacity 0 is opaque and 255 transparent. Pairs 0 and 1 share their colours, as do pairs 2 and 3,
// so an operator that ignores opacity repeats its colours within each couple: Add gives 45, 45, 60
// for both of the first two.
const std::array<Pair, 4> kPairs = {{
    {Rgba(200, 100, 50, 0), Rgba(100, 200, 10, 0), false},
    {Rgba(200, 100, 50, 128), Rgba(100, 200, 10, 64), true},
    {Rgba(30, 60, 90, 255), Rgba(100, 200, 10, 0), true},
    {Rgba(30, 60, 90, 0), Rgba(100, 200, 10, 255), true},
}};

struct OperatorCase
{
  CompositeOperator compose;
  // Opacity is compared along with the colours. For Over on pair 1 the source covers 255 - 128 =
  // 127 and the destination 191 x 128 / 255 = 95.87, so red is (200 x 127 + 100 x 95.87) / 255 =
  // 137 and opacity 255 - 222.87 = 32.
  std::array<PixelPacket, 4> expected; // one result per pair
};

std::string OperatorName(const ::testing::TestParamInfo<OperatorCase> &info)
{
  // Indexed by the operator's numeric value, so the order must follow the CompositeOperator
  // enumeration. Displace and No have no row in the table below but keep their places here, or the
  // names after them would shift. gtest needs the names to be unique and free of spaces and
  // punctuation.
  static const char *const names[] = {
      "Undefined", "Over",     "In",       "Out",         "Atop",       "Xor",
      "Plus",      "Minus",    "Add",      "Subtract",    "Difference", "Multiply",
      "Bumpmap",   "Copy",     "CopyRed",  "CopyGreen",   "CopyBlue",   "CopyOpacity",
      "Clear",     "Dissolve", "Displace", "Modulate",    "Threshold",  "No",
      "Darken",    "Lighten",  "Hue",      "Saturate",    "Colorize",   "Luminize",
      "Screen",    "Overlay",  "CopyCyan", "CopyMagenta", "CopyYellow", "CopyBlack"};
  return names[info.param.compose];
}

class CompositeOperators : public ::testing::TestWithParam<OperatorCase>
{
};

TEST_P(CompositeOperators, CombinesPixelPairs)
{
  const OperatorCase &c = GetParam();
  for (std::size_t i = 0; i < kPairs.size(); i++)
  {
    const Pair &pair = kPairs[i];
    // Both images are built anew for each pair because the composite writes its result into the
    // destination.
    auto source = MakeImage(1, 1, {pair.source}, pair.matte);
    auto destination = MakeImage(1, 1, {pair.destination}, pair.matte);
    ASSERT_TRUE(CompositeImage(destination.get(), c.compose, source.get(), 0, 0));
    EXPECT_EQ(ReadPixels(destination.get())[0], c.expected[i]) << "pair " << i;
  }
}

// Each value follows the operator's formula on the 8-bit samples in double
// precision; the cases Add 200 + 100 = 45, Subtract 100 - 200 = 155 and an
// opaque source Over anything show in the first column.
INSTANTIATE_TEST_SUITE_P(
    Table, CompositeOperators,
    ::testing::Values(OperatorCase{UndefinedComposite,
                                   {{Rgba(100, 200, 10, 0), Rgba(100, 200, 10, 64),
                                     Rgba(100, 200, 10, 0), Rgba(100, 200, 10, 255)}}},
                      OperatorCase{OverComposite,
                                   {{Rgba(200, 100, 50, 0), Rgba(137, 125, 29, 32),
                                     Rgba(100, 200, 10, 0), Rgba(30, 60, 90, 0)}}},
                      OperatorCase{InComposite,
                                   {{Rgba(200, 100, 50, 0), Rgba(200, 100, 50, 160),
                                     Rgba(30, 60, 90, 255), Rgba(100, 200, 10, 255)}}},
                      OperatorCase{OutComposite,
                                   {{Rgba(100, 200, 10, 255), Rgba(200, 100, 50, 223),
                                     Rgba(30, 60, 90, 255), Rgba(30, 60, 90, 0)}}},
                      OperatorCase{AtopComposite,
                                   {{Rgba(200, 100, 50, 0), Rgba(150, 150, 30, 64),
                                     Rgba(100, 200, 10, 0), Rgba(0, 0, 0, 255)}}},
                      OperatorCase{XorComposite,
                                   {{Rgba(255, 255, 255, 0), Rgba(255, 255, 83, 0),
                                     Rgba(30, 60, 90, 0), Rgba(100, 200, 10, 0)}}},
                      OperatorCase{PlusComposite,
                                   {{Rgba(255, 255, 60, 0), Rgba(175, 200, 32, 0),
                                     Rgba(100, 200, 10, 0), Rgba(30, 60, 90, 0)}}},
                      OperatorCase{MinusComposite,
                                   {{Rgba(100, 0, 40, 255), Rgba(25, 0, 17, 255),
                                     Rgba(0, 0, 0, 255), Rgba(30, 60, 90, 0)}}},
                      OperatorCase{AddComposite,
                                   {{Rgba(45, 45, 60, 0), Rgba(45, 45, 60, 0), Rgba(130, 5, 100, 0),
                                     Rgba(130, 5, 100, 0)}}},
                      OperatorCase{SubtractComposite,
                                   {{Rgba(100, 155, 40, 0), Rgba(100, 155, 40, 0),
                                     Rgba(185, 115, 80, 0), Rgba(185, 115, 80, 0)}}},
                      OperatorCase{DifferenceComposite,
                                   {{Rgba(100, 100, 40, 0), Rgba(100, 100, 40, 64),
                                     Rgba(70, 140, 80, 255), Rgba(70, 140, 80, 255)}}},
                      OperatorCase{MultiplyComposite,
                                   {{Rgba(78, 78, 1, 0), Rgba(78, 78, 1, 32), Rgba(11, 47, 3, 0),
                                     Rgba(11, 47, 3, 0)}}},
                      OperatorCase{BumpmapComposite,
                                   {{Rgba(49, 97, 5, 0), Rgba(49, 97, 5, 31), Rgba(21, 42, 2, 0),
                                     Rgba(21, 42, 2, 54)}}},
                      OperatorCase{CopyComposite,
                                   {{Rgba(200, 100, 50, 0), Rgba(200, 100, 50, 128),
                                     Rgba(30, 60, 90, 255), Rgba(30, 60, 90, 0)}}},
                      OperatorCase{CopyRedComposite,
                                   {{Rgba(200, 200, 10, 0), Rgba(200, 200, 10, 64),
                                     Rgba(30, 200, 10, 0), Rgba(30, 200, 10, 255)}}},
                      OperatorCase{CopyGreenComposite,
                                   {{Rgba(100, 100, 10, 0), Rgba(100, 100, 10, 64),
                                     Rgba(100, 60, 10, 0), Rgba(100, 60, 10, 255)}}},
                      OperatorCase{CopyBlueComposite,
                                   {{Rgba(100, 200, 50, 0), Rgba(100, 200, 50, 64),
                                     Rgba(100, 200, 90, 0), Rgba(100, 200, 90, 255)}}},
                      OperatorCase{CopyOpacityComposite,
                                   {{Rgba(100, 200, 10, 131), Rgba(100, 200, 10, 128),
                                     Rgba(100, 200, 10, 255), Rgba(100, 200, 10, 0)}}},
                      OperatorCase{ClearComposite,
                                   {{Rgba(100, 200, 10, 255), Rgba(100, 200, 10, 255),
                                     Rgba(100, 200, 10, 255), Rgba(100, 200, 10, 255)}}},
                      OperatorCase{DissolveComposite,
                                   {{Rgba(100, 200, 10, 0), Rgba(150, 150, 30, 0),
                                     Rgba(30, 60, 90, 0), Rgba(100, 200, 10, 0)}}},
                      OperatorCase{ModulateComposite,
                                   {{Rgba(96, 192, 10, 0), Rgba(96, 192, 10, 64),
                                     Rgba(30, 60, 3, 0), Rgba(30, 60, 3, 255)}}},
                      OperatorCase{ThresholdComposite,
                                   {{Rgba(50, 250, 0, 0), Rgba(50, 250, 0, 32),
                                     Rgba(135, 255, 0, 0), Rgba(135, 255, 0, 255)}}},
                      OperatorCase{DarkenComposite,
                                   {{Rgba(100, 100, 10, 0), Rgba(100, 100, 10, 64),
                                     Rgba(100, 200, 10, 0), Rgba(30, 60, 90, 0)}}},
                      OperatorCase{LightenComposite,
                                   {{Rgba(200, 200, 50, 0), Rgba(200, 200, 50, 128),
                                     Rgba(100, 200, 10, 0), Rgba(30, 60, 90, 0)}}},
                      OperatorCase{HueComposite,
                                   {{Rgba(200, 73, 10, 0), Rgba(200, 73, 10, 64),
                                     Rgba(100, 200, 10, 0), Rgba(30, 60, 90, 0)}}},
                      OperatorCase{SaturateComposite,
                                   {{Rgba(102, 168, 42, 0), Rgba(102, 168, 42, 64),
                                     Rgba(100, 200, 10, 0), Rgba(30, 60, 90, 0)}}},
                      OperatorCase{ColorizeComposite,
                                   {{Rgba(168, 84, 42, 0), Rgba(168, 84, 42, 64),
                                     Rgba(100, 200, 10, 0), Rgba(30, 60, 90, 0)}}},
                      OperatorCase{LuminizeComposite,
                                   {{Rgba(119, 238, 12, 0), Rgba(119, 238, 12, 64),
                                     Rgba(100, 200, 10, 0), Rgba(30, 60, 90, 0)}}},
                      OperatorCase{ScreenComposite,
                                   {{Rgba(100, 200, 10, 0), Rgba(100, 200, 10, 64),
                                     Rgba(100, 200, 10, 0), Rgba(100, 200, 10, 255)}}},
                      OperatorCase{OverlayComposite,
                                   {{Rgba(100, 200, 10, 0), Rgba(100, 200, 10, 64),
                                     Rgba(100, 200, 10, 0), Rgba(100, 200, 10, 255)}}},
                      OperatorCase{CopyCyanComposite,
                                   {{Rgba(200, 200, 10, 0), Rgba(200, 200, 10, 64),
                                     Rgba(30, 200, 10, 0), Rgba(30, 200, 10, 255)}}},
                      OperatorCase{CopyMagentaComposite,
                                   {{Rgba(100, 100, 10, 0), Rgba(100, 100, 10, 64),
                                     Rgba(100, 60, 10, 0), Rgba(100, 60, 10, 255)}}},
                      OperatorCase{CopyYellowComposite,
                                   {{Rgba(100, 200, 50, 0), Rgba(100, 200, 50, 64),
                                     Rgba(100, 200, 90, 0), Rgba(100, 200, 90, 255)}}},
                      OperatorCase{CopyBlackComposite,
                                   {{Rgba(100, 200, 10, 131), Rgba(100, 200, 10, 128),
                                     Rgba(100, 200, 10, 255), Rgba(100, 200, 10, 0)}}}),
    OperatorName);

// Over follows its formula in doubles on a grid of opacities and colours,
// on plain images and on a CMYK destination (which takes its own path).
TEST(Composite, OverMatchesTheFormulaOnAGrid)
{
  // The steps are chosen to end exactly on 255: 17 x 15 for the 18 colour levels and 15 x 17 for
  // the 16 opacity levels.
  const auto level = [](int i, int step) { return std::min(255, i * step); };
  std::vector<PixelPacket> sources, destinations;
  // Each pixel is one combination: 18 x 18 colour pairs across the width of 324 and 16 x 16
  // opacity pairs down the height of 256, so all 82944 are covered by a single call per pass.
  for (int y = 0; y < 256; y++)
    for (int x = 0; x < 324; x++)
    {
      const int sc = level(x / 18, 15), dc = level(x % 18, 15);
      // The three channels are derived differently from one level, so a mix-up between channels
      // would show as a wrong value.
      sources.push_back(Rgba(sc, 255 - sc, sc / 2, level(y / 16, 17)));
      destinations.push_back(Rgba(dc, dc / 3, 255 - dc, level(y % 16, 17)));
    }
  // Adding 0.5 and truncating rounds to the nearest integer only for values that are not negative,
  // which holds for the weighted sums below.
  const auto near = [](double v) { return static_cast<int>(v + 0.5); };
  for (bool cmyk : {false, true})
  {
    // Both images are made again for the second pass, since the first has overwritten its
    // destination.
    auto source = MakeImage(324, 256, sources, true);
    auto destination = MakeImage(324, 256, destinations, true);
    if (cmyk)
    {
      // The destination's alpha moves to the indexes, the colours stay.
      destination->colorspace = CMYKColorspace;
      // Setting the colorspace field directly converts nothing, so the samples stay those of the
      // grid. In a CMYK image the opacity field stands for black, and the alpha has to be found in
      // the indexes; without this copy the destination's opacity would be read from the wrong
      // place.
      for (long y = 0; y < 256; y++)
      {
        PixelPacket *q = GetImagePixels(destination.get(), 0, y, 324, 1);
        IndexPacket *indexes = GetIndexes(destination.get());
        ASSERT_NE(indexes, nullptr);
        for (long x = 0; x < 324; x++)
          indexes[x] = q[x].opacity;
        ASSERT_TRUE(SyncImagePixels(destination.get()));
      }
    }
    ASSERT_TRUE(CompositeImage(destination.get(), OverComposite, source.get(), 0, 0));
    const std::vector<PixelPacket> result = ReadPixels(destination.get());
    const std::vector<IndexPacket> alpha =
        cmyk ? ReadIndexes(destination.get()) : std::vector<IndexPacket>();
    for (std::size_t i = 0; i < result.size(); i++)
    {
      const PixelPacket &s = sources[i], &d = destinations[i];
      // Coverage is the complement of opacity. With a source opacity of 51 over an opaque
      // destination, sa is 204 and weight is 255 x 51 / 255 = 51; together they make 255, so the
      // result is opaque, and a red of 255 over 0 becomes 204.
      const double sa = 255.0 - s.opacity, da = 255.0 - d.opacity;
      // The part of the destination that still shows through the source. The sums are divided by
      // 255 and not by the total coverage, so two fully transparent pixels give the colour 0, 0, 0
      // with opacity 255.
      const double weight = da * s.opacity / 255.0;
      const PixelPacket expected =
          Rgba(near((s.red * sa + d.red * weight) / 255.0),
               near((s.green * sa + d.green * weight) / 255.0),
               near((s.blue * sa + d.blue * weight) / 255.0), near(255.0 - (sa + weight)));
      PixelPacket got = result[i];
      if (cmyk)
      {
        // On the CMYK pass the opacity field of the result is black and must equal the source's
        // fourth sample. Once that is checked, the alpha from the indexes takes its place, so that
        // one comparison below serves both passes.
        ASSERT_EQ(got.opacity, s.opacity); // black from the source
        got.opacity = alpha[i];
      }
      ASSERT_EQ(got, expected) << "source " << s << " destination " << d;
    }
  }
}

// No leaves everything as it was, even the class of a PseudoClass image.
TEST(Composite, NoChangesNothing)
{
  auto source = MakeImage(1, 1, {Rgba(1, 2, 3)});
  auto destination = MakeImage(1, 1, {Rgba(0, 0, 0)});
  // The colormap makes the destination a PseudoClass image, which the check after the composite
  // relies on.
  ASSERT_TRUE(AllocateImageColormap(destination.get(), 2));
  ASSERT_TRUE(CompositeImage(destination.get(), NoComposite, source.get(), 0, 0));
  EXPECT_EQ(destination->storage_class, PseudoClass);
  // The same pair with another operator does turn the image into DirectClass, which shows that the
  // class was kept above because of No and not because of these images.
  ASSERT_TRUE(CompositeImage(destination.get(), ScreenComposite, source.get(), 0, 0));
  EXPECT_EQ(destination->storage_class, DirectClass);
}

// Makes grey pixels that count up from base in row order, so the red sample alone tells which
// pixel a value came from.
std::vector<PixelPacket> Numbered(int count, int base)
{
  std::vector<PixelPacket> pixels;
  for (int i = 0; i < count; i++)
    pixels.push_back(Rgba(base + i, base + i, base + i));
  return pixels;
}

// A 2 x 2 source (values 100..103) on a 3 x 3 destination (values 0..8) at
// offsets that clip it on every side.
TEST(Composite, OffsetsClipAtTheEdges)
{
  // At -1,-1 only the source's last pixel, 103, lands, on the first destination pixel. At -1,1 its
  // right column, 101 and 103, lands in the left column of rows 1 and 2. The last three offsets
  // miss the destination altogether: nothing changes, and the call still has to answer true.
  struct Case
  {
    long x, y;
    std::vector<int> expected;
  } cases[] = {
      {-1, -1, {103, 1, 2, 3, 4, 5, 6, 7, 8}},  {2, 2, {0, 1, 2, 3, 4, 5, 6, 7, 100}},
      {1, -1, {0, 102, 103, 3, 4, 5, 6, 7, 8}}, {-1, 1, {0, 1, 2, 101, 4, 5, 103, 7, 8}},
      {3, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8}},      {0, -2, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {-5, -5, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  // One source serves all the cases, while the destination is rebuilt in the loop so that no case
  // sees the marks of an earlier one.
  auto source = MakeImage(2, 2, Numbered(4, 100));
  for (const Case &c : cases)
  {
    auto destination = MakeImage(3, 3, Numbered(9, 0));
    ASSERT_TRUE(CompositeImage(destination.get(), CopyComposite, source.get(), c.x, c.y));
    std::vector<int> values;
    for (const PixelPacket &p : ReadPixels(destination.get()))
      values.push_back(p.red);
    EXPECT_EQ(values, c.expected) << c.x << "," << c.y;
  }
}

// An image composited onto itself reads the pixels as they were before.
TEST(Composite, ImageOntoItselfReadsTheOriginal)
{
  auto image = MakeImage(4, 1, Numbered(4, 10));
  ASSERT_TRUE(CompositeImage(image.get(), CopyComposite, image.get(), 1, 0));
  std::vector<int> values;
  for (const PixelPacket &p : ReadPixels(image.get()))
    values.push_back(p.red);
  // The row 10, 11, 12, 13 moves right by one and its last value falls off the edge. Copying from
  // left to right without keeping the original would spread the first value and give 10, 10, 10,
  // 10.
  EXPECT_EQ(values, (std::vector<int>{10, 10, 11, 12}));
}

// A CMYK destination takes black from the source's fourth sample with any
// operator, and keeps its alpha in the index channel.
TEST(Composite, CMYKDestinationTakesTheSourceBlack)
{
  auto destination = MakeImage(1, 1, {Rgba(10, 20, 30)}, true);
  // Here the colorspace is converted properly, so the destination's opacity ends up in its index
  // channel, which the last check reads.
  ASSERT_TRUE(SetImageColorspace(destination.get(), CMYKColorspace));
  // The source has no matte channel, yet its fourth sample of 77 must still arrive as black.
  auto source = MakeImage(1, 1, {Rgba(1, 2, 3, 77)});
  ASSERT_TRUE(CompositeImage(destination.get(), CopyRedComposite, source.get(), 0, 0));
  const PixelPacket result = ReadPixels(destination.get())[0];
  // CopyRed replaces the first sample, which holds cyan in a CMYK image.
  EXPECT_EQ(result.red, 1);
  EXPECT_EQ(result.opacity, 77);
  EXPECT_EQ(ReadIndexes(destination.get())[0], 0); // Do of the destination, kept
}

TEST(Composite, ThresholdArgumentsAndDefaults)
{
  // Defaults: amount 0.5, threshold 0.05 x 255; twice the difference must
  // reach 12.75, so 6 stays and 7 moves half the difference away.
  auto destination = MakeImage(2, 1, {Rgba(106, 107, 100), Rgba(100, 100, 100)});
  auto source = MakeImage(2, 1, {Rgba(100, 100, 100), Rgba(100, 100, 100)});
  ASSERT_TRUE(CompositeImage(destination.get(), ThresholdComposite, source.get(), 0, 0));
  EXPECT_EQ(ReadPixels(destination.get())[0], Rgba(106, 111, 100));
  // "1x0.5": a full difference added, only where twice it reaches 127.5.
  auto wide = MakeImage(2, 1, {Rgba(160, 170, 100), Rgba(100, 100, 100)});
  // Operator arguments travel in the geometry string of the source image, here as amount x
  // threshold, with the threshold a fraction of 255: 0.5 x 255 = 127.5. For 160 the doubled
  // difference is 120 and the sample stays; for 170 it is 140, so the full 70 is added to reach
  // 240.
  CloneString(&source->geometry, "1x0.5");
  ASSERT_TRUE(CompositeImage(wide.get(), ThresholdComposite, source.get(), 0, 0));
  EXPECT_EQ(ReadPixels(wide.get())[0], Rgba(160, 240, 100));
}

TEST(Composite, ModulateRaisesLuminosity)
{
  // Intensity 255 with the default 50: luminosity + 127 x 0.5 / 128.
  auto destination = MakeImage(1, 1, {Rgba(100, 100, 100)});
  auto white = MakeImage(1, 1, {Rgba(255, 255, 255)});
  ASSERT_TRUE(CompositeImage(destination.get(), ModulateComposite, white.get(), 0, 0));
  // The grey of 100 rises by 127 x 0.5 / 128 of the full range, about 126.5, to 226.5, which
  // rounds to 227. On a grey pixel the luminosity is the sample itself, so all three channels end
  // up equal.
  const int expected = static_cast<int>((100.0 / 255.0 + 127.0 * 0.5 / 128.0) * 255.0 + 0.5);
  EXPECT_EQ(ReadPixels(destination.get())[0], Rgba(expected, expected, expected));
  // "20": a fifth of it; intensity 128 leaves the destination alone.
  CloneString(&white->geometry, "20");
  auto full = MakeImage(1, 1, {Rgba(100, 100, 100)});
  ASSERT_TRUE(CompositeImage(full.get(), ModulateComposite, white.get(), 0, 0));
  // 127 x 0.2 / 128 of 255 is about 50.6, and 100 + 50.6 rounds to 151.
  EXPECT_EQ(ReadPixels(full.get())[0], Rgba(151, 151, 151));
  auto middle = MakeImage(1, 1, {Rgba(128, 128, 128)});
  // Works on the result of the step before, so 151 is the starting value here and has to survive.
  // The new source carries no geometry and therefore uses the default amount.
  ASSERT_TRUE(CompositeImage(full.get(), ModulateComposite, middle.get(), 0, 0));
  EXPECT_EQ(ReadPixels(full.get())[0], Rgba(151, 151, 151));
}

// Displace: a source of intensity 192 with scale 2 shifts by one pixel right
// and down (without a matte channel the vertical shift follows the
// horizontal one), so each covered pixel takes its lower-right neighbour.
TEST(Composite, DisplaceSamplesTheShiftedDestination)
{
  auto destination = MakeImage(3, 3, Numbered(9, 0));
  // 192 lies 64 above the neutral 128, half of the range of 128, so a scale of 2 yields a shift of
  // exactly one pixel and no blending between neighbours.
  auto map = MakeImage(2, 2, std::vector<PixelPacket>(4, Rgba(192, 192, 192)));
  CloneString(&map->geometry, "2");
  ASSERT_TRUE(CompositeImage(destination.get(), DisplaceComposite, map.get(), 0, 0));
  std::vector<int> values;
  for (const PixelPacket &p : ReadPixels(destination.get()))
    values.push_back(p.red);
  // The 2 x 2 map covers the positions of 0, 1, 3 and 4, which take 4, 5, 7 and 8 from one step
  // right and down. The last column and row lie outside the map and keep their values.
  EXPECT_EQ(values, (std::vector<int>{4, 5, 2, 7, 8, 5, 6, 7, 8}));
  // The map itself is not changed.
  EXPECT_EQ(ReadPixels(map.get())[0], Rgba(192, 192, 192));
  // With a matte channel the vertical shift comes from the opacity: 128 is none.
  auto flat = MakeImage(3, 3, Numbered(9, 0));
  // The intensity of 192 still shifts by one to the right while the opacity of 128 cancels the
  // vertical part, so the first pixel takes the value 1 beside it and not 4. Its opacity stays 0:
  // the map's opacity steers the shift and is not copied.
  auto sideways = MakeImage(1, 1, {Rgba(192, 192, 192, 128)}, true);
  CloneString(&sideways->geometry, "2");
  ASSERT_TRUE(CompositeImage(flat.get(), DisplaceComposite, sideways.get(), 0, 0));
  EXPECT_EQ(ReadPixels(flat.get())[0], Rgba(1, 1, 1, 0));
}

TEST(Composite, RowThatCannotBeReadAnswersFalse)
{
  // The size is set by hand while the cache is marked undefined, so the source claims rows that it
  // cannot deliver. The 2 x 2 size matters: a source that does not overlap the destination has no
  // rows to read, and the call would answer true.
  ImagePtr empty(AllocateImage(nullptr));
  empty->columns = 2;
  empty->rows = 2;
  empty->cache->type = UndefinedCache;
  auto destination = MakeImage(2, 2, Numbered(4, 0));
  EXPECT_FALSE(CompositeImage(destination.get(), OverComposite, empty.get(), 0, 0));
  // The error is reported on the destination image, although it is the source that cannot be read.
  EXPECT_EQ(destination->exception.severity, CacheError);
}

// The over rule's row kernel against its plain form at the widest kernel
// width and the plain one: rows around the vector widths, with and without
// the matte channel on either side.
TEST(CompositeKernels, OverRowsMatchThePlainForm)
{
  // One mask for each side: 0xff keeps that side's opacity, and 0 stands for an image without a
  // matte channel, whose pixels count as opaque.
  const std::uint32_t masks[][2] = {{0xff, 0xff}, {0, 0xff}, {0xff, 0}, {0, 0}};
  // The widths include an empty row, a single pixel, the neighbours of 8 and 32, and a long row,
  // so both full vectors and leftover pixels at the end are exercised.
  for (const bool plain : {false, true})
    for (const std::size_t width : {0u, 1u, 7u, 8u, 9u, 16u, 31u, 33u, 100u})
      for (const auto &mask : masks)
      {
        // Declared inside the innermost loop, so each combination runs under a limit of its own.
        // In the plain pass OverRow is held to the plain width and must still agree with
        // OverRowPlain.
        const cpu::KernelWidthLimit limit(plain ? cpu::KernelWidth::Plain
                                                : cpu::KernelWidth::Widest);
        // The destination is one pixel longer than the row, and that extra pixel serves as a
        // sentinel. For width 0 the source vector is empty and its data() may be null, so a row
        // function must not touch it.
        std::vector<PixelPacket> source(width), under(width + 1, fixture::Rgba(1, 2, 3, 4));
        // The seed depends only on the width, so a failing width can be repeated with the same
        // pixels, and the four mask pairs and both passes all see identical input. The unsigned
        // arithmetic wraps at 32 bits, which is well defined.
        std::uint32_t seed = 11u + static_cast<std::uint32_t>(width);
        for (std::size_t i = 0; i < width; i++)
        {
          seed = seed * 1103515245u + 12345u;
          source[i] =
              fixture::Rgba(seed >> 24, (seed >> 16) & 0xff, (seed >> 8) & 0xff, seed & 0xff);
          // A second step of the generator keeps the destination colours from repeating those of
          // the source.
          seed = seed * 1103515245u + 12345u;
          // Opacities at both ends as well as between.
          under[i] = fixture::Rgba(seed >> 24, (seed >> 16) & 0xff, (seed >> 8) & 0xff,
                                   i % 5 == 0   ? 0
                                   : i % 5 == 1 ? 255
                                                : seed & 0xff);
        }
        // The kernels blend in place, so each form needs its own copy of the same starting row.
        std::vector<PixelPacket> fast = under, expected = under;
        composite::OverRow(source.data(), fast.data(), width, mask[0], mask[1]);
        composite::OverRowPlain(source.data(), expected.data(), width, mask[0], mask[1]);
        ASSERT_TRUE(fast == expected) << (plain ? "plain" : "widest") << " width " << width
                                      << " masks " << mask[0] << " " << mask[1];
        // The comparison above includes the sentinel but would pass if both forms overwrote it
        // alike; this check ties it to its starting value.
        ASSERT_TRUE(fast[width] == fixture::Rgba(1, 2, 3, 4)) << "nothing past the row";
      }
}
} // namespace
