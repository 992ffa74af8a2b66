// The adaptive threshold's row kernels against plain sums: odd and even row
// lengths and windows (the window sums move two pixels at a time), and the
// compare at its extremes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quarle/threshold_row.h"

namespace
{
// Checks the adaptive threshold's 32-bit row kernels: sums down each column, sums across a window,
// and the compare that turns a window and a sample into 0 or 255. The window sums are held against
// a plain loop for each pairing of 1 to 9 columns with widths 1 to 6. The column sums and the
// compare run on fixed samples with known answers.
TEST(ThresholdRow, WindowSumsMatchPlainSums)
{
  std::uint32_t seed = 12345;
  auto next = [&seed]()
  {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % 4000u;
  };
  for (std::size_t columns = 1; columns <= 9; columns++)
    for (std::size_t width = 1; width <= 6; width++)
    {
      std::vector<std::uint32_t> sums(4 * (columns + width));
      for (std::uint32_t &s : sums)
        s = next();
      std::vector<std::uint32_t> window(4 * columns + 4, 0xdeadbeef);
      detail::WindowSums(sums.data(), width, columns, window.data());
      for (std::size_t x = 0; x < columns; x++)
        for (std::size_t c = 0; c < 4; c++)
        {
          std::uint32_t plain = 0;
          for (std::size_t u = 0; u < width; u++)
            plain += sums[4 * (x + u) + c];
          EXPECT_EQ(window[4 * x + c], plain) << columns << " " << width << " " << x;
        }
      for (std::size_t c = 0; c < 4; c++)
        EXPECT_EQ(window[4 * columns + c], 0xdeadbeef) << "wrote past the row";
    }
}

TEST(ThresholdRow, ColumnSumsSlideAndTheCompareHoldsAtItsEnds)
{
  const std::vector<Quantum> first = {0, 255, 7, 200, 1, 2, 3, 4, 255, 0, 9, 9};
  const std::vector<Quantum> second = {255, 0, 7, 100, 9, 8, 7, 6, 0, 255, 9, 10};
  std::vector<std::uint32_t> sums(first.size(), 0);
  detail::AddColumnSums(sums.data(), first.data(), first.size());
  detail::AddColumnSums(sums.data(), first.data(), first.size());
  // The sums hold twice first at this point, so one slide leaves first + second: at index 3, 400 +
  // 100 - 200 = 300.
  detail::SlideColumnSums(sums.data(), second.data(), first.data(), first.size());
  for (std::size_t i = 0; i < first.size(); i++)
    EXPECT_EQ(sums[i], static_cast<std::uint32_t>(first[i] + second[i])) << i;
  // 255 where window < area * sample - bias: area 9, bias 18 (an offset of 2).
  const std::vector<std::uint32_t> window = {0, 0, 2276, 2277, 0, 9, 10, 0};
  const std::vector<Quantum> row = {2, 3, 255, 255, 0, 3, 3, 255};
  std::vector<Quantum> out(row.size());
  detail::CompareWindowSums(window.data(), row.data(), 9, 18, row.size(), out.data());
  // Equality does not set a sample: 9 * 2 - 18 = 0 is not above a window of 0. Sample 0 puts the
  // limit at -18, so its window of 0 must stay unset too.
  const std::vector<Quantum> expected = {0, 255, 255, 0, 0, 0, 0, 255};
  EXPECT_EQ(out, expected);
}
} // namespace
