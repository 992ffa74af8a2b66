// Enhancement: gamma, levels, normalisation, equalisation, negation,
// modulation and contrast, on pixels and on colormaps, with their option texts.
#include <gtest/gtest.h>

#include <vector>

#include "tests/common/pixel_fixture.h"
#include "quarle/quarle.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace enhance_test
{

namespace
{
using fixture::MakeImage;
using fixture::ReadPixels;
using fixture::Rgba;

std::vector<PixelPacket> Grays(const std::vector<int> &values, int opacity = 0)
{
  std::vector<PixelPacket> pixels;
  for (int v : values)
    pixels.push_back(Rgba(v, v, v, opacity));
  return pixels;
}

std::vector<int> Reds(const Image *image)
{
  std::vector<int> values;
  for (const PixelPacket &p : ReadPixels(image))
    values.push_back(p.red);
  return values;
}

// A two-entry PseudoClass image: pixels 0 1 1 with the given colours.
ImagePtr Palette(const PixelPacket &first, const PixelPacket &second)
{
  auto image = MakeImage(3, 1, Grays({0, 0, 0}));
  EXPECT_TRUE(AllocateImageColormap(image.get(), 2));
  image->colormap[0] = first;
  image->colormap[1] = second;
  GetImagePixels(image.get(), 0, 0, 3, 1);
  IndexPacket *indexes = GetIndexes(image.get());
  indexes[0] = 0, indexes[1] = 1, indexes[2] = 1;
  EXPECT_TRUE(SyncImagePixels(image.get()));
  return image;
}

TEST(Enhance, GammaCorrect)
{
  // 1 and 1,1,1 change nothing, not even the gamma field.
  for (const char *text : {"1", "1,1,1"})
  {
    auto image = MakeImage(1, 1, Grays({128}));
    image->gamma = 0.45;
    ASSERT_TRUE(GammaCorrectImage(image.get(), text));
    EXPECT_EQ(ReadPixels(image.get())[0], Rgba(128, 128, 128));
    EXPECT_DOUBLE_EQ(image->gamma, 0.45);
  }
  auto image = MakeImage(3, 1, Grays({0, 128, 255}, 128));
  image->gamma = 0.45;
  ASSERT_TRUE(GammaCorrectImage(image.get(), "2"));
  EXPECT_EQ(ReadPixels(image.get()), Grays({0, 180, 255}, 128));
  EXPECT_DOUBLE_EQ(image->gamma, 0.9);
  // One gamma per channel; gamma 0 maps to black.
  auto split = MakeImage(1, 1, Grays({128}));
  ASSERT_TRUE(GammaCorrectImage(split.get(), "2,1,0.5"));
  EXPECT_EQ(ReadPixels(split.get())[0], Rgba(180, 128, 64));
  auto zero = MakeImage(2, 1, Grays({128, 255}));
  ASSERT_TRUE(GammaCorrectImage(zero.get(), "0"));
  EXPECT_EQ(ReadPixels(zero.get()), Grays({0, 0}));
  // The colormap of a PseudoClass image, then its pixels.
  auto palette = Palette(Rgba(128, 0, 255), Rgba(255, 255, 255));
  ASSERT_TRUE(GammaCorrectImage(palette.get(), "2"));
  EXPECT_EQ(palette->colormap[0], Rgba(180, 0, 255));
  EXPECT_EQ(ReadPixels(palette.get())[0], Rgba(180, 0, 255));
}

TEST(Enhance, OptionTextsWithoutAValueAnswerFalse)
{
  auto image = MakeImage(1, 1, Grays({100}));
  EXPECT_FALSE(GammaCorrectImage(image.get(), nullptr));
  EXPECT_FALSE(LevelImage(image.get(), nullptr));
  EXPECT_FALSE(ModulateImage(image.get(), nullptr));
  EXPECT_EQ(image->exception.severity, UndefinedException);
  for (auto operation : {GammaCorrectImage, LevelImage, ModulateImage})
  {
    auto other = MakeImage(1, 1, Grays({100}));
    EXPECT_FALSE(operation(other.get(), ""));
    EXPECT_FALSE(operation(other.get(), "x"));
    EXPECT_EQ(other->exception.severity, OptionError);
    EXPECT_EQ(ReadPixels(other.get())[0], Rgba(100, 100, 100));
  }
}

struct LevelCase
{
  const char *text;
  std::vector<int> input, expected;
};

class Level : public ::testing::TestWithParam<LevelCase>
{
};

// Levels apply to red, green, blue and, on pixels, opacity (checked through
// the opacity of the first pixel, 20).
TEST_P(Level, MapsSamples)
{
  const LevelCase &c = GetParam();
  auto image = MakeImage(static_cast<unsigned long>(c.input.size()), 1, Grays(c.input, 20));
  ASSERT_TRUE(LevelImage(image.get(), c.text));
  EXPECT_EQ(Reds(image.get()), c.expected);
  EXPECT_EQ(ReadPixels(image.get())[1].blue, c.expected[1]);
}

INSTANTIATE_TEST_SUITE_P(Texts, Level,
                         ::testing::Values(
                             // "10": black 10, white 255 - 10; 127 -> 255 x 117 / 235.
                             LevelCase{"10", {20, 5, 10, 127, 245, 250}, {10, 0, 0, 126, 255, 255}},
                             // "10%": black 25.5 and white 229.5, cut to 25 and 229.
                             LevelCase{"10%", {20, 25, 127, 229}, {0, 0, 127, 255}},
                             // black, gamma, white: the gamma 1.5 and white 255 trade places.
                             LevelCase{"0,1.5,255", {20, 128, 64, 255}, {46, 161, 101, 255}},
                             LevelCase{"0,255", {20, 0, 100, 255}, {20, 0, 100, 255}}));

TEST(Enhance, LevelOneChannel)
{
  auto image = MakeImage(1, 1, Grays({127}, 127));
  ASSERT_TRUE(LevelImageChannel(image.get(), RedChannel, 10, 245, 1.0));
  EXPECT_EQ(ReadPixels(image.get())[0], Rgba(126, 127, 127, 127));
  ASSERT_TRUE(LevelImageChannel(image.get(), OpacityChannel, 10, 245, 1.0));
  EXPECT_EQ(ReadPixels(image.get())[0], Rgba(126, 127, 127, 126));
  ASSERT_TRUE(LevelImageChannel(image.get(), YellowChannel, 0, 127, 1.0));
  EXPECT_EQ(ReadPixels(image.get())[0], Rgba(126, 127, 255, 126));
  ASSERT_TRUE(LevelImageChannel(image.get(), UndefinedChannel, 0, 127, 1.0));
  EXPECT_EQ(ReadPixels(image.get())[0], Rgba(126, 127, 255, 126));
}

TEST(Enhance, NormalizeStretchesANarrowHistogram)
{
  // Under 1000 pixels: the bounds are the first and last values present.
  auto small = MakeImage(4, 1, Grays({100, 110, 120, 150}));
  ASSERT_TRUE(NormalizeImage(small.get()));
  EXPECT_EQ(ReadPixels(small.get()), Grays({0, 51, 102, 255}));
  // 2000 pixels over 100..150 and two outliers at each end: 0.1 % (2 pixels)
  // may fall outside the bounds, so the outliers do not widen them.
  std::vector<int> values;
  for (int i = 0; i < 1996; i++)
    values.push_back(100 + i % 51);
  values.insert(values.end(), {0, 0, 255, 255});
  auto large = MakeImage(40, 50, Grays(values));
  ASSERT_TRUE(NormalizeImage(large.get()));
  const std::vector<PixelPacket> result = ReadPixels(large.get());
  EXPECT_EQ(result[0], Rgba(0, 0, 0));        // 100
  EXPECT_EQ(result[25], Rgba(127, 127, 127)); // 125
  EXPECT_EQ(result[50], Rgba(255, 255, 255)); // 150
  EXPECT_EQ(result[1996], Rgba(0, 0, 0));
  EXPECT_EQ(result[1999], Rgba(255, 255, 255));
}

TEST(Enhance, Equalize)
{
  auto two = MakeImage(2, 2, Grays({50, 200, 50, 200}));
  ASSERT_TRUE(EqualizeImage(two.get()));
  EXPECT_EQ(ReadPixels(two.get()), Grays({127, 255, 127, 255}));
  // The opacity (all 0) stayed; so does a channel whose samples are all 0,
  // while the others stretch from the count at 0 to the total.
  auto one = MakeImage(2, 1, {Rgba(80, 0, 255, 40), Rgba(80, 0, 255, 40)});
  ASSERT_TRUE(EqualizeImage(one.get()));
  EXPECT_EQ(ReadPixels(one.get()), std::vector<PixelPacket>(2, Rgba(255, 0, 255, 255)));
}

TEST(Enhance, Negate)
{
  const std::vector<PixelPacket> pixels = {Rgba(10, 10, 10, 5), Rgba(10, 20, 30, 5)};
  auto all = MakeImage(2, 1, pixels);
  ASSERT_TRUE(NegateImage(all.get(), false));
  EXPECT_EQ(ReadPixels(all.get()),
            (std::vector<PixelPacket>{Rgba(245, 245, 245, 5), Rgba(245, 235, 225, 5)}));
  auto grays = MakeImage(2, 1, pixels);
  ASSERT_TRUE(NegateImage(grays.get(), true));
  EXPECT_EQ(ReadPixels(grays.get()),
            (std::vector<PixelPacket>{Rgba(245, 245, 245, 5), Rgba(10, 20, 30, 5)}));
  // CMYK: black is inverted too.
  auto cmyk = MakeImage(1, 1, {Rgba(10, 20, 30, 40)});
  cmyk->colorspace = CMYKColorspace;
  ASSERT_TRUE(NegateImage(cmyk.get(), false));
  EXPECT_EQ(ReadPixels(cmyk.get())[0], Rgba(245, 235, 225, 215));
  auto palette = Palette(Rgba(0, 0, 0), Rgba(1, 2, 3));
  ASSERT_TRUE(NegateImage(palette.get(), true));
  EXPECT_EQ(ReadPixels(palette.get()),
            (std::vector<PixelPacket>{Rgba(255, 255, 255), Rgba(1, 2, 3), Rgba(1, 2, 3)}));
}

TEST(Enhance, Modulate)
{
  auto image = MakeImage(16, 16, fixture::TestColors());
  ASSERT_TRUE(ModulateImage(image.get(), "100"));
  EXPECT_EQ(ReadPixels(image.get()), fixture::TestColors());
  // Brightness 50; then saturation 0 leaves the luminosity as gray.
  auto colors = MakeImage(2, 1, {Rgba(255, 255, 255), Rgba(255, 0, 0)});
  ASSERT_TRUE(ModulateImage(colors.get(), "50"));
  EXPECT_EQ(ReadPixels(colors.get()),
            (std::vector<PixelPacket>{Rgba(128, 128, 128), Rgba(128, 0, 0)}));
  ASSERT_TRUE(ModulateImage(colors.get(), "100,0"));
  EXPECT_EQ(ReadPixels(colors.get())[1], Rgba(64, 64, 64));
  // Hue 150 %: blue (hue 2/3) goes to 1, which is red again.
  auto blue = MakeImage(1, 1, {Rgba(0, 0, 255)});
  ASSERT_TRUE(ModulateImage(blue.get(), "100,100,150"));
  EXPECT_EQ(ReadPixels(blue.get())[0], Rgba(255, 0, 0));
}

TEST(Enhance, Contrast)
{
  const std::vector<PixelPacket> fixed = {Rgba(0, 0, 0), Rgba(255, 255, 255), Rgba(255, 0, 0)};
  for (bool sharpen : {true, false})
  {
    auto image = MakeImage(3, 1, fixed);
    ASSERT_TRUE(ContrastImage(image.get(), sharpen));
    EXPECT_EQ(ReadPixels(image.get()), fixed);
  }
  auto light = MakeImage(2, 1, Grays({200, 50}));
  ASSERT_TRUE(ContrastImage(light.get(), true));
  const std::vector<int> values = Reds(light.get());
  EXPECT_GT(values[0], 200);
  EXPECT_LT(values[1], 50);
}

TEST(Enhance, StoppedProgressAnswersFalse)
{
  fixture::ScopedProgressMonitor stop(fixture::StopProgress);
  auto image = MakeImage(1, 2, Grays({10, 10}));
  EXPECT_FALSE(NegateImage(image.get(), false));
  EXPECT_EQ(Reds(image.get()), (std::vector<int>{245, 10}));
  EXPECT_FALSE(NormalizeImage(image.get()));
}
} // namespace
} // namespace enhance_test
