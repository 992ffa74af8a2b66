// Row kernels of the adaptive threshold. They work on samples (four to a
// pixel, in memory order) and whole-number sums, so any order of adding gives
// the same sums and every form gives the same results.
#ifndef QUARLE_THRESHOLD_KERNELS_H
#define QUARLE_THRESHOLD_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "quarle/image.h"

namespace threshold
{
// The kernels of the 32-bit sums. Each comes as X, the loop built for AVX2
// where the processor runs it, and XPlain, the same loop for the baseline,
// with the same results.

// sums[i] += row[i] for i < count.
void AddColumnSums(std::uint32_t *sums, const Quantum *row, std::size_t count);
void AddColumnSumsPlain(std::uint32_t *sums, const Quantum *row, std::size_t count);

// sums[i] += entering[i] - leaving[i] for i < count: the window of column
// sums moves down one row.
void SlideColumnSums(std::uint32_t *sums, const Quantum *entering, const Quantum *leaving,
                     std::size_t count);
void SlideColumnSumsPlain(std::uint32_t *sums, const Quantum *entering, const Quantum *leaving,
                          std::size_t count);

// window[4x + c] = the sum of sums[4(x + u) + c] over u < width, for each
// x < columns and sample c (sums holds columns + width - 1 pixels or more).
// The totals must stay below 2^32.
void WindowSums(const std::uint32_t *sums, std::size_t width, std::size_t columns,
                std::uint32_t *window);
void WindowSumsPlain(const std::uint32_t *sums, std::size_t width, std::size_t columns,
                     std::uint32_t *window);

// out[i] = 255 when window[i] < area * row[i] - bias, else 0, for i < count;
// 255 * area + |bias| and every window sum must stay below 2^31.
void CompareWindowSums(const std::uint32_t *window, const Quantum *row, std::int32_t area,
                       std::int32_t bias, std::size_t count, Quantum *out);
void CompareWindowSumsPlain(const std::uint32_t *window, const Quantum *row, std::int32_t area,
                            std::int32_t bias, std::size_t count, Quantum *out);

// The sixteen-bit forms, for windows of at most 256 samples (every window sum
// stays below 2^16, so sums taken modulo 2^16 are exact). They run on
// 512-bit vectors with AVX-512, on 256-bit ones with AVX2 and as plain loops
// elsewhere, with the same results.

// Whether a vector form runs here (AVX2, or AVX-512 F, BW and VL; never at
// cpu::KernelWidth::Plain).
bool ThresholdRow16VectorRuns();

// sums[i] += entering[i] - leaving[i] modulo 2^16 for i < count; a null
// leaving only adds.
void SlideColumnSums16(std::uint16_t *sums, const Quantum *entering, const Quantum *leaving,
                       std::size_t count);

// One output row. sums[0..3] are zero and the column sums of pixel u's four
// samples follow at sums[4 + 4u + c], for u < columns + width - 1; the 32
// values after them are read but do not count. For x < columns and sample c,
// with window the sum of the width column sums from pixel x on:
// out[4x + c] = 255 when min(window + raise, 65535) <
// min(area * row[4x + c] + lower, 65535), else 0 (area * 255 below 65535).
void ThresholdRow16(const std::uint16_t *sums, std::size_t width, std::size_t columns,
                    const Quantum *row, std::uint16_t area, std::uint16_t raise,
                    std::uint16_t lower, Quantum *out);
} // namespace threshold

#endif
