// The resize's row kernels against their plain forms, at every kernel width
// the processor has: random weights (a Gaussian-like positive set and one
// with negative lobes), spans of every length around the vector widths and
// past the longest single-precision list.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/common/pixel_fixture.h"
#include "quarle/cpu.h"
#include "tests/quarle/kernel_widths.h"
#include "quarle/resize_kernels.h"

namespace
{
// A small repeatable generator, so a failing case comes back with the same numbers on each run.
// Copies would repeat the same stream, which is why Weights takes it by reference.
struct Random
{
  std::uint32_t seed;
  // Returns 0 to bound - 1; bound must not be zero. The multiplication wraps modulo 2^32, and the
  // shift drops the low eight bits, which repeat after short periods in such a generator.
  std::uint32_t Next(std::uint32_t bound)
  {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % bound;
  }
};

// count weights summing to about 1; with lobes, some of them negative.
std::vector<ContributionInfo> Weights(long count, bool lobes, Random &random)
{
  std::vector<ContributionInfo> weights(static_cast<std::size_t>(count));
  double sum = 0.0;
  for (long j = 0; j < count; j++)
  {
    double w = 1.0 + random.Next(1000);
    // Without lobes the second draw is skipped, so the two settings use up the generator at
    // different rates.
    if (lobes && random.Next(4) == 0)
      w = -w / 3.0;
    weights[static_cast<std::size_t>(j)] = {w, static_cast<std::int32_t>(j)};
    sum += w;
  }
  // Dividing by the signed sum also turns a list of one negative weight into exactly 1.
  for (ContributionInfo &c : weights)
    c.weight /= sum;
  return weights;
}

TEST(ResizeKernels, ColumnPassesMatchThePlainForm)
{
  Random random{5};
  for (const long count : {1L, 2L, 3L, 7L, 31L, 256L, 257L})
    for (const bool lobes : {false, true})
      for (const std::size_t samples : {1u, 15u, 16u, 17u, 40u})
      {
        const std::vector<ContributionInfo> weights = Weights(count, lobes, random);
        // The stride is wider than the row, so a kernel that steps by samples instead of stride
        // reads the wrong values.
        const std::size_t stride = samples + 5;
        std::vector<Quantum> rows(stride * static_cast<std::size_t>(count));
        for (Quantum &q : rows)
          q = static_cast<Quantum>(random.Next(256));
        std::vector<Quantum> plain(samples);
        resize::FilterColumnsPlain(rows.data(), stride, weights.data(), count, samples,
                                   plain.data());
        for (const cpu::KernelWidth width : fixture::kKernelWidths)
        {
          const cpu::KernelWidthLimit limit(width);
          // One extra element holds 77 as a guard behind the row; the comparison leaves it out and
          // it is checked on its own.
          std::vector<Quantum> fast(samples + 1, 77);
          resize::FilterColumns(rows.data(), stride, weights.data(), count, samples, fast.data());
          ASSERT_EQ(std::vector<Quantum>(fast.begin(), fast.end() - 1), plain)
              << "width " << static_cast<int>(width) << " count " << count << " samples " << samples
              << (lobes ? " with lobes" : "");
          ASSERT_EQ(fast[samples], 77) << "nothing past the row";
        }
      }
}

TEST(ResizeKernels, RowPassesMatchThePlainForm)
{
  Random random{11};
  for (const unsigned long columns : {1ul, 2ul, 3ul, 8ul, 19ul})
    for (const bool lobes : {false, true})
    {
      const unsigned long source_columns = 40;
      std::vector<PixelPacket> p0(source_columns), p1(source_columns);
      for (std::vector<PixelPacket> *row : {&p0, &p1})
        for (PixelPacket &pixel : *row)
          pixel =
              fixture::Rgba(random.Next(256), random.Next(256), random.Next(256), random.Next(256));
      std::vector<resize::Span> spans(columns);
      std::vector<ContributionInfo> list;
      for (unsigned long x = 0; x < columns; x++)
      {
        const long count = 1 + static_cast<long>(random.Next(12));
        // The start is 0 to 27 and the count 1 to 12, so a span ends at column 39 at the latest,
        // inside the 40 source columns.
        const long start = static_cast<long>(random.Next(source_columns - 12));
        // list.size() is read before the weights are appended, so it is the offset of this span's
        // first weight in the shared list.
        spans[x] = {start, count, list.size(), start};
        for (const ContributionInfo &c : Weights(count, lobes, random))
          list.push_back(c);
      }
      std::vector<PixelPacket> plain0(columns), plain1(columns);
      resize::FilterRowPlain(p0.data(), spans.data(), list.data(), columns, plain0.data());
      resize::FilterRowPlain(p1.data(), spans.data(), list.data(), columns, plain1.data());
      for (const cpu::KernelWidth width : fixture::kKernelWidths)
      {
        const cpu::KernelWidthLimit limit(width);
        std::vector<PixelPacket> fast(columns);
        resize::FilterRow(p0.data(), spans.data(), list.data(), columns, fast.data());
        ASSERT_TRUE(fast == plain0) << "width " << static_cast<int>(width) << " " << columns;
        // The plan is built anew inside the loop, while this width's limit is in force, and is
        // used at that same width.
        resize::RowPairPlan plan;
        WorkingMemoryCharge charge;
        resize::PlanRowPairs(spans.data(), columns, list.data(), list.size(), source_columns,
                             &charge, &plan);
        std::vector<PixelPacket> pair0(columns), pair1(columns);
        resize::FilterRowPair(p0.data(), p1.data(), spans.data(), list.data(), columns, &plan,
                              pair0.data(), pair1.data());
        // Each row of the pair must equal its own single-row result, so mixing up the two rows
        // would show.
        ASSERT_TRUE(pair0 == plain0 && pair1 == plain1)
            << "pairs of " << columns << " at width " << static_cast<int>(width);
      }
    }
}
} // namespace
