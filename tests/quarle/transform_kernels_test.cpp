// The crop's row copy and the bordered copy's row fill against their plain
// forms, at every kernel width the processor has: rows around the 64-byte
// lines of the streaming stores, at every 4-byte offset from a line (the copy
// with and without indexes).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/common/pixel_fixture.h"
#include "quarle/cpu.h"
#include "tests/quarle/kernel_widths.h"
#include "quarle/transform_kernels.h"

namespace
{
// The size of a result that takes the streaming stores where they run.
constexpr std::size_t kLargeResult = std::size_t{64} << 20;

TEST(TransformKernels, RowCopiesMatchThePlainForm)
{
  constexpr std::size_t kRoom = 160, kShifts = 16;
  const PixelPacket guard = fixture::Rgba(1, 2, 3, 4);
  std::vector<PixelPacket> source(kRoom + 1);
  std::vector<IndexPacket> source_indexes(kRoom);
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < source.size(); i++)
  {
    seed = seed * 1103515245u + 12345u;
    source[i] = fixture::Rgba(seed >> 24, (seed >> 16) & 0xff, (seed >> 8) & 0xff, seed & 0xff);
    if (i < kRoom)
      source_indexes[i] = static_cast<IndexPacket>(seed >> 4);
  }
  for (const cpu::KernelWidth width : fixture::kKernelWidths)
    for (const std::size_t count : {0u, 1u, 15u, 16u, 17u, 31u, 33u, 64u, 100u, 143u})
      for (std::size_t shift = 0; shift < kShifts; shift++)
        for (const bool with_indexes : {false, true})
        {
          SCOPED_TRACE("width " + std::to_string(static_cast<int>(width)) + " count " +
                       std::to_string(count) + " shift " + std::to_string(shift) +
                       (with_indexes ? " with indexes" : ""));
          const cpu::KernelWidthLimit limit(width);
          // Rows start at every 4-byte offset from a 64-byte line.
          alignas(64) PixelPacket fast[kRoom + kShifts + 1], plain[kRoom + kShifts + 1];
          IndexPacket fast_indexes[kRoom + 1], plain_indexes[kRoom + 1];
          std::fill(std::begin(fast), std::end(fast), guard);
          std::fill(std::begin(plain), std::end(plain), guard);
          std::fill(std::begin(fast_indexes), std::end(fast_indexes), IndexPacket(9));
          std::fill(std::begin(plain_indexes), std::end(plain_indexes), IndexPacket(9));
          const IndexPacket *from_indexes = with_indexes ? source_indexes.data() : nullptr;
          transform::CopyPixelRow(source.data(), from_indexes, fast + shift, fast_indexes, count,
                                  source.data() + 1, kLargeResult);
          transform::FenceCopiedRows();
          transform::CopyPixelRowPlain(source.data(), from_indexes, plain + shift, plain_indexes,
                                       count, source.data() + 1);
          for (std::size_t i = 0; i < kRoom + kShifts + 1; i++)
          {
            const bool inside = i >= shift && i < shift + count;
            ASSERT_TRUE(fast[i] == plain[i]) << "at " << i;
            ASSERT_TRUE(plain[i] == (inside ? source[i - shift] : guard)) << "at " << i;
          }
          for (std::size_t i = 0; i <= kRoom; i++)
          {
            ASSERT_EQ(fast_indexes[i], plain_indexes[i]) << "index " << i;
            ASSERT_EQ(plain_indexes[i], with_indexes && i < count ? source_indexes[i] : 9)
                << "index " << i;
          }
        }
}

// The bordered copy's row fill against its plain form alike: runs around the
// 64-byte lines, from every 4-byte offset from a line, nothing written past
// them.
TEST(TransformKernels, RowFillsMatchThePlainForm)
{
  constexpr std::size_t kRoom = 160, kShifts = 16;
  const PixelPacket guard = fixture::Rgba(1, 2, 3, 4);
  const PixelPacket colour = fixture::Rgba(0x12, 0x34, 0x56, 0x78);
  for (const cpu::KernelWidth width : fixture::kKernelWidths)
    for (const std::size_t count : {0u, 1u, 3u, 4u, 15u, 16u, 17u, 31u, 33u, 64u, 100u, 143u})
      for (std::size_t shift = 0; shift < kShifts; shift++)
      {
        SCOPED_TRACE("width " + std::to_string(static_cast<int>(width)) + " count " +
                     std::to_string(count) + " shift " + std::to_string(shift));
        const cpu::KernelWidthLimit limit(width);
        alignas(64) PixelPacket fast[kRoom + kShifts + 1], plain[kRoom + kShifts + 1];
        std::fill(std::begin(fast), std::end(fast), guard);
        std::fill(std::begin(plain), std::end(plain), guard);
        transform::FillPixelRow(fast + shift, count, colour, kLargeResult);
        transform::FenceCopiedRows();
        transform::FillPixelRowPlain(plain + shift, count, colour);
        for (std::size_t i = 0; i < kRoom + kShifts + 1; i++)
        {
          const bool inside = i >= shift && i < shift + count;
          ASSERT_TRUE(fast[i] == plain[i]) << "at " << i;
          ASSERT_TRUE(plain[i] == (inside ? colour : guard)) << "at " << i;
        }
      }
}
} // namespace
