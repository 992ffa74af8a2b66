// Row kernels of the adaptive threshold. They work on samples (four to a
// pixel, in memory order) and whole-number sums, so any order of adding gives
// the same sums and every form gives the same results.
#ifndef QUARLE_THRESHOLD_ROW_H
#define QUARLE_THRESHOLD_ROW_H

#include <cstddef>
#include <cstdint>

#include "quarle/image.h"

namespace detail
{
// sums[i] += row[i] for i < count.
void AddColumnSums(std::uint32_t *sums, const Quantum *row, std::size_t count);

// sums[i] += entering[i] - leaving[i] for i < count: the window of column
// sums moves down one row.
void SlideColumnSums(std::uint32_t *sums, const Quantum *entering, const Quantum *leaving,
                     std::size_t count);

// window[4x + c] = the sum of sums[4(x + u) + c] over u < width, for each
// x < columns and sample c (sums holds columns + width - 1 pixels or more).
// The totals must stay below 2^32.
void WindowSums(const std::uint32_t *sums, std::size_t width, std::size_t columns,
                std::uint32_t *window);

// out[i] = 255 when window[i] < area * row[i] - bias, else 0, for i < count;
// 255 * area + |bias| and every window sum must stay below 2^31.
void CompareWindowSums(const std::uint32_t *window, const Quantum *row, std::int32_t area,
                       std::int32_t bias, std::size_t count, Quantum *out);
} // namespace detail

#endif
