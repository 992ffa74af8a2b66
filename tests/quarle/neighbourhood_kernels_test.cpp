// The median filter's row kernels against a sorted window: the networks at
// every vector width the processor has, and the plain form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/common/pixel_fixture.h"
#include "quarle/cpu.h"
#include "tests/quarle/kernel_widths.h"
#include "quarle/neighbourhood_kernels.h"

namespace
{
// The median of channel c of the width x width window of output pixel x.
Quantum SortedMedian(const std::vector<PixelPacket> &strip, std::size_t stride, int width,
                     std::size_t x, int c)
{
  std::vector<int> values;
  for (int v = 0; v < width; v++)
    for (int u = 0; u < width; u++)
    {
      const PixelPacket &p = strip[static_cast<std::size_t>(v) * stride + x + u];
      const Quantum samples[] = {p.blue, p.green, p.red, p.opacity};
      values.push_back(samples[c]);
    }
  std::sort(values.begin(), values.end());
  return static_cast<Quantum>(values[values.size() / 2]);
}

// Rows around the four- and eight-pixel vectors and the 5 x 5 form's chunks
// of sixteen and 256 pixels, with samples over the whole range and with a few
// values only (many ties).
TEST(NeighbourhoodKernels, MedianRowsMatchTheSortedWindow)
{
  std::uint32_t seed = 99;
  auto next = [&seed](std::uint32_t bound)
  {
    seed = seed * 1103515245u + 12345u;
    return static_cast<Quantum>((seed >> 8) % bound);
  };
  for (const int width : {3, 5})
    for (const std::size_t columns :
         {1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 27u, 28u, 33u, 44u, 267u, 268u, 300u, 541u})
      for (const std::uint32_t range : {256u, 3u})
      {
        const std::size_t stride = columns + static_cast<std::size_t>(width);
        std::vector<PixelPacket> strip(stride * static_cast<std::size_t>(width));
        for (PixelPacket &p : strip)
          p = fixture::Rgba(next(range), next(range), next(range), next(range));
        for (const cpu::KernelWidth limit : fixture::kKernelWidths)
          for (const bool plain : {false, true})
          {
            const cpu::KernelWidthLimit kernels(limit);
            std::vector<PixelPacket> row(columns + 1, fixture::Rgba(1, 2, 3, 4));
            (plain ? neighbourhood::MedianRowPlain
                   : neighbourhood::MedianRow)(strip.data(), stride, columns, width, row.data());
            for (std::size_t x = 0; x < columns; x++)
            {
              const Quantum samples[] = {row[x].blue, row[x].green, row[x].red, row[x].opacity};
              for (int c = 0; c < 4; c++)
                ASSERT_EQ(samples[c], SortedMedian(strip, stride, width, x, c))
                    << width << "x" << width << " row of " << columns << " at " << x
                    << (plain ? " plain" : "") << " limit " << static_cast<int>(limit);
            }
            ASSERT_TRUE(row[columns] == fixture::Rgba(1, 2, 3, 4)) << "nothing past the row";
          }
      }
}
} // namespace
