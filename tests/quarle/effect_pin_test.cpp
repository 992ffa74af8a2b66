// The kernel, rank, threshold and warp filters pinned to checksums of their
// output, taken before their inner loops were rewritten for speed: several
// sizes (narrower than the kernels, odd widths, wider than a vector block),
// noise and photo-like pictures, matte on and off.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/quarle/filter_fixture.h"
#include "tests/common/pixel_fixture.h"
#include "quarle/convolve_kernels.h"
#include "quarle/cpu.h"
#include "quarle/quarle.h"

namespace
{
using filter_fixture::FilterTest;

using EffectPin = FilterTest;

// FNV-1a over the size, the matte flag and every sample; 0 for no image.
std::uint64_t Checksum(const Image *image)
{
  // A filter that returns no image counts as 0, so a refusal is pinned as firmly as a picture. If
  // a change makes a filter accept a size it used to refuse, or the other way round, the pin
  // moves.
  if (image == nullptr)
    return 0;
  std::uint64_t hash = 14695981039346656037ull;
  // The xor comes before the multiply, which is what makes this the 1a variant; swapping the two
  // lines would invalidate every expected value below. Each value goes in whole, in one step, not
  // byte by byte. The unsigned product wraps modulo 2^64, which is well defined.
  auto add = [&hash](unsigned value)
  {
    hash ^= value;
    hash *= 1099511628211ull;
  };
  // The size is hashed first because the samples alone do not give the shape: a 2 x 3 and a 3 x 2
  // result with the same run of pixels would otherwise hash alike.
  add(static_cast<unsigned>(image->columns));
  add(static_cast<unsigned>(image->rows));
  // Any nonzero matte flag hashes as 1, so only on or off matters, not the stored value.
  add(image->matte != 0 ? 1 : 0);
  for (const PixelPacket &p : fixture::ReadPixels(image))
  {
    add(p.red);
    add(p.green);
    add(p.blue);
    add(p.opacity);
  }
  return hash;
}

using Filter = std::function<Image *(const Image *, ExceptionInfo *)>;

struct Size
{
  unsigned long columns, rows;
};

// The order and the number of entries are part of every pin: adding, dropping or moving a size
// changes all expected values. 4 x 7 is too narrow for a five-wide kernel but tall enough for it,
// while 7 x 5 fits a seven-wide kernel across but not down. Widths 37 and 131 are multiples of
// neither 8 nor 16 (131 = 8 * 16 + 3), so a row leaves a remainder after whole blocks.
constexpr Size kSizes[] = {{1, 1}, {3, 2}, {4, 7}, {7, 5}, {13, 11}, {37, 23}, {131, 77}};

// One checksum per size, picture (noise with opacity as matte, then a
// photo-like opaque one) in order, combined into one value per filter.
std::uint64_t PinOf(const Filter &filter)
{
  std::uint64_t combined = 0;
  for (const Size &size : kSizes)
    for (int picture = 0; picture < 2; picture++)
    {
      // The flag also becomes the matte argument of MakeImage, so the noise picture is the one
      // with matte on and the photo-like one has it off.
      const bool noise = picture == 0;
      // The seed depends on the width alone, 978 for 1 x 1 and 1108 for 131 x 77, so every run and
      // both tests see the same noise.
      const std::vector<PixelPacket> pixels =
          noise ? filter_fixture::NoisePixels(size.columns * size.rows, 977u + size.columns)
                : filter_fixture::PhotoPixels(size.columns, size.rows);
      ImagePtr image = fixture::MakeImage(size.columns, size.rows, pixels, noise);
      // Each run gets its own exception record, so an error from one picture cannot carry over
      // into the next. Its severity and reason are not compared; a failure shows up only through
      // the null result.
      ExceptionInfo exception;
      InitializeExceptionInfo(&exception);
      ImagePtr result(filter(image.get(), &exception));
      DestroyExceptionInfo(&exception);
      // Multiplying by 31 before adding makes the position count: checksums a then b give 31a + b,
      // and b then a give 31b + a. Seven sizes with two pictures each fold 14 checksums into the
      // value.
      combined = combined * 31 + Checksum(result.get());
    }
  return combined;
}

struct PinCase
{
  const char *name;
  Filter filter;
  // One value stands for all sizes and pictures, so a mismatch names the filter but not the
  // picture; to find that, compare the single Checksum results inside PinOf.
  std::uint64_t expected;
};

// Row by row, the outer product of 1 2 1 with itself (sum 16), so it can be split into a row and a
// column pass.
const double kBinomial3[9] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
// Also separable: 1 2 3 2 1 times itself, with the sum 81.
const double kBell5[25] = {1, 2, 3, 2, 1, 2, 4, 6, 4, 2, 3, 6, 9,
                           6, 3, 2, 4, 6, 4, 2, 1, 2, 3, 2, 1};
// The weights sum to 0, so they cannot be normalised by dividing by their sum, and the kernel is
// not a product of a row and a column.
const double kLaplacian3[9] = {0, -1, 0, -1, 4, -1, 0, -1, 0};
// Negative weights around a large centre, summing to 2.1, can push results outside the sample
// range at both ends.
const double kSharp3[9] = {-0.3, -1.1, -0.3, -1.1, 7.7, -1.1, -0.3, -1.1, -0.3};
// Mirrored both ways but not separable: the first two rows start 0.3, 1.7 and 1.1, 2.3, which are
// not in proportion. Most weights have no exact binary form, so the order of additions can affect
// the rounding.
const double kOdd7[49] = {0.3, 1.7, 2.9, 3.1, 2.9, 1.7, 0.3, 1.1, 2.3, 4.7, 5.3, 4.7, 2.3,
                          1.1, 2.2, 3.3, 6.1, 7.9, 6.1, 3.3, 2.2, 3.5, 5.5, 8.5, 9.5, 8.5,
                          5.5, 3.5, 2.2, 3.3, 6.1, 7.9, 6.1, 3.3, 2.2, 1.1, 2.3, 4.7, 5.3,
                          4.7, 2.3, 1.1, 0.3, 1.7, 2.9, 3.1, 2.9, 1.7, 0.3};

// Some entries share a value on purpose of their rules: Median(0) equals Median(1), and an
// adaptive offset of 255 equals one of 1e8, since no sample can exceed its window's mean by more
// than 255.
std::vector<PinCase> PinCases()
{
  return {
      {"Blur(0,3)", [](const Image *i, ExceptionInfo *e) { return BlurImage(i, 0, 3, e); },
       0x698723adffba0db7},
      {"Blur(2,1)", [](const Image *i, ExceptionInfo *e) { return BlurImage(i, 2, 1, e); },
       0x8079285ef492f33d},
      {"Blur(0,0.5)", [](const Image *i, ExceptionInfo *e) { return BlurImage(i, 0, 0.5, e); },
       0xc586881f74209dc1},
      {"Blur(6,2.5)", [](const Image *i, ExceptionInfo *e) { return BlurImage(i, 6, 2.5, e); },
       0x11bb73d30533ad21},
      {"Gaussian(0,1)",
       [](const Image *i, ExceptionInfo *e) { return GaussianBlurImage(i, 0, 1, e); },
       0x8a1c122b19783827},
      {"Gaussian(2,1)",
       [](const Image *i, ExceptionInfo *e) { return GaussianBlurImage(i, 2, 1, e); },
       0xb903c689522a7255},
      {"Convolve binomial 3",
       [](const Image *i, ExceptionInfo *e) { return ConvolveImage(i, 3, kBinomial3, e); },
       0x4e68dc17be3db98f},
      {"Convolve bell 5",
       [](const Image *i, ExceptionInfo *e) { return ConvolveImage(i, 5, kBell5, e); },
       0x5fdd5583d3cda1b0},
      {"Convolve laplacian 3",
       [](const Image *i, ExceptionInfo *e) { return ConvolveImage(i, 3, kLaplacian3, e); },
       0x4cbe11f266a2bc10},
      {"Convolve sharp 3",
       [](const Image *i, ExceptionInfo *e) { return ConvolveImage(i, 3, kSharp3, e); },
       0xa436acde0c037fbe},
      {"Convolve odd 7",
       [](const Image *i, ExceptionInfo *e) { return ConvolveImage(i, 7, kOdd7, e); },
       0xbfea21e56cf8f32e},
      {"Sharpen(1,0.5)",
       [](const Image *i, ExceptionInfo *e) { return SharpenImage(i, 1, 0.5, e); },
       0x98f91660e6f11010},
      {"Edge(1)", [](const Image *i, ExceptionInfo *e) { return EdgeImage(i, 1, e); },
       0x9d3d4e41ac82009c},
      {"Emboss(1,0.5)", [](const Image *i, ExceptionInfo *e) { return EmbossImage(i, 1, 0.5, e); },
       0x746c27426f922670},
      {"Unsharp(2,1,1,0.05)",
       [](const Image *i, ExceptionInfo *e) { return UnsharpMaskImage(i, 2, 1, 1, 0.05, e); },
       0x88fb263ea8e11bd9},
      {"Unsharp(1,0.5,2.5,0)",
       [](const Image *i, ExceptionInfo *e) { return UnsharpMaskImage(i, 1, 0.5, 2.5, 0, e); },
       0xe0199f633f78cdcd},
      {"Median(1)", [](const Image *i, ExceptionInfo *e) { return MedianFilterImage(i, 1, e); },
       0x93b9a616f2c83566},
      {"Median(2)", [](const Image *i, ExceptionInfo *e) { return MedianFilterImage(i, 2, e); },
       0xcbe4487b29b088c9},
      {"Median(3)", [](const Image *i, ExceptionInfo *e) { return MedianFilterImage(i, 3, e); },
       0xa348a35610b4603f},
      {"Median(0)", [](const Image *i, ExceptionInfo *e) { return MedianFilterImage(i, 0, e); },
       0x93b9a616f2c83566},
      {"ReduceNoise(1)", [](const Image *i, ExceptionInfo *e) { return ReduceNoiseImage(i, 1, e); },
       0x327e0667e1a06ab4},
      {"ReduceNoise(2)", [](const Image *i, ExceptionInfo *e) { return ReduceNoiseImage(i, 2, e); },
       0xbffc8af4b4f6e63e},
      {"Adaptive(15,15,0)",
       [](const Image *i, ExceptionInfo *e) { return AdaptiveThresholdImage(i, 15, 15, 0, e); },
       0xdead0037b957baa8},
      {"Adaptive(3,5,-10)",
       [](const Image *i, ExceptionInfo *e) { return AdaptiveThresholdImage(i, 3, 5, -10, e); },
       0x5c5ae9fae93cb55d},
      {"Adaptive(4,4,7)",
       [](const Image *i, ExceptionInfo *e) { return AdaptiveThresholdImage(i, 4, 4, 7, e); },
       0xed1dbd4ab5d5eb40},
      {"Adaptive(1,1,0)",
       [](const Image *i, ExceptionInfo *e) { return AdaptiveThresholdImage(i, 1, 1, 0, e); },
       0x2d58c9ed880564e9},
      {"Adaptive(5,3,1e8)",
       [](const Image *i, ExceptionInfo *e)
       { return AdaptiveThresholdImage(i, 5, 3, 100000000, e); },
       0x64d3b3c42407308c},
      {"Adaptive(2,6,-1e8)",
       [](const Image *i, ExceptionInfo *e)
       { return AdaptiveThresholdImage(i, 2, 6, -100000000, e); },
       0xe0dcfe13224b2376},
      {"Adaptive(7,1,255)",
       [](const Image *i, ExceptionInfo *e) { return AdaptiveThresholdImage(i, 7, 1, 255, e); },
       0x64d3b3c42407308c},
      {"Adaptive(9,9,-3)",
       [](const Image *i, ExceptionInfo *e) { return AdaptiveThresholdImage(i, 9, 9, -3, e); },
       0x52b47c9af4eb2905},
      {"Swirl(90)", [](const Image *i, ExceptionInfo *e) { return SwirlImage(i, 90, e); },
       0xd9cc4838d0ccc0bf},
      {"Swirl(-400)", [](const Image *i, ExceptionInfo *e) { return SwirlImage(i, -400, e); },
       0x47f2c0d7e4c8beca},
      {"Swirl(0)", [](const Image *i, ExceptionInfo *e) { return SwirlImage(i, 0, e); },
       0x822db6081b593d32},
      {"Swirl(33.3)", [](const Image *i, ExceptionInfo *e) { return SwirlImage(i, 33.3, e); },
       0xdb8d2a1dd50a5447},
      {"Swirl(-120)", [](const Image *i, ExceptionInfo *e) { return SwirlImage(i, -120, e); },
       0x90982e1810e39915},
      {"Swirl(1000)", [](const Image *i, ExceptionInfo *e) { return SwirlImage(i, 1000, e); },
       0xda58cc87fa200d8e},
      {"Implode(-1.5)", [](const Image *i, ExceptionInfo *e) { return ImplodeImage(i, -1.5, e); },
       0xed44895c473b6fe1},
      {"Implode(0.5)", [](const Image *i, ExceptionInfo *e) { return ImplodeImage(i, 0.5, e); },
       0x538c0def6f9b9b7f},
  };
}

TEST_F(EffectPin, OutputsMatchTheirChecksums)
{
  for (const PinCase &pin : PinCases())
  {
    const std::uint64_t actual = PinOf(pin.filter);
    // EXPECT rather than ASSERT lets the loop go on, so one run lists every filter that moved.
    EXPECT_EQ(actual, pin.expected) << pin.name;
  }
}

// The eight-lane kernel passes give the same outputs on a processor that would
// take the sixteen-lane ones.
TEST_F(EffectPin, EightLanePassesMatchTheirChecksums)
{
  // Without wider passes the limit below would have nothing to hold back, and the test would only
  // repeat the one above.
  if (!convolve::FilterPassWideVectorRuns())
    GTEST_SKIP() << "the processor has no wider passes";
  // It has to be a named local to live through the loop; an unnamed temporary would be destroyed
  // at the end of this statement, before any filter ran.
  const cpu::KernelWidthLimit eight_lanes(cpu::KernelWidth::Avx2);
  // The expected values are the same as in the unrestricted test, so both widths must agree to the
  // last bit; new pins have to hold for both.
  for (const PinCase &pin : PinCases())
    EXPECT_EQ(PinOf(pin.filter), pin.expected) << pin.name;
}
} // namespace
