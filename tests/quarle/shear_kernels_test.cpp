// The shears' row kernels against their plain forms, at every kernel width
// the processor has: blends of runs around the vector widths, transposes of
// blocks around the 8 x 8 tiles, and the scans for runs of one colour.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/common/pixel_fixture.h"
#include "quarle/cpu.h"
#include "tests/quarle/kernel_widths.h"
#include "quarle/shear_kernels.h"

namespace
{
std::vector<PixelPacket> Noise(std::size_t count, std::uint32_t seed)
{
  std::vector<PixelPacket> pixels(count);
  for (PixelPacket &p : pixels)
  {
    seed = seed * 1103515245u + 12345u;
    p = fixture::Rgba(seed >> 24, (seed >> 16) & 0xff, (seed >> 8) & 0xff, seed & 0xff);
  }
  return pixels;
}

// Runs around the steps of the vector forms (sixteen, eight and two pixels),
// with weights on both sides of one half; at 63.75, 127.5 and 191.25 many
// blends land exactly on a half, and a hair either side of 127.5 (the
// weights of a vertical shear by sin 30 degrees) about every other one lands
// a hair from one, where the fixed-point forms must hand the pixel, or the
// whole step, to the double one.
TEST(ShearKernels, BlendRunsMatchThePlainForm)
{
  for (const cpu::KernelWidth width : fixture::kKernelWidths)
    for (const std::size_t count : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 70u})
      for (const double alpha :
           {0.0, 0.5, 1.0, 63.75, 127.3, std::nextafter(127.5, 0.0), 127.5,
            std::nextafter(127.5, 255.0), 128.0, 191.25, 254.9, 254.99999999, 255.0})
      {
        const cpu::KernelWidthLimit limit(width);
        const std::vector<PixelPacket> source = Noise(count, 3u + count);
        const std::vector<PixelPacket> previous = Noise(count, 1000u + count);
        std::vector<PixelPacket> fast(count + 1, fixture::Rgba(1, 2, 3, 4)), plain(count);
        shear::BlendRun(source.data(), previous.data(), count, alpha, fast.data());
        shear::BlendRunPlain(source.data(), previous.data(), count, alpha, plain.data());
        for (std::size_t i = 0; i < count; i++)
          ASSERT_TRUE(fast[i] == plain[i]) << "width " << static_cast<int>(width) << " count "
                                           << count << " alpha " << alpha << " at " << i;
        ASSERT_TRUE(fast[count] == fixture::Rgba(1, 2, 3, 4)) << "nothing past the run";
      }
}

TEST(ShearKernels, TransposesMatchThePlainForm)
{
  for (const cpu::KernelWidth width : fixture::kKernelWidths)
    for (const std::size_t rows : {1u, 7u, 8u, 9u, 17u})
      for (const std::size_t columns : {1u, 8u, 13u, 16u})
      {
        const cpu::KernelWidthLimit limit(width);
        const std::size_t from_stride = columns + 3, to_stride = rows + 2;
        const std::vector<PixelPacket> from = Noise(rows * from_stride, 7u * rows + columns);
        std::vector<PixelPacket> fast(columns * to_stride, fixture::Rgba(9, 9, 9, 9));
        std::vector<PixelPacket> plain = fast;
        shear::Transpose(from.data(), from_stride, fast.data(), to_stride, rows, columns);
        shear::TransposePlain(from.data(), from_stride, plain.data(), to_stride, rows, columns);
        ASSERT_TRUE(fast == plain)
            << "width " << static_cast<int>(width) << " " << rows << "x" << columns;
      }
}

// Runs of every length around the scans' sixteen-pixel steps, from either
// end, with the other pixels one bit away from the colour.
TEST(ShearKernels, RunScansMatchThePlainForm)
{
  const PixelPacket colour = fixture::Rgba(0x10, 0x20, 0x40, 0x80);
  std::uint32_t word;
  std::memcpy(&word, &colour, sizeof(word));
  for (const cpu::KernelWidth width : fixture::kKernelWidths)
    for (const std::size_t count : {0u, 1u, 15u, 16u, 17u, 32u, 47u, 70u})
      for (std::size_t run = 0; run <= count; run++)
      {
        const cpu::KernelWidthLimit limit(width);
        std::vector<PixelPacket> pixels(count, fixture::Rgba(0x10, 0x20, 0x41, 0x80));
        for (std::size_t i = 0; i < run; i++)
          pixels[i] = colour;
        std::vector<PixelPacket> reversed(pixels.rbegin(), pixels.rend());
        const std::size_t leading = shear::LeadingRun(pixels.data(), count, word);
        const std::size_t trailing = shear::TrailingRun(reversed.data(), count, word);
        ASSERT_EQ(leading, shear::LeadingRunPlain(pixels.data(), count, word));
        ASSERT_EQ(trailing, shear::TrailingRunPlain(reversed.data(), count, word));
        ASSERT_EQ(leading, run) << "width " << static_cast<int>(width) << " count " << count;
        ASSERT_EQ(trailing, run) << "width " << static_cast<int>(width) << " count " << count;
      }
}
} // namespace
