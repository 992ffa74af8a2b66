// Convolution and the special effects: errors, a pixel-by-pixel model of the
// convolution, and the behaviours the effects' rules pin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/quarle/filter_fixture.h"
#include "tests/common/pixel_fixture.h"
#include "quarle/quarle.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace fx_test
{

namespace
{
using filter_fixture::FilterTest;
using fixture::MakeImage;
using fixture::ReadPixels;
using fixture::Rgba;

using Fx = FilterTest;

int Sample(const PixelPacket &p, int c)
{
  return c == 0 ? p.red : c == 1 ? p.green : c == 2 ? p.blue : p.opacity;
}

// The convolution as written: the kernel normalised (unless its sum is 0),
// rows and columns outside the image repeating the edge, sums clamped.
std::vector<PixelPacket> ReferenceConvolve(const std::vector<PixelPacket> &pixels, long columns,
                                           long rows, long order, const std::vector<double> &k)
{
  double sum = 0.0;
  for (double v : k)
    sum += v;
  if (std::fabs(sum) <= 1.0e-12)
    sum = 1.0;
  std::vector<PixelPacket> out(pixels.size());
  for (long y = 0; y < rows; y++)
    for (long x = 0; x < columns; x++)
    {
      int result[4];
      for (int c = 0; c < 4; c++)
      {
        double total = 0.0;
        for (long v = 0; v < order; v++)
          for (long u = 0; u < order; u++)
          {
            const long sx = std::clamp(x - order / 2 + u, 0L, columns - 1);
            const long sy = std::clamp(y - order / 2 + v, 0L, rows - 1);
            total += (1.0 / sum) * k[static_cast<std::size_t>(v * order + u)] *
                     Sample(pixels[static_cast<std::size_t>(sy * columns + sx)], c);
          }
        result[c] = total < 0 ? 0 : total > 255 ? 255 : static_cast<int>(total + 0.5);
      }
      out[static_cast<std::size_t>(y * columns + x)] =
          Rgba(result[0], result[1], result[2], result[3]);
    }
  return out;
}

TEST_F(Fx, ConvolveErrors)
{
  auto image = MakeImage(2, 5, filter_fixture::NoisePixels(10, 1));
  const double kernel[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  ExpectError(ConvolveImage(image.get(), 2, kernel, &exception_), OptionError,
              "UnableToConvolveImage", "KernelWidthMustBeAnOddNumber");
  ExpectError(ConvolveImage(image.get(), 3, kernel, &exception_), OptionError,
              "UnableToConvolveImage", "ImageSmallerThanKernelWidth");
}

TEST_F(Fx, ConvolveMatchesThePixelByPixelRule)
{
  constexpr long kColumns = 29, kRows = 13;
  const auto pixels = filter_fixture::NoisePixels(kColumns * kRows, 77);
  auto image = MakeImage(kColumns, kRows, pixels);
  struct Case
  {
    long order;
    std::vector<double> kernel;
  };
  const Case cases[] = {
      {3, {1, 2, 1, 2, 4, 2, 1, 2, 1}},         // all positive: scaled, never clamped
      {3, {-1, -1, -1, -1, 8, -1, -1, -1, -1}}, // sums to 0: kept as it is, clamped
      {3, {0, -1, 0, -1, 5, -1, 0, -1, 0}},     // sharpening: clamped
      {1, {3.0}},                               // a single tap: the identity
      {5, std::vector<double>(25, 0.5)},        // a box
  };
  for (const Case &c : cases)
  {
    auto result = Expect(ConvolveImage(image.get(), static_cast<unsigned int>(c.order),
                                       c.kernel.data(), &exception_));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(ReadPixels(result.get()),
              ReferenceConvolve(pixels, kColumns, kRows, c.order, c.kernel))
        << "order " << c.order << " first weight " << c.kernel[0];
  }
  // The Gaussian, sharpen, edge and emboss kernels reach the convolution.
  for (Image *made :
       {GaussianBlurImage(image.get(), 1, 1, &exception_),
        SharpenImage(image.get(), 1, 1, &exception_), EdgeImage(image.get(), 1, &exception_),
        EmbossImage(image.get(), 1, 1, &exception_)})
  {
    auto result = Expect(made);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->columns, static_cast<unsigned long>(kColumns));
    EXPECT_EQ(result->storage_class, DirectClass);
  }
  // A flat image has no edges.
  auto flat = MakeImage(5, 5, std::vector<PixelPacket>(25, Rgba(90, 90, 90)));
  auto edges = Expect(EdgeImage(flat.get(), 1, &exception_));
  ASSERT_NE(edges, nullptr);
  EXPECT_EQ(ReadPixels(edges.get()), std::vector<PixelPacket>(25, Rgba(0, 0, 0)));
}

TEST_F(Fx, Solarize)
{
  const std::vector<PixelPacket> pixels = {Rgba(0, 100, 255, 7), Rgba(200, 1, 128, 9)};
  auto image = MakeImage(2, 1, pixels);
  ASSERT_TRUE(SolarizeImage(image.get(), 255));
  EXPECT_EQ(ReadPixels(image.get()), pixels);
  ASSERT_TRUE(SolarizeImage(image.get(), 0));
  EXPECT_EQ(ReadPixels(image.get()),
            (std::vector<PixelPacket>{Rgba(0, 155, 0, 7), Rgba(55, 254, 127, 9)}));
  // A palette image changes its colormap.
  auto palette = MakeImage(2, 1, pixels);
  ASSERT_TRUE(AllocateImageColormap(palette.get(), 2));
  ASSERT_TRUE(SolarizeImage(palette.get(), 100));
  EXPECT_EQ(palette->colormap[1], Rgba(0, 0, 0, 0)); // 255 -> 0
  EXPECT_EQ(ReadPixels(palette.get())[1].red, 0);
}

TEST_F(Fx, SteganoBitLayout)
{
  // A 1 x 1 watermark of intensity 0b10110010 (178): bits 7 down to 0 go to
  // bit 0 of red, green, blue, red ... of pixels 0 to 7.
  const auto pixels = std::vector<PixelPacket>(4 * 3, Rgba(0x80, 0x81, 0x82, 5));
  auto image = MakeImage(4, 3, pixels);
  auto mark = MakeImage(1, 1, {Rgba(178, 178, 178)});
  auto hidden = Expect(SteganoImage(image.get(), mark.get(), &exception_));
  ASSERT_NE(hidden, nullptr);
  const auto out = ReadPixels(hidden.get());
  const int bits[8] = {1, 0, 1, 1, 0, 0, 1, 0};
  for (int i = 0; i < 8; i++)
  {
    const int channel = i % 3;
    const int sample = Sample(out[static_cast<std::size_t>(i)], channel);
    EXPECT_EQ(sample & 1, bits[i]) << "pixel " << i;
    EXPECT_EQ(sample & ~1, Sample(pixels[0], channel) & ~1);
  }
  for (std::size_t i = 8; i < out.size(); i++)
    EXPECT_EQ(out[i], pixels[i]);
  EXPECT_EQ(hidden->depth, 8u);
  // An offset past the last pixel is taken modulo the pixel count.
  image->offset = 12 * 5 + 2;
  auto wrapped = Expect(SteganoImage(image.get(), mark.get(), &exception_));
  image->offset = 2;
  auto plain = Expect(SteganoImage(image.get(), mark.get(), &exception_));
  image->offset = -10;
  auto negative = Expect(SteganoImage(image.get(), mark.get(), &exception_));
  ASSERT_NE(wrapped, nullptr);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(negative, nullptr);
  EXPECT_EQ(ReadPixels(wrapped.get()), ReadPixels(plain.get()));
  EXPECT_EQ(ReadPixels(negative.get()), ReadPixels(plain.get()));
  EXPECT_EQ(ReadPixels(plain.get())[2].red & 1, 1);
}

TEST_F(Fx, StereoOfAnImageWithItself)
{
  const auto pixels = filter_fixture::NoisePixels(7 * 5, 3);
  auto image = MakeImage(7, 5, pixels);
  auto stereo = Expect(StereoImage(image.get(), image.get(), &exception_));
  ASSERT_NE(stereo, nullptr);
  EXPECT_EQ(ReadPixels(stereo.get()), pixels);
  auto right = MakeImage(7, 5, std::vector<PixelPacket>(35, Rgba(1, 2, 3, 201)));
  auto mixed = Expect(StereoImage(image.get(), right.get(), &exception_));
  ASSERT_NE(mixed, nullptr);
  EXPECT_EQ(ReadPixels(mixed.get())[0], Rgba(pixels[0].red, 2, 3, (pixels[0].opacity + 201) >> 1));
  auto other = MakeImage(5, 7, pixels);
  ExpectError(StereoImage(image.get(), other.get(), &exception_), ImageError,
              "UnableToCreateStereoImage", "LeftAndRightImageSizesDiffer");
}

TEST_F(Fx, WaveSizesAndErrors)
{
  auto image = MakeImage(12, 8, std::vector<PixelPacket>(96, Rgba(50, 60, 70)));
  image->background_color = Rgba(255, 0, 0);
  auto wave = Expect(WaveImage(image.get(), 10, 6, &exception_));
  ASSERT_NE(wave, nullptr);
  EXPECT_EQ(wave->columns, 12u);
  EXPECT_EQ(wave->rows, 28u);
  // Rows outside the source show the background colour.
  const auto out = ReadPixels(wave.get());
  EXPECT_EQ(out[0], Rgba(255, 0, 0));
  EXPECT_EQ(out[27 * 12 + 3], Rgba(255, 0, 0));
  EXPECT_EQ(out[14 * 12], Rgba(50, 60, 70)); // column 0: shifted by exactly 10
  EXPECT_EQ(GetImageVirtualPixelMethod(image.get()), UndefinedVirtualPixelMethod);
  ExpectError(WaveImage(image.get(), 10, 0, &exception_), OptionError, "UnableToWaveImage",
              "ZeroWavelengthNotPermitted");
  ExpectError(WaveImage(image.get(), 1e300, 5, &exception_), OptionError, "UnableToWaveImage",
              "AmplitudeIsTooLarge");
}

TEST_F(Fx, Colorize)
{
  auto image = MakeImage(1, 1, {Rgba(100, 50, 0, 40)});
  const PixelPacket red = Rgba(255, 0, 0, 0);
  auto half = Expect(ColorizeImage(image.get(), "50", red, &exception_));
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(ReadPixels(half.get())[0], Rgba(177, 25, 0, 40));
  // Above 100 % the mix stops at the target instead of wrapping.
  auto over = Expect(ColorizeImage(image.get(), "150,150,150,150", red, &exception_));
  ASSERT_NE(over, nullptr);
  EXPECT_EQ(ReadPixels(over.get())[0], red);
  auto copy = Expect(ColorizeImage(image.get(), nullptr, red, &exception_));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(ReadPixels(copy.get())[0], Rgba(100, 50, 0, 40));
}

TEST_F(Fx, GeometricEffectsAtRest)
{
  // Implode by 0 and swirl by 0 sample every pixel at its own place.
  const auto pixels = filter_fixture::NoisePixels(9 * 6, 14);
  auto image = MakeImage(9, 6, pixels);
  auto implode = Expect(ImplodeImage(image.get(), 0, &exception_));
  auto swirl = Expect(SwirlImage(image.get(), 0, &exception_));
  ASSERT_NE(implode, nullptr);
  ASSERT_NE(swirl, nullptr);
  EXPECT_EQ(ReadPixels(implode.get()), pixels);
  EXPECT_EQ(ReadPixels(swirl.get()), pixels);
  EXPECT_EQ(implode->matte, 0u);
  // A transparent background turns the matte channel on; a swirl moves pixels.
  image->background_color.opacity = FullyTransparent;
  auto turned = Expect(SwirlImage(image.get(), 180, &exception_));
  ASSERT_NE(turned, nullptr);
  EXPECT_EQ(turned->matte, 1u);
  EXPECT_NE(ReadPixels(turned.get()), pixels);
}

TEST_F(Fx, OilPaintAndCharcoal)
{
  // The most frequent intensity of each 3 x 3 window wins; the first pixel
  // reaching the top count decides ties.
  std::vector<PixelPacket> pixels = {Rgba(10, 10, 10), Rgba(10, 10, 10), Rgba(90, 90, 90),
                                     Rgba(90, 90, 90), Rgba(10, 10, 10), Rgba(90, 90, 90),
                                     Rgba(50, 50, 50), Rgba(90, 90, 90), Rgba(50, 50, 50)};
  auto image = MakeImage(3, 3, pixels);
  auto paint = Expect(OilPaintImage(image.get(), 1, &exception_));
  ASSERT_NE(paint, nullptr);
  EXPECT_EQ(ReadPixels(paint.get())[4], Rgba(90, 90, 90));
  ExpectError(OilPaintImage(image.get(), 2, &exception_), OptionError, "UnableToPaintImage",
              "ImageSmallerThanRadius");
  auto photo = MakeImage(40, 30, filter_fixture::PhotoPixels(40, 30));
  auto charcoal = Expect(CharcoalImage(photo.get(), 1, 0.5, &exception_));
  ASSERT_NE(charcoal, nullptr);
  EXPECT_EQ(charcoal->columns, 40u);
  for (const PixelPacket &p : ReadPixels(charcoal.get()))
  {
    ASSERT_EQ(p.red, p.green);
    ASSERT_EQ(p.red, p.blue);
  }
}
} // namespace

namespace
{
TEST(Morph, SizesFramesAndBlends)
{
  // A 10x10 black image into a 20x30 white one through three frames.
  ImageListPtr list(
      fixture::MakeImage(10, 10, std::vector<PixelPacket>(100, Rgba(0, 0, 0))).release());
  Image *head = list.get();
  AppendImageToList(
      &head,
      fixture::MakeImage(20, 30, std::vector<PixelPacket>(600, Rgba(255, 255, 255))).release());
  ScopedException exception;
  ImageListPtr morph(MorphImageList(list.get(), 3, exception.get()));
  ASSERT_NE(morph, nullptr) << exception.reason();
  ASSERT_EQ(GetImageListLength(morph.get()), 5u);
  const unsigned long widths[] = {10, 13, 15, 18, 20}, heights[] = {10, 15, 20, 25, 30};
  const Quantum grays[] = {0, 64, 128, 191, 255};
  unsigned i = 0;
  for (Image *frame = morph.get(); frame != nullptr; frame = frame->next, i++)
  {
    EXPECT_EQ(frame->columns, widths[i]) << i;
    EXPECT_EQ(frame->rows, heights[i]) << i;
    const PixelPacket *p = AcquireImagePixels(frame, 1, 1, 1, 1, exception.get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->red, grays[i]) << i;
  }
  // One image gives that many copies of it; the input is left alone.
  ImageListPtr single(
      fixture::MakeImage(4, 4, std::vector<PixelPacket>(16, Rgba(9, 8, 7))).release());
  ImageListPtr copies(MorphImageList(single.get(), 4, exception.get()));
  ASSERT_NE(copies, nullptr);
  EXPECT_EQ(GetImageListLength(copies.get()), 4u);
  EXPECT_EQ(GetImageListLength(list.get()), 2u);
}
} // namespace
} // namespace fx_test
