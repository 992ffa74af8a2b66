// The swirl's row kernel against the per-pixel rule with the C library's sine
// and cosine: every pixel it writes is the rule's, and it leaves the rest to
// the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/quarle/filter_fixture.h"
#include "quarle/cpu.h"
#include "quarle/fx.h"
#include "quarle/fx_kernels.h"

namespace
{
// Compares the vector row kernel of the swirl with a plain reference, pixel for pixel and with no
// tolerance. The first test calls the kernel on single rows and recomputes each pixel it claims to
// have finished; the second swirls whole images twice, once held to plain code and once at the
// width under test. Both tests run for each kernel width in the list at the end, and a scoped
// limit selects the width for the calls made while it lives.
bool Same(const PixelPacket &a, const PixelPacket &b)
{
  return a.red == b.red && a.green == b.green && a.blue == b.blue && a.opacity == b.opacity;
}

// The per-pixel rule for a point whose 2 x 2 neighbourhood lies inside.
PixelPacket Blend(const std::vector<PixelPacket> &pixels, std::size_t columns, double u, double v)
{
  // The cast rounds down because u and v are not negative here. The caller must also keep them
  // below the last column and row, since the pixels to the right and below are read.
  const std::size_t x = static_cast<std::size_t>(u), y = static_cast<std::size_t>(v);
  const PixelPacket *top = pixels.data() + y * columns + x, *bottom = top + columns;
  const double alpha = u - static_cast<double>(x), beta = v - static_cast<double>(y);
  auto blend = [&](Quantum PixelPacket::*sample)
  {
    const double p0 = top[0].*sample, p1 = top[1].*sample;
    const double p2 = bottom[0].*sample, p3 = bottom[1].*sample;
    // Adding 0.5 before the cast rounds to nearest. With alpha 0.25, beta 0.5 and samples 10, 20
    // above 30, 40, the rows give 12.5 and 32.5, their mean is 22.5, and the result is 23.
    return static_cast<Quantum>(beta * ((1.0 - alpha) * p2 + alpha * p3) +
                                (1.0 - beta) * ((1.0 - alpha) * p0 + alpha * p1) + 0.5);
  };
  PixelPacket color;
  color.red = blend(&PixelPacket::red);
  color.green = blend(&PixelPacket::green);
  color.blue = blend(&PixelPacket::blue);
  color.opacity = blend(&PixelPacket::opacity);
  return color;
}

struct Case
{
  std::size_t columns, rows;
  double degrees;
};

// The widest kernel the processor has, then the four-lane (AVX2) one.
class SwirlRow : public ::testing::TestWithParam<cpu::KernelWidth>
{
};

TEST_P(SwirlRow, WritesOnlyWhatThePerPixelRuleGives)
{
  // Must come before the query below, which depends on the width allowed.
  cpu::KernelWidthLimit width(GetParam());
  if (!fx::SwirlRowVectorRuns())
    GTEST_SKIP() << "no vector kernel on this processor";
  const Case cases[] = {{203, 151, 90.0},  {151, 203, -115.0}, {97, 97, 37.5},   {64, 63, 0.0},
                        {120, 90, 400.0},  {5, 3, 90.0},       {301, 200, 1e-7}, {2, 2, 90.0},
                        {257, 129, 179.0}, {33, 17, 90.0},     {17, 33, 60.0},   {8, 9, 45.0}};
  for (const Case &c : cases)
  {
    const std::vector<PixelPacket> pixels =
        filter_fixture::NoisePixels(c.columns * c.rows, 31u + static_cast<unsigned>(c.columns));
    fx::WarpFrame frame{pixels.data(), c.columns, c.rows, 0.5 * c.columns,
                        0.5 * c.rows,  1.0,       1.0,    0.0};
    // Stretches the shorter axis so that the swirl reaches all four sides. For 203 x 151 the
    // centre is (101.5, 75.5), scale_y is about 1.344 and the radius 101.5; at row 0 the scaled
    // distance is again 101.5.
    if (c.columns > c.rows)
      frame.scale_y = static_cast<double>(c.columns) / c.rows;
    else if (c.rows > c.columns)
      frame.scale_x = static_cast<double>(c.rows) / c.columns;
    frame.radius = std::max(frame.center_x, frame.center_y);
    const double angle = c.degrees * 0.017453292519943295;
    std::vector<PixelPacket> row(c.columns);
    // A nonzero entry marks a pixel that the kernel did not finish and the caller must compute.
    std::vector<unsigned char> exact(c.columns);
    std::vector<double> scratch(fx::SwirlScratchSize(c.columns));
    std::size_t inside = 0, left = 0, wrong = 0;
    for (std::size_t y = 0; y < c.rows; y++)
    {
      fx::SwirlRow(frame, angle, static_cast<long>(y), row.data(), exact.data(), scratch.data());
      const double dy = frame.scale_y * (static_cast<long>(y) - frame.center_y);
      for (std::size_t x = 0; x < c.columns; x++)
      {
        const double dx = frame.scale_x * (static_cast<long>(x) - frame.center_x);
        const double d = dx * dx + dy * dy;
        if (d >= frame.radius * frame.radius)
        {
          // Outside the circle the kernel must copy the source pixel itself and may not hand it
          // back.
          wrong += exact[x] != 0 || !Same(row[x], pixels[y * c.columns + x]);
          continue;
        }
        inside++;
        if (exact[x] != 0)
        {
          left++;
          continue;
        }
        // Falls from 1 at the centre to 0 at the rim, and its square scales the turn. Halfway out
        // f is 0.5, so a turn of 90 degrees is down to 22.5.
        const double f = 1.0 - std::sqrt(d) / frame.radius;
        const double a = angle * f * f;
        const double sine = std::sin(a), cosine = std::cos(a);
        // The rotation happens in the stretched space where the swirl is a circle; dividing by the
        // scale returns to pixel coordinates.
        const double u = (cosine * dx - sine * dy) / frame.scale_x + frame.center_x;
        const double v = (sine * dx + cosine * dy) / frame.scale_y + frame.center_y;
        const bool whole = u >= 0.0 && u < c.columns - 1.0 && v >= 0.0 && v < c.rows - 1.0;
        // A finished pixel whose source lies too near the edge is wrong whatever its colour, and
        // testing that first keeps Blend from reading outside the image.
        wrong += !whole || !Same(row[x], Blend(pixels, c.columns, u, v));
      }
    }
    EXPECT_EQ(wrong, 0u) << c.columns << "x" << c.rows << " " << c.degrees;
    // Turns within the polynomials' reach leave only points that land on (or
    // next to) a whole number or at the image's edge; a turn by 0 leaves all.
    if (std::fabs(c.degrees) >= 10.0 && std::fabs(c.degrees) <= 100.0 && c.columns > 50)
    {
      // Fewer than one in twenty may be left over. Without this bound, a kernel that handed back
      // all the pixels inside the circle would pass.
      EXPECT_LT(left * 20, inside) << c.columns << "x" << c.rows << " " << c.degrees;
    }
  }
}

// Whole swirls with the row kernels against the per-pixel rule alone, on odd,
// even, oblong and tiny images (the mirrored halves of a row and the blocks
// that run past a row's end), with and without a matte.
TEST_P(SwirlRow, WholeImagesMatchThePerPixelRule)
{
  struct Size
  {
    unsigned long columns, rows;
  };
  const Size sizes[] = {{1, 1}, {2, 3}, {9, 7}, {16, 16}, {17, 40}, {45, 31}, {130, 61}};
  const double turns[] = {90.0, -35.0, 400.0};
  for (const Size &size : sizes)
    for (int matte = 0; matte < 2; matte++)
    {
      // Noise varies the opacity as well, so the matte case also tests that channel; the photo
      // picture is opaque.
      const std::vector<PixelPacket> pixels =
          matte != 0 ? filter_fixture::NoisePixels(size.columns * size.rows, 5u + size.rows)
                     : filter_fixture::PhotoPixels(size.columns, size.rows);
      ImagePtr image = fixture::MakeImage(size.columns, size.rows, pixels, matte != 0);
      for (double degrees : turns)
      {
        ExceptionInfo exception;
        InitializeExceptionInfo(&exception);
        ImagePtr plain, fast;
        {
          // The inner block ends this limit before the next one is set, so each swirl runs under
          // its own width only.
          cpu::KernelWidthLimit plain_width(cpu::KernelWidth::Plain);
          plain.reset(SwirlImage(image.get(), degrees, &exception));
        }
        {
          cpu::KernelWidthLimit width(GetParam());
          fast.reset(SwirlImage(image.get(), degrees, &exception));
        }
        DestroyExceptionInfo(&exception);
        ASSERT_NE(plain, nullptr);
        ASSERT_NE(fast, nullptr);
        const std::vector<PixelPacket> want = fixture::ReadPixels(plain.get());
        const std::vector<PixelPacket> got = fixture::ReadPixels(fast.get());
        ASSERT_EQ(want.size(), got.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < want.size(); i++)
          differ += !Same(want[i], got[i]);
        EXPECT_EQ(differ, 0u) << size.columns << "x" << size.rows << " matte " << matte << " "
                              << degrees;
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, SwirlRow,
                         ::testing::Values(cpu::KernelWidth::Widest, cpu::KernelWidth::Avx2));
} // namespace
