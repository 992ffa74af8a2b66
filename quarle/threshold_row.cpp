// Row kernels of the adaptive threshold; plain loops the compiler vectorises
// (an AVX2 build beside the baseline one where the processor has it).
#include "quarle/threshold_row.h"

#include <cstring>

#include "quarle/rowloop.h"

namespace detail
{
QUARLE_VECTOR_CLONES void AddColumnSums(std::uint32_t *sums, const Quantum *row, std::size_t count)
{
  for (std::size_t i = 0; i < count; i++)
    sums[i] += row[i];
}

QUARLE_VECTOR_CLONES void SlideColumnSums(std::uint32_t *sums, const Quantum *entering,
                                          const Quantum *leaving, std::size_t count)
{
  for (std::size_t i = 0; i < count; i++)
    sums[i] += static_cast<std::uint32_t>(entering[i]) - static_cast<std::uint32_t>(leaving[i]);
}

namespace
{
// Two pixels' four sums.
typedef std::uint32_t Sums8 __attribute__((vector_size(32)));
} // namespace

QUARLE_VECTOR_CLONES void WindowSums(const std::uint32_t *sums, std::size_t width,
                                     std::size_t columns, std::uint32_t *window)
{
  // Pixels x and x + 1 at once: moving on one column adds d(j) = column
  // j + width - 1 less column j - 1 (modulo 2^32, exact since every total
  // fits), so the pair moves on two with (d(x + 1), d(x + 2)) + (d(x + 2),
  // d(x + 3)).
  std::uint32_t first[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (std::size_t u = 0; u < width; u++)
    for (std::size_t c = 0; c < 4; c++)
      first[c] += sums[4 * u + c];
  for (std::size_t c = 0; c < 4; c++)
    first[4 + c] = first[c] + sums[4 * width + c] - sums[c];
  Sums8 pair;
  std::memcpy(&pair, first, sizeof(pair));
  for (std::size_t x = 0; x < columns; x += 2)
  {
    if (x + 2 > columns)
    {
      std::memcpy(window + 4 * x, &pair, 4 * sizeof(std::uint32_t));
      break;
    }
    std::memcpy(window + 4 * x, &pair, sizeof(pair));
    if (x + 2 == columns)
      break;
    const std::uint32_t *at = sums + 4 * x;
    Sums8 in, out, in_next, out_next;
    std::memcpy(&in, at + 4 * width, sizeof(in));
    std::memcpy(&out, at, sizeof(out));
    std::memcpy(&in_next, at + 4 * width + 4, sizeof(in_next));
    std::memcpy(&out_next, at + 4, sizeof(out_next));
    pair += (in - out) + (in_next - out_next);
  }
}

QUARLE_VECTOR_CLONES void CompareWindowSums(const std::uint32_t *window, const Quantum *row,
                                            std::int32_t area, std::int32_t bias, std::size_t count,
                                            Quantum *out)
{
  for (std::size_t i = 0; i < count; i++)
    out[i] = static_cast<std::int32_t>(window[i]) < area * static_cast<std::int32_t>(row[i]) - bias
                 ? 255
                 : 0;
}
} // namespace detail
