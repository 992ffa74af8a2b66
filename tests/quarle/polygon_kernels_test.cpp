// The polygon fill's edge kernel against its plain form, at every kernel
// width the processor has: runs around the vector width, colours of every
// opacity over destinations that include fully transparent ones, and
// coverages that fall on rounding ties or leave the colour unpainted.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/common/pixel_fixture.h"
#include "quarle/cpu.h"
#include "tests/quarle/kernel_widths.h"
#include "quarle/polygon_kernels.h"

namespace
{
TEST(PolygonKernels, EdgePaintMatchesThePlainForm)
{
  // Quarters and halves give exact ties in the rounding; 1e-17 leaves the
  // colour fully transparent.
  const double coverages[] = {1.0, 0.5, 0.25, 0.75, 1e-17, 0.0625, 0.123456789, 0.999, 1e-3};
  const PixelPacket colours[] = {fixture::Rgba(255, 0, 0, 0), fixture::Rgba(2, 130, 77, 0),
                                 fixture::Rgba(33, 66, 99, 128), fixture::Rgba(1, 2, 3, 255),
                                 fixture::Rgba(2, 6, 10, 0)};
  for (const cpu::KernelWidth width : fixture::kKernelWidths)
    for (const PixelPacket &colour : colours)
      for (const std::size_t count : {0u, 1u, 3u, 4u, 5u, 8u, 13u, 40u})
      {
        const cpu::KernelWidthLimit limit(width);
        std::uint32_t seed = 17u + static_cast<std::uint32_t>(count);
        std::vector<PixelPacket> row(3 * count + 2);
        for (PixelPacket &p : row)
        {
          seed = seed * 1103515245u + 12345u;
          const unsigned opacity = seed % 4 == 0 ? 255 : seed % 4 == 1 ? 0 : (seed >> 9) & 0xff;
          p = fixture::Rgba((seed >> 24) & 0xff, (seed >> 16) & 0xff, (seed >> 8) & 0xff, opacity);
          // Opaque black: under the colour 2,6,10 by a quarter, each sample
          // lands on a tie.
          if (seed % 8 == 2)
            p = fixture::Rgba(0, 0, 0, 0);
        }
        // Every third pixel, so that the painted ones are apart in the row.
        std::vector<polygon::EdgeCoverage> pixels;
        for (std::size_t i = 0; i < count; i++)
          pixels.push_back({3 * i + 1, coverages[(i + count) % std::size(coverages)]});
        std::vector<PixelPacket> fast = row, plain = row;
        polygon::PaintEdges(colour, pixels, fast.data());
        polygon::PaintEdgesPlain(colour, pixels, plain.data());
        for (std::size_t i = 0; i < row.size(); i++)
          ASSERT_TRUE(fast[i] == plain[i])
              << "width " << static_cast<int>(width) << " count " << count << " at " << i;
        // Not a vacuous match: what is painted changes, and nothing else does.
        std::size_t changed = 0;
        for (std::size_t i = 0; i < row.size(); i++)
          if (!(plain[i] == row[i]))
          {
            EXPECT_EQ(i % 3, 1u) << i;
            changed++;
          }
        if (colour.opacity != 255 && count >= 3)
        {
          EXPECT_GT(changed, 0u);
        }
      }
}
} // namespace
