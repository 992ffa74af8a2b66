// Colourspace transforms: known values, round trips through every colourspace,
// CMYK, gray, colormaps and interrupted conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/common/pixel_fixture.h"
#include "quarle/cpu.h"
#include "tests/quarle/kernel_widths.h"
#include "quarle/gray_row_kernels.h"
#include "quarle/quarle.h"

namespace
{
using fixture::MakeImage;
using fixture::ReadIndexes;
using fixture::ReadPixels;
using fixture::Rgba;

int Distance(const PixelPacket &a, const PixelPacket &b)
{
  return std::max(
      {std::abs(a.red - b.red), std::abs(a.green - b.green), std::abs(a.blue - b.blue)});
}

TEST(Colorspace, RedToYCbCrAndBack)
{
  auto image = MakeImage(1, 1, {Rgba(255, 0, 0)});
  ASSERT_TRUE(SetImageColorspace(image.get(), YCbCrColorspace));
  EXPECT_EQ(ReadPixels(image.get())[0], Rgba(76, 85, 255));
  // The samples hold YCbCr but the field still says RGB: back to RGB is a no-op.
  EXPECT_EQ(image->colorspace, RGBColorspace);
  ASSERT_TRUE(SetImageColorspace(image.get(), RGBColorspace));
  EXPECT_EQ(ReadPixels(image.get())[0], Rgba(76, 85, 255));
  image->colorspace = YCbCrColorspace;
  ASSERT_TRUE(SetImageColorspace(image.get(), RGBColorspace));
  EXPECT_EQ(ReadPixels(image.get())[0], Rgba(255, 0, 1));
  EXPECT_EQ(image->colorspace, RGBColorspace);
}

struct RoundTripCase
{
  ColorspaceType colorspace;
  int tolerance;
  bool skip_clipped; // pixels whose stored components reached 0 or 255
};

std::string RoundTripName(const ::testing::TestParamInfo<RoundTripCase> &info)
{
  static const char *const names[] = {"Undefined", "RGB",   "Gray", "Transparent", "OHTA",
                                      "XYZ",       "YCbCr", "YCC",  "YIQ",         "YPbPr",
                                      "YUV",       "CMYK",  "sRGB", "HSL",         "HWB"};
  return names[info.param.colorspace];
}

class ColorspaceRoundTrip : public ::testing::TestWithParam<RoundTripCase>
{
};

// Every colour of a 256-colour image goes to the colourspace and back: the
// linear spaces lose at most the rounding of three sums wherever their
// components fit in a byte; HSL and HWB keep the hue in 1/255 of a turn; CMYK
// is exact; the YCC and sRGB inverses go through their gamma-shaped tables,
// which the linear forward step does not undo.
TEST_P(ColorspaceRoundTrip, StaysWithinRounding)
{
  const RoundTripCase &c = GetParam();
  const std::vector<PixelPacket> colors = fixture::TestColors();
  auto image = MakeImage(16, 16, colors);
  ASSERT_TRUE(SetImageColorspace(image.get(), c.colorspace));
  const std::vector<PixelPacket> stored = ReadPixels(image.get());
  image->colorspace = c.colorspace;
  ASSERT_TRUE(SetImageColorspace(image.get(), RGBColorspace));
  EXPECT_EQ(image->colorspace, RGBColorspace);
  const std::vector<PixelPacket> back = ReadPixels(image.get());
  ASSERT_EQ(back.size(), colors.size());
  int checked = 0;
  for (std::size_t i = 0; i < colors.size(); i++)
  {
    const PixelPacket &s = stored[i];
    if (c.skip_clipped &&
        (std::min({s.red, s.green, s.blue}) == 0 || std::max({s.red, s.green, s.blue}) == 255))
      continue;
    checked++;
    EXPECT_LE(Distance(back[i], colors[i]), c.tolerance) << colors[i] << " came back " << back[i];
  }
  EXPECT_GT(checked, 128);
}

INSTANTIATE_TEST_SUITE_P(Every, ColorspaceRoundTrip,
                         ::testing::Values(RoundTripCase{OHTAColorspace, 2, false},
                                           RoundTripCase{XYZColorspace, 2, true},
                                           RoundTripCase{YCbCrColorspace, 2, false},
                                           RoundTripCase{YCCColorspace, 26, false},
                                           RoundTripCase{YIQColorspace, 2, true},
                                           RoundTripCase{YPbPrColorspace, 2, false},
                                           RoundTripCase{YUVColorspace, 2, true},
                                           RoundTripCase{CMYKColorspace, 0, false},
                                           RoundTripCase{sRGBColorspace, 26, false},
                                           RoundTripCase{HSLColorspace, 3, false},
                                           RoundTripCase{HWBColorspace, 3, false}),
                         RoundTripName);

// The inverse sums of YCC and sRGB are looked up in their byte tables: with
// the colour-difference components at their offsets the sum is 1.3584 (YCC)
// or 1.402 (sRGB) times the first component; sums past 346 give 255.
TEST(Colorspace, PhotoTablesOnTheWayBack)
{
  struct Case
  {
    ColorspaceType colorspace;
    PixelPacket stored, expected;
  } cases[] = {
      {YCCColorspace, Rgba(100, 156, 137), Rgba(145, 145, 145)},
      {sRGBColorspace, Rgba(100, 156, 137), Rgba(143, 143, 143)},
      {YCCColorspace, Rgba(0, 156, 137), Rgba(0, 0, 0)},
      {sRGBColorspace, Rgba(255, 156, 137), Rgba(255, 255, 255)},
  };
  for (const Case &c : cases)
  {
    auto image = MakeImage(1, 1, {c.stored});
    ASSERT_TRUE(TransformRGBImage(image.get(), c.colorspace));
    EXPECT_EQ(ReadPixels(image.get())[0], c.expected) << c.colorspace;
  }
}

TEST(Colorspace, SameColorspaceDoesNothing)
{
  auto image = MakeImage(1, 1, {Rgba(10, 20, 30)});
  image->colorspace = YUVColorspace;
  ASSERT_TRUE(SetImageColorspace(image.get(), YUVColorspace));
  EXPECT_EQ(ReadPixels(image.get())[0], Rgba(10, 20, 30));
  EXPECT_EQ(image->colorspace, YUVColorspace);
}

TEST(Colorspace, CMYKPairInverts)
{
  // Grey 128, white, black, a colour and one with some black; opacity rides
  // in the index channel while the image is CMYK.
  const std::vector<PixelPacket> colors = {Rgba(128, 128, 128, 7), Rgba(255, 255, 255, 0),
                                           Rgba(0, 0, 0, 200), Rgba(200, 100, 50, 255)};
  auto image = MakeImage(4, 1, colors, true);
  ASSERT_TRUE(SetImageColorspace(image.get(), CMYKColorspace));
  EXPECT_EQ(image->colorspace, CMYKColorspace);
  const std::vector<PixelPacket> cmyk = ReadPixels(image.get());
  EXPECT_EQ(cmyk[0], Rgba(0, 0, 0, 127));    // all in black
  EXPECT_EQ(cmyk[1], Rgba(0, 0, 0, 0));      // white: no ink
  EXPECT_EQ(cmyk[2], Rgba(0, 0, 0, 255));    // black: black ink only
  EXPECT_EQ(cmyk[3], Rgba(0, 127, 191, 55)); // 255 (c - k) / (255 - k)
  EXPECT_EQ(ReadIndexes(image.get()), (std::vector<IndexPacket>{7, 0, 200, 255}));
  ASSERT_TRUE(SetImageColorspace(image.get(), RGBColorspace));
  EXPECT_EQ(image->colorspace, RGBColorspace);
  EXPECT_EQ(ReadPixels(image.get()), colors);
}

TEST(Colorspace, CMYKWithoutMatteComesBackOpaque)
{
  auto image = MakeImage(1, 1, {Rgba(10, 20, 30, 99)});
  ASSERT_TRUE(SetImageColorspace(image.get(), CMYKColorspace));
  ASSERT_TRUE(SetImageColorspace(image.get(), RGBColorspace));
  EXPECT_EQ(ReadPixels(image.get())[0], Rgba(10, 20, 30, 0));
}

TEST(Colorspace, GrayMakesAGrayColormapUnlessAlreadyGray)
{
  auto color = MakeImage(2, 1, {Rgba(255, 0, 0), Rgba(10, 200, 30)});
  ASSERT_TRUE(SetImageColorspace(color.get(), GRAYColorspace));
  EXPECT_EQ(color->storage_class, PseudoClass);
  EXPECT_EQ(color->colors, 256u);
  EXPECT_EQ(color->colorspace, RGBColorspace);
  // 0.114 b + 0.587 g + 0.299 r + 0.5
  EXPECT_EQ(ReadPixels(color.get()),
            (std::vector<PixelPacket>{Rgba(76, 76, 76), Rgba(124, 124, 124)}));
  EXPECT_EQ(ReadIndexes(color.get()), (std::vector<IndexPacket>{76, 124}));

  auto gray = MakeImage(2, 1, {Rgba(5, 5, 5), Rgba(250, 250, 250)});
  ASSERT_TRUE(SetImageColorspace(gray.get(), GRAYColorspace));
  EXPECT_EQ(gray->storage_class, DirectClass);
  EXPECT_EQ(ReadPixels(gray.get()), (std::vector<PixelPacket>{Rgba(5, 5, 5), Rgba(250, 250, 250)}));
}

// Gray follows 0.114 b + 0.587 g + 0.299 r + 0.5 in doubles to the bit, also
// for the colours where the exact value is a whole number (the sum in
// doubles may land just below it) and their neighbours.
TEST(Colorspace, GrayMatchesTheFormulaOnWholeNumbers)
{
  std::vector<PixelPacket> colors;
  for (int r = 0; r < 256; r++)
    for (int g = 0; g < 256; g++)
      for (int b = 0; b < 256; b++)
        if ((114 * b + 587 * g + 299 * r + 500) % 1000 == 0 && (r + g) % 3 == 0)
        {
          colors.push_back(Rgba(r, g, b));
          colors.push_back(Rgba(r, g, b == 255 ? 254 : b + 1));
        }
  colors.resize(colors.size() / 128 * 128);
  ASSERT_GT(colors.size(), 4000u);
  auto image = MakeImage(128, colors.size() / 128, colors);
  ASSERT_TRUE(SetImageColorspace(image.get(), GRAYColorspace));
  const std::vector<PixelPacket> gray = ReadPixels(image.get());
  for (std::size_t i = 0; i < colors.size(); i++)
  {
    const PixelPacket &c = colors[i];
    const int expected = static_cast<int>(0.114 * c.blue + 0.587 * c.green + 0.299 * c.red + 0.5);
    ASSERT_EQ(gray[i].red, expected) << c;
    ASSERT_EQ(gray[i].blue, expected) << c;
  }
}

// The gray of one pixel, straight from the formula.
PixelPacket ReferenceGray(const PixelPacket &p)
{
  const auto g = static_cast<Quantum>(0.114 * p.blue + 0.587 * p.green + 0.299 * p.red + 0.5);
  return Rgba(g, g, g, p.opacity);
}

// Random pixels with every opacity, a share of them on the colours whose
// exact gray is a whole number (where the sum in doubles decides).
std::vector<PixelPacket> RandomColors(std::size_t count, std::uint32_t seed)
{
  std::mt19937 random(seed);
  std::vector<PixelPacket> colors(count);
  for (PixelPacket &c : colors)
  {
    const bool multiple = random() % 8 == 0;
    do
      c = Rgba(random() & 0xff, random() & 0xff, random() & 0xff, random() & 0xff);
    while (multiple && (114 * c.blue + 587 * c.green + 299 * c.red + 500) % 1000 != 0);
  }
  return colors;
}

// Both row kernels against the formula, at every kernel width the processor
// has, on rows of every length around the vector width, with and without
// indexes.
TEST(Colorspace, GrayRowKernelsMatchTheFormula)
{
  for (const cpu::KernelWidth width : fixture::kKernelWidths)
    for (const unsigned long columns : {1ul, 7ul, 31ul, 32ul, 33ul, 64ul, 95ul, 257ul, 1000ul})
      for (auto *kernel : {gray_row::GrayRow, gray_row::GrayRowPlain})
        for (const bool with_indexes : {true, false})
        {
          const cpu::KernelWidthLimit limit(width);
          const std::vector<PixelPacket> colors = RandomColors(columns, columns);
          std::vector<PixelPacket> row = colors;
          std::vector<IndexPacket> indexes(columns + 1, 0xEE);
          kernel(row.data(), with_indexes ? indexes.data() : nullptr, columns);
          for (unsigned long x = 0; x < columns; x++)
          {
            const PixelPacket expected = ReferenceGray(colors[x]);
            ASSERT_EQ(row[x], expected) << colors[x] << " at " << x << " of " << columns
                                        << " width " << static_cast<int>(width);
            ASSERT_EQ(indexes[x], with_indexes ? expected.red : 0xEE);
          }
          ASSERT_EQ(indexes[columns], 0xEE) << "nothing written past the row";
        }
}

// The whole conversion against a plain reference: pixels, indexes, the gray
// colormap and the class, for a colour image, a colour image that is gray
// but for its last pixel, and a gray one that stays as it is.
TEST(Colorspace, GrayConversionMatchesAPlainReference)
{
  constexpr unsigned long columns = 333, rows = 41;
  std::vector<PixelPacket> colors = RandomColors(columns * rows, 5);
  std::vector<PixelPacket> almost_gray(columns * rows);
  for (std::size_t i = 0; i < almost_gray.size(); i++)
    almost_gray[i] = Rgba(colors[i].red, colors[i].red, colors[i].red, colors[i].opacity);
  std::vector<PixelPacket> gray = almost_gray;
  almost_gray.back().blue = static_cast<Quantum>(almost_gray.back().blue ^ 1);
  for (const auto *input : {&colors, &almost_gray, &gray})
    for (const bool matte : {false, true})
    {
      auto image = MakeImage(columns, rows, *input, matte);
      ASSERT_TRUE(SetImageColorspace(image.get(), GRAYColorspace));
      const std::vector<PixelPacket> pixels = ReadPixels(image.get());
      if (input == &gray)
      {
        EXPECT_EQ(image->storage_class, DirectClass);
        EXPECT_EQ(pixels, gray);
        continue;
      }
      ASSERT_EQ(image->storage_class, PseudoClass);
      ASSERT_EQ(image->colors, 256u);
      for (unsigned int i = 0; i < 256; i++)
        ASSERT_EQ(image->colormap[i], Rgba(i, i, i, FullyOpaque));
      const std::vector<IndexPacket> indexes = ReadIndexes(image.get());
      for (std::size_t i = 0; i < pixels.size(); i++)
      {
        const PixelPacket expected = ReferenceGray((*input)[i]);
        ASSERT_EQ(pixels[i], expected) << (*input)[i];
        ASSERT_EQ(indexes[i], expected.red) << (*input)[i];
      }
    }
}

TEST(Colorspace, PseudoClassConvertsItsColormap)
{
  auto image = MakeImage(3, 1, {Rgba(0, 0, 0), Rgba(0, 0, 0), Rgba(0, 0, 0)});
  ASSERT_TRUE(AllocateImageColormap(image.get(), 2));
  image->colormap[1] = Rgba(255, 0, 0);
  PixelPacket *q = GetImagePixels(image.get(), 0, 0, 3, 1);
  ASSERT_NE(q, nullptr);
  IndexPacket *indexes = GetIndexes(image.get());
  ASSERT_NE(indexes, nullptr);
  indexes[0] = 1, indexes[1] = 0, indexes[2] = 1;
  ASSERT_TRUE(SyncImagePixels(image.get()));

  ASSERT_TRUE(SetImageColorspace(image.get(), YCbCrColorspace));
  EXPECT_EQ(image->storage_class, PseudoClass);
  EXPECT_EQ(image->colormap[1], Rgba(76, 85, 255));
  EXPECT_EQ(image->colormap[0], Rgba(0, 128, 128));
  EXPECT_EQ(ReadPixels(image.get()),
            (std::vector<PixelPacket>{Rgba(76, 85, 255), Rgba(0, 128, 128), Rgba(76, 85, 255)}));

  // HSL needs the pixels themselves: the image becomes DirectClass.
  auto hsl = MakeImage(1, 1, {Rgba(0, 0, 0)});
  ASSERT_TRUE(AllocateImageColormap(hsl.get(), 1));
  hsl->colormap[0] = Rgba(255, 0, 0);
  ASSERT_TRUE(SetImageColorspace(hsl.get(), HSLColorspace));
  EXPECT_EQ(hsl->storage_class, DirectClass);
  EXPECT_EQ(ReadPixels(hsl.get())[0], Rgba(255, 255, 128)); // hue 1, saturation 1, luminosity 0.5
}

TEST(Colorspace, HWBKeepsHuesNearRed)
{
  // A hue just above 0 must not read back as gray.
  const std::vector<PixelPacket> colors = {Rgba(255, 1, 0), Rgba(255, 0, 1), Rgba(90, 90, 90)};
  auto image = MakeImage(3, 1, colors);
  ASSERT_TRUE(SetImageColorspace(image.get(), HWBColorspace));
  image->colorspace = HWBColorspace;
  ASSERT_TRUE(SetImageColorspace(image.get(), RGBColorspace));
  const std::vector<PixelPacket> back = ReadPixels(image.get());
  for (std::size_t i = 0; i < colors.size(); i++)
    EXPECT_LE(Distance(back[i], colors[i]), 1) << colors[i] << " came back " << back[i];
}

TEST(Colorspace, StoppedProgressAnswersFalse)
{
  fixture::ScopedProgressMonitor stop(fixture::StopProgress);
  auto image = MakeImage(1, 2, {Rgba(255, 0, 0), Rgba(255, 0, 0)});
  EXPECT_FALSE(RGBTransformImage(image.get(), YCbCrColorspace));
  // The first row was converted before the hook said stop.
  EXPECT_EQ(ReadPixels(image.get()),
            (std::vector<PixelPacket>{Rgba(76, 85, 255), Rgba(255, 0, 0)}));
}

TEST(Colorspace, RowThatCannotBeFetchedAnswersFalse)
{
  // No memory and no disk for a cache: the first row cannot be fetched.
  const unsigned long memory = GetQuarleResourceLimit(MemoryResource);
  const unsigned long disk = GetQuarleResourceLimit(DiskResource);
  SetQuarleResourceLimit(MemoryResource, 0);
  SetQuarleResourceLimit(DiskResource, 0);
  ImagePtr image(AllocateImage(nullptr));
  image->columns = 4;
  image->rows = 4;
  EXPECT_FALSE(RGBTransformImage(image.get(), YUVColorspace));
  EXPECT_FALSE(RGBTransformImage(image.get(), CMYKColorspace));
  EXPECT_EQ(image->exception.severity, ResourceLimitError);
  SetQuarleResourceLimit(MemoryResource, memory);
  SetQuarleResourceLimit(DiskResource, disk);
}
} // namespace
