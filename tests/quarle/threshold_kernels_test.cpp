// The adaptive threshold's row kernels against plain sums: odd and even row
// lengths and windows (the window sums move two pixels at a time), and the
// compare at its extremes; the sixteen-bit kernels in every form, and the
// whole threshold with and without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/quarle/filter_fixture.h"
#include "tests/common/pixel_fixture.h"
#include "quarle/cpu.h"
#include "quarle/quarle.h"
#include "quarle/threshold_kernels.h"
#include "tests/quarle/kernel_widths.h"

namespace
{
// Checks the adaptive threshold's row kernels in the order a row goes through them: column sums
// are added up and slid, summed across a window, then compared with the row's samples scaled by
// the window's area. The results are held against sums worked out in the test, fixed values or the
// plain form of the same kernel. The last test runs whole images at three kernel widths and
// compares the pixels. A KernelWidthLimit object picks the width for the scope it lives in.
// Several output buffers carry spare entries with a known value, so that a write past the row
// shows.
TEST(ThresholdRow, WindowSumsMatchPlainSums)
{
  std::uint32_t seed = 12345;
  auto next = [&seed]()
  {
    seed = seed * 1103515245u + 12345u;
    // The low bits of this kind of generator repeat after a few steps, so they are shifted out
    // before the remainder is taken. Six values below 4000 come to at most 23994, so the plain sum
    // cannot overflow.
    return (seed >> 8) % 4000u;
  };
  for (std::size_t columns = 1; columns <= 9; columns++)
    for (std::size_t width = 1; width <= 6; width++)
    {
      // The windows of a row read columns + width - 1 pixels, and this holds one more. With 9
      // columns and width 6, 14 of the 15 pixels are summed.
      std::vector<std::uint32_t> sums(4 * (columns + width));
      for (std::uint32_t &s : sums)
        s = next();
      // The four entries after the row keep this value unless the kernel writes too far, which a
      // kernel that moves two pixels at a time could do at an odd column count.
      std::vector<std::uint32_t> window(4 * columns + 4, 0xdeadbeef);
      threshold::WindowSums(sums.data(), width, columns, window.data());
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

// Adding first twice and then sliding second in and first out must leave first + second. At index
// 1 that is 255 + 255 = 510, then 510 + 0 - 255 = 255.
TEST(ThresholdRow, ColumnSumsSlideAndTheCompareHoldsAtItsEnds)
{
  const std::vector<Quantum> first = {0, 255, 7, 200, 1, 2, 3, 4, 255, 0, 9, 9};
  const std::vector<Quantum> second = {255, 0, 7, 100, 9, 8, 7, 6, 0, 255, 9, 10};
  std::vector<std::uint32_t> sums(first.size(), 0);
  threshold::AddColumnSums(sums.data(), first.data(), first.size());
  threshold::AddColumnSums(sums.data(), first.data(), first.size());
  threshold::SlideColumnSums(sums.data(), second.data(), first.data(), first.size());
  for (std::size_t i = 0; i < first.size(); i++)
    EXPECT_EQ(sums[i], static_cast<std::uint32_t>(first[i] + second[i])) << i;
  // 255 where window < area * sample - bias: area 9, bias 18 (an offset of 2).
  const std::vector<std::uint32_t> window = {0, 0, 2276, 2277, 0, 9, 10, 0};
  const std::vector<Quantum> row = {2, 3, 255, 255, 0, 3, 3, 255};
  std::vector<Quantum> out(row.size());
  threshold::CompareWindowSums(window.data(), row.data(), 9, 18, row.size(), out.data());
  // The compare is strict and has to act as a signed one. Sample 2 gives 9 * 2 - 18 = 0, and 0 < 0
  // fails. Sample 3 gives 9, so a window of 0 passes while 9 and 10 fail. Sample 255 gives 2277,
  // so 2276 passes and 2277 does not. Sample 0 gives -18, which read as unsigned would be huge and
  // let its window of 0 pass.
  const std::vector<Quantum> expected = {0, 255, 255, 0, 0, 0, 0, 255};
  EXPECT_EQ(out, expected);
}

// The 32-bit kernels against their plain forms, at the widest kernel width
// and the plain one: rows around the vector widths, windows up to 9 wide, and
// compares on both sides of the rule.
TEST(ThresholdRow, ThirtyTwoBitKernelsMatchThePlainForms)
{
  std::uint32_t seed = 4242;
  auto next = [&seed](std::uint32_t bound)
  {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % bound;
  };
  for (const bool plain : {false, true})
    for (const std::size_t columns : {1u, 2u, 7u, 8u, 9u, 17u, 40u})
      for (const std::size_t width : {1u, 2u, 5u, 9u})
      {
        SCOPED_TRACE(std::string(plain ? "plain" : "widest") + " columns " +
                     std::to_string(columns) + " width " + std::to_string(width));
        // The limit lives for one pass of the loop body, so both choices can be tried in one
        // process.
        const cpu::KernelWidthLimit limit(plain ? cpu::KernelWidth::Plain
                                                : cpu::KernelWidth::Widest);
        const std::size_t count = 4 * (columns + width);
        std::vector<Quantum> entering(count), leaving(count), row(4 * columns);
        for (std::size_t i = 0; i < count; i++)
        {
          entering[i] = static_cast<Quantum>(next(256));
          leaving[i] = static_cast<Quantum>(next(256));
        }
        for (Quantum &q : row)
          q = static_cast<Quantum>(next(256));
        std::vector<std::uint32_t> sums(count), expected_sums(count);
        // Both vectors start from the same values of at least 1000, so taking out a leaving sample
        // of up to 255 cannot bring an unsigned sum below zero.
        for (std::size_t i = 0; i < count; i++)
          sums[i] = expected_sums[i] = 1000 + next(4000);
        threshold::AddColumnSums(sums.data(), entering.data(), count);
        threshold::AddColumnSumsPlain(expected_sums.data(), entering.data(), count);
        threshold::SlideColumnSums(sums.data(), entering.data(), leaving.data(), count);
        threshold::SlideColumnSumsPlain(expected_sums.data(), entering.data(), leaving.data(),
                                        count);
        // This stops the test at once, because the window sums below are made from these sums and
        // would only repeat the failure.
        ASSERT_EQ(sums, expected_sums);
        // Both buffers start as zeros and are compared whole, so a stray nonzero value in the four
        // entries past the row fails the test too.
        std::vector<std::uint32_t> window(4 * columns + 4), expected_window = window;
        threshold::WindowSums(sums.data(), width, columns, window.data());
        threshold::WindowSumsPlain(sums.data(), width, columns, expected_window.data());
        ASSERT_EQ(window, expected_window);
        // The area and bias put about half the samples on each side.
        const std::int32_t area = static_cast<std::int32_t>(width),
                           bias = -static_cast<std::int32_t>(window[0] / 2);
        std::vector<Quantum> out(row.size()), expected_out(row.size());
        threshold::CompareWindowSums(window.data(), row.data(), area, bias, row.size(), out.data());
        threshold::CompareWindowSumsPlain(window.data(), row.data(), area, bias, row.size(),
                                          expected_out.data());
        ASSERT_EQ(out, expected_out);
      }
}

// Row lengths around the four- and eight-pixel vectors, windows up to 17 wide, biases
// at both ends and past the sixteen-bit range.
TEST(ThresholdRow, SixteenBitKernelsMatchPlainSums)
{
  std::uint32_t seed = 777;
  auto next = [&seed](std::uint32_t bound)
  {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % bound;
  };
  // The first number of a pair is added to the window's side and the second to the sample's side,
  // so two unsigned numbers cover a bias of either sign. {900, 0} makes a sample harder to set,
  // {0, 900} easier.
  const std::uint32_t biases[][2] = {{0, 0},   {1, 0},     {0, 1},     {900, 0},
                                     {0, 900}, {65535, 0}, {0, 65535}, {30000, 0}};
  for (const cpu::KernelWidth kernels : fixture::kKernelWidths)
  {
    cpu::KernelWidthLimit choice(kernels);
    for (std::size_t columns : {1, 2, 4, 7, 8, 9, 12, 15, 16, 17, 40})
      for (std::size_t width = 1; width <= 17; width += 2)
      {
        // The last window starts at columns - 1 and reaches width - 1 pixels further: 40 columns
        // and width 17 need 56 positions.
        const std::size_t positions = columns + width - 1;
        // Column sums made by sliding rows in and out, kept below 2^16 per
        // window: height rows of samples up to 255 with width * height <= 256.
        const std::size_t height = 256 / width;
        // Two rows more than the window is high, so that the slides take rows out as well as in.
        std::vector<std::vector<Quantum>> rows(height + 2, std::vector<Quantum>(4 * positions));
        for (auto &row : rows)
          for (Quantum &q : row)
            q = static_cast<Quantum>(next(256));
        // One pixel of zeros comes before the sums and eight pixels after them. The slides write
        // from the second pixel on, while ThresholdRow16 is given the start of the buffer, zero
        // pixel included.
        std::vector<std::uint16_t> sums(4 * (1 + positions + 8), 0);
        // These rows only enter; the null leaving row stands for nothing to subtract.
        for (std::size_t v = 0; v < height; v++)
          threshold::SlideColumnSums16(sums.data() + 4, rows[v].data(), nullptr, 4 * positions);
        // Rows height and height + 1 enter while rows 0 and 1 leave, so the sums end on rows 2 to
        // height + 1, the same rows that are added plainly below.
        for (std::size_t v = height; v < height + 2; v++)
          threshold::SlideColumnSums16(sums.data() + 4, rows[v].data(), rows[v - height].data(),
                                       4 * positions);
        std::vector<std::uint32_t> plain_sums(4 * positions, 0);
        for (std::size_t v = 2; v < height + 2; v++)
          for (std::size_t i = 0; i < 4 * positions; i++)
            plain_sums[i] += rows[v][i];
        for (std::size_t i = 0; i < 4 * positions; i++)
          ASSERT_EQ(sums[4 + i], plain_sums[i]) << columns << " " << width << " " << i;
        // Starts after the zero pixel and all the positions, so the leading zeros stay as they
        // are.
        for (std::size_t i = 4 * (1 + positions); i < sums.size(); i++)
          sums[i] = static_cast<std::uint16_t>(next(65536)); // padding never counts
        // At most 256, at width 1 and height 256, where the largest window of 256 * 255 = 65280
        // still fits sixteen bits.
        const std::uint32_t area = static_cast<std::uint32_t>(width * height);
        const std::vector<Quantum> &row = rows[next(static_cast<std::uint32_t>(height + 2))];
        for (const auto &bias : biases)
        {
          // 77 is neither of the two values the compare gives, so a sample left unwritten inside
          // the row is noticed as well.
          std::vector<Quantum> out(4 * columns + 4, 77);
          threshold::ThresholdRow16(
              sums.data(), width, columns, row.data(), static_cast<std::uint16_t>(area),
              static_cast<std::uint16_t>(bias[0]), static_cast<std::uint16_t>(bias[1]), out.data());
          for (std::size_t x = 0; x < columns; x++)
            for (std::size_t c = 0; c < 4; c++)
            {
              std::int64_t window = 0;
              for (std::size_t u = 0; u < width; u++)
                window += plain_sums[4 * (x + u) + c];
              // Worked in 64 bits so that nothing wraps: a window of 65280 with a bias of 65535
              // makes 130815, past sixteen bits, and the kernel must still agree.
              const bool set =
                  window + bias[0] < std::int64_t{area} * row[4 * x + c] + std::int64_t{bias[1]};
              ASSERT_EQ(out[4 * x + c], set ? 255 : 0)
                  << "width " << static_cast<int>(kernels) << " " << columns << " " << width << " "
                  << x << " " << bias[0] << " " << bias[1];
            }
          for (std::size_t c = 0; c < 4; c++)
            EXPECT_EQ(out[4 * columns + c], 77) << "wrote past the row";
        }
      }
  }
}

using filter_fixture::FilterTest;
using AdaptiveThresholdRows = FilterTest;

// The whole threshold with the sixteen-bit kernels, at each vector width, against
// the path without them, on noise: every virtual pixel method (the window
// reaches past all four edges), images as small as the window and offsets
// both ways.
TEST_F(AdaptiveThresholdRows, WideKernelsMatchThePlainPath)
{
  if (!threshold::ThresholdRow16VectorRuns())
    GTEST_SKIP() << "the processor has no vector kernels";
  std::uint32_t seed = 4242;
  auto next = [&seed]()
  {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 8) % 256u);
  };
  struct Case
  {
    unsigned long columns, rows, width, height;
    long offset;
  };
  // The order is columns, rows, window width, window height, offset. The 16 by 16 window has an
  // area of 256, the largest the row test above uses, and the offset of -300 is larger than the
  // whole range of a sample.
  const Case cases[] = {{37, 23, 15, 15, 0}, {15, 15, 15, 15, -4}, {40, 16, 16, 16, 3},
                        {1, 1, 1, 1, 0},     {17, 29, 2, 7, 20},   {23, 8, 8, 1, -300},
                        {50, 20, 11, 9, 255}};
  const VirtualPixelMethod methods[] = {ConstantVirtualPixelMethod, EdgeVirtualPixelMethod,
                                        MirrorVirtualPixelMethod, TileVirtualPixelMethod};
  for (const Case &test : cases)
    for (VirtualPixelMethod method : methods)
    {
      std::vector<PixelPacket> pixels(test.columns * test.rows);
      for (PixelPacket &p : pixels)
        p = fixture::Rgba(next(), next(), next(), next());
      ImagePtr image = fixture::MakeImage(test.columns, test.rows, pixels, true);
      image->background_color = fixture::Rgba(200, 10, 90, 30);
      ASSERT_TRUE(SetImageVirtualPixelMethod(image.get(), method));
      std::vector<PixelPacket> outputs[3];
      for (int k = 0; k < 3; k++)
      {
        // The limit covers one result and its reading. The third entry of kKernelWidths gives the
        // reference that the other two are compared with, so the order of that table matters here.
        cpu::KernelWidthLimit choice(fixture::kKernelWidths[k]);
        ImagePtr result = Expect(
            AdaptiveThresholdImage(image.get(), test.width, test.height, test.offset, &exception_));
        outputs[k] = fixture::ReadPixels(result.get());
      }
      for (int k = 0; k < 2; k++)
        EXPECT_EQ(outputs[k], outputs[2])
            << test.columns << "x" << test.rows << " " << test.width << "x" << test.height
            << " method " << static_cast<int>(method) << " width "
            << static_cast<int>(fixture::kKernelWidths[k]);
    }
}
} // namespace
