// Colour and noise routines: HSL and HWB, contrast and modulation of one
// colour, noise, kernel widths, the despeckle hull, interpolation, plane
// doubling and the affine scale.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/common/pixel_fixture.h"
#include "quarle/quarle.h"

namespace
{
using fixture::MakeImage;
using fixture::Rgba;

TEST(Gem, HSLOfRedAndBack)
{
  double hue, saturation, luminosity;
  TransformHSL(255, 0, 0, &hue, &saturation, &luminosity);
  EXPECT_DOUBLE_EQ(hue, 1.0);
  EXPECT_DOUBLE_EQ(saturation, 1.0);
  EXPECT_DOUBLE_EQ(luminosity, 0.5);
  Quantum r, g, b;
  HSLTransform(1.0, 1.0, 0.5, &r, &g, &b);
  EXPECT_EQ(Rgba(r, g, b), Rgba(255, 0, 0));
  TransformHSL(0, 0, 255, &hue, &saturation, &luminosity);
  EXPECT_NEAR(hue, 4.0 / 6.0, 1e-12);
}

TEST(Gem, HWBOfRedAndBack)
{
  double hue, whiteness, blackness;
  TransformHWB(255, 0, 0, &hue, &whiteness, &blackness);
  EXPECT_DOUBLE_EQ(hue, 6.0);
  EXPECT_DOUBLE_EQ(whiteness, 0.0);
  EXPECT_DOUBLE_EQ(blackness, 0.0);
  TransformHWB(100, 100, 100, &hue, &whiteness, &blackness);
  EXPECT_EQ(hue, 0.0);
  EXPECT_NEAR(whiteness + blackness, 1.0, 1e-12);
}

// Both pairs give back every 8-bit colour exactly (a coarse walk over the
// cube plus every gray).
TEST(Gem, HSLAndHWBPairsInvert)
{
  for (int r = 0; r < 256; r += 3)
    for (int g = 0; g < 256; g += 5)
      for (int b = 0; b < 256; b += 7)
      {
        double a, s, l;
        Quantum R, G, B;
        TransformHSL(r, g, b, &a, &s, &l);
        HSLTransform(a, s, l, &R, &G, &B);
        ASSERT_EQ(Rgba(R, G, B), Rgba(r, g, b)) << "HSL";
        TransformHWB(r, g, b, &a, &s, &l);
        HWBTransform(a, s, l, &R, &G, &B);
        ASSERT_EQ(Rgba(R, G, B), Rgba(r, g, b)) << "HWB";
      }
  for (int v = 0; v < 256; v++)
  {
    double a, s, l;
    Quantum R, G, B;
    TransformHSL(v, v, v, &a, &s, &l);
    EXPECT_EQ(a, 0.0);
    EXPECT_EQ(s, 0.0);
    HSLTransform(a, s, l, &R, &G, &B);
    EXPECT_EQ(Rgba(R, G, B), Rgba(v, v, v));
  }
}

TEST(Gem, ContrastKeepsEndsAndMiddle)
{
  const PixelPacket fixed[] = {Rgba(0, 0, 0), Rgba(255, 255, 255), Rgba(255, 0, 0)};
  for (const PixelPacket &p : fixed)
    for (int sign : {1, -1})
    {
      PixelPacket q = p;
      ContrastPixel(sign, &q.red, &q.green, &q.blue);
      EXPECT_EQ(q, p) << "sign " << sign;
    }
  // A light gray gets lighter when sharpened and darker when dulled.
  PixelPacket up = Rgba(200, 200, 200), down = up;
  ContrastPixel(1, &up.red, &up.green, &up.blue);
  ContrastPixel(-1, &down.red, &down.green, &down.blue);
  EXPECT_GT(up.red, 200);
  EXPECT_LT(down.red, 200);
  EXPECT_EQ(up.red, up.blue);
}

TEST(Gem, ModulateScalesAndWrapsHue)
{
  for (int v = 0; v < 256; v += 15)
  {
    PixelPacket p = Rgba(v, 255 - v, (v * 3) & 0xff);
    const PixelPacket before = p;
    ModulatePixel(100.0, 100.0, 100.0, &p.red, &p.green, &p.blue);
    EXPECT_EQ(p, before);
  }
  // Hue 0.9 at 150 % is 1.35, wrapped to 0.35.
  Quantum r, g, b;
  HSLTransform(0.9, 1.0, 0.5, &r, &g, &b);
  ModulatePixel(150.0, 100.0, 100.0, &r, &g, &b);
  double hue, saturation, luminosity;
  TransformHSL(r, g, b, &hue, &saturation, &luminosity);
  EXPECT_NEAR(hue, 0.35, 1.0 / 255.0);
  // Brightness 50 % halves the luminosity.
  PixelPacket white = Rgba(255, 255, 255);
  ModulatePixel(100.0, 100.0, 50.0, &white.red, &white.green, &white.blue);
  EXPECT_EQ(white, Rgba(128, 128, 128));
}

// The noise follows the library-wide generator: with the seed known, the
// first draw decides impulse noise, and uniform noise stays within 2.
TEST(Gem, NoiseFollowsTheLibraryGenerator)
{
  for (unsigned int seed = 1; seed < 200; seed++)
  {
    SeedQuarleRandom(seed);
    const int draw = QuarleRandom();
    const double alpha = draw == 0 ? 1.0 : draw * 3.051850947599719e-05;
    SeedQuarleRandom(seed);
    const int impulse = GenerateNoise(100, ImpulseNoise);
    EXPECT_EQ(impulse, alpha < 0.05 ? 0 : (alpha >= 0.95 ? 255 : 100)) << seed;
    SeedQuarleRandom(seed);
    EXPECT_NEAR(GenerateNoise(100, UniformNoise), 100 + 4.0 * (alpha - 0.5), 0.5001);
    // Poisson of 0: the limit is 1, so no step is ever taken.
    EXPECT_EQ(GenerateNoise(0, PoissonNoise), 0);
  }
  // The same seed gives the same noise; an unknown kind acts as uniform.
  for (NoiseType type : {GaussianNoise, MultiplicativeGaussianNoise, LaplacianNoise, PoissonNoise,
                         static_cast<NoiseType>(6)})
  {
    SeedQuarleRandom(7);
    std::vector<int> first;
    for (int i = 0; i < 50; i++)
      first.push_back(GenerateNoise(static_cast<Quantum>(i * 5), type));
    SeedQuarleRandom(7);
    for (int i = 0; i < 50; i++)
      EXPECT_EQ(GenerateNoise(static_cast<Quantum>(i * 5), type), first[i]);
  }
  SeedQuarleRandom(7);
  const int unknown = GenerateNoise(100, static_cast<NoiseType>(6));
  SeedQuarleRandom(7);
  EXPECT_EQ(GenerateNoise(100, UniformNoise), unknown);
}

TEST(Gem, KernelWidths)
{
  EXPECT_EQ(GetOptimalKernelWidth1D(2.5, 1.0), 7);
  EXPECT_EQ(GetOptimalKernelWidth1D(2.5, 40.0), 7);
  EXPECT_EQ(GetOptimalKernelWidth2D(1.0, 5.0), 3);
  // Sigma 1: the edge weight at 3 is still 1.13/255 of the sum, at 4 it is 0.03/255.
  EXPECT_EQ(GetOptimalKernelWidth1D(0.0, 1.0), 7);
  EXPECT_EQ(GetOptimalKernelWidth(0.0, 1.0), 7);
  EXPECT_EQ(GetOptimalKernelWidth1D(0.0, 3.0), 15);
  EXPECT_EQ(GetOptimalKernelWidth2D(0.0, 1.0), 7);
  // A sigma of 0 (or not a number) has no weights: the narrowest kernel.
  EXPECT_EQ(GetOptimalKernelWidth1D(0.0, 0.0), 3);
  EXPECT_EQ(GetOptimalKernelWidth2D(0.0, NAN), 3);
}

// The square kernel's width as the plain search finds it: every step sums
// the whole square.
int PlainKernelWidth2D(double sigma)
{
  for (int width = 5;; width += 2)
  {
    const int h = width / 2;
    double total = 0.0;
    for (int v = -h; v <= h; v++)
      for (int u = -h; u <= h; u++)
        total += std::exp(-(double(u) * u + double(v) * v) / (2.0 * sigma * sigma)) /
                 (6.283185307179586 * sigma * sigma);
    const double edge = 255.0 * std::exp(-(double(h) * h) / (2.0 * sigma * sigma)) /
                        (2.5066282746310002 * sigma) / total;
    if (!(edge >= 1.0))
      return width - 2;
  }
}

// The square kernel's width is found from the row's sum, step by step: the
// widths are those of the plain search, and a search that may stop at a
// limit answers a width past it at once, however large the sigma.
TEST(Gem, SquareKernelWidthSearchIsQuickAndUnchanged)
{
  for (double sigma : {0.3, 0.5, 0.8, 1.0, 1.5, 2.0, 3.0, 5.0, 7.5, 10.0, 20.0, 40.0, 80.0})
  {
    SCOPED_TRACE(sigma);
    const int plain = PlainKernelWidth2D(sigma);
    EXPECT_EQ(GetOptimalKernelWidth2D(0.0, sigma), plain);
    EXPECT_EQ(GetOptimalKernelWidth2D(0.0, sigma, plain), plain);
    EXPECT_GT(GetOptimalKernelWidth2D(0.0, sigma, plain - 2), plain - 2);
  }
  EXPECT_EQ(GetOptimalKernelWidth2D(2.0, 1.0e9, 3), 5);
  EXPECT_GT(GetOptimalKernelWidth2D(0.0, 1.0e9, 16), 16);
  EXPECT_GT(GetOptimalKernelWidth2D(0.0, 5000.0, 16), 16);
}

TEST(Gem, DespeckleHullRaisesAPitOnePass)
{
  // 3 x 1 inner plane with a border: 10 [4] 10, looking right (dx 1).
  const unsigned long columns = 3, rows = 1;
  std::vector<Quantum> f = {0, 0, 0, 0, 0, 0, 10, 4, 10, 0, 0, 0, 0, 0, 0};
  std::vector<Quantum> g(f.size(), 0);
  DespeckleHull(1, 0, columns, rows, f.data(), g.data(), 1);
  // Pass 1: 4 sees 10 on its right and becomes 5; pass 2: 5 sees 10 behind
  // (left) and 10 ahead (right) and becomes 6. The 10s have nothing higher.
  EXPECT_EQ(std::vector<Quantum>(f.begin() + 6, f.begin() + 9), (std::vector<Quantum>{10, 6, 10}));
  // Lowering: a peak 20 between 10s drops by 2; the right 10 sinks by 1
  // towards the zero border.
  f = {0, 0, 0, 0, 0, 0, 10, 20, 10, 0, 0, 0, 0, 0, 0};
  DespeckleHull(1, 0, columns, rows, f.data(), g.data(), -1);
  EXPECT_EQ(std::vector<Quantum>(f.begin() + 6, f.begin() + 9), (std::vector<Quantum>{10, 18, 9}));
}

TEST(Gem, InterpolateColor)
{
  auto image = MakeImage(
      2, 2, {Rgba(0, 0, 0), Rgba(100, 200, 40, 20), Rgba(200, 100, 0), Rgba(40, 40, 40, 100)});
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  EXPECT_EQ(InterpolateColor(image.get(), 1.0, 0.0, &exception), Rgba(100, 200, 40, 20));
  EXPECT_EQ(InterpolateColor(image.get(), 0.5, 0.0, &exception), Rgba(50, 100, 20, 10));
  EXPECT_EQ(InterpolateColor(image.get(), 0.5, 0.5, &exception), Rgba(85, 85, 20, 30));
  DestroyExceptionInfo(&exception);
}

TEST(Gem, UpsampleDoublesAPlane)
{
  std::vector<unsigned char> one = {9, 0, 0, 0};
  Upsample(1, 1, 2, one.data());
  EXPECT_EQ(one, (std::vector<unsigned char>{9, 9, 9, 9}));
  // 2 x 2 into 4 x 4 (rows 4 bytes apart).
  std::vector<unsigned char> plane(16, 0);
  plane[0] = 0, plane[1] = 100, plane[4] = 200, plane[5] = 50;
  Upsample(2, 2, 4, plane.data());
  EXPECT_EQ(plane, (std::vector<unsigned char>{0, 50, 100, 100,     // row 0 spread
                                               100, 88, 75, 75,     // between rows 0 and 2
                                               200, 125, 50, 50,    // row 1 spread
                                               200, 125, 50, 50})); // copy of row 2
}

TEST(Gem, ExpandAffine)
{
  const AffineMatrix scale = {2.0, 0.0, 0.0, 3.0, 5.0, 5.0};
  EXPECT_DOUBLE_EQ(ExpandAffine(&scale), std::sqrt(6.0));
  const AffineMatrix rotate = {0.0, 1.0, -1.0, 0.0, 0.0, 0.0};
  EXPECT_DOUBLE_EQ(ExpandAffine(&rotate), 1.0);
}
} // namespace
