// Row kernels of the adaptive threshold; plain loops the compiler vectorises
// (an AVX2 build beside the baseline one where the processor has it), and
// sixteen-bit ones written for AVX-512 and for AVX2.
#include "quarle/threshold_kernels.h"

#include <algorithm>
#include <cstring>

#include "quarle/cpu.h"
#include "quarle/rowloop.h"

#ifdef QUARLE_X86_KERNELS
#include <immintrin.h>
#endif

namespace
{
[[gnu::always_inline]] inline void AddColumnSumsLoop(std::uint32_t *sums, const Quantum *row,
                                                     std::size_t count)
{
  for (std::size_t i = 0; i < count; i++)
    sums[i] += row[i];
}

[[gnu::always_inline]] inline void SlideColumnSumsLoop(std::uint32_t *sums, const Quantum *entering,
                                                       const Quantum *leaving, std::size_t count)
{
  for (std::size_t i = 0; i < count; i++)
    sums[i] += static_cast<std::uint32_t>(entering[i]) - static_cast<std::uint32_t>(leaving[i]);
}

// Two pixels' four sums.
typedef std::uint32_t Sums8 __attribute__((vector_size(32)));

[[gnu::always_inline]] inline void WindowSumsLoop(const std::uint32_t *sums, std::size_t width,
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

[[gnu::always_inline]] inline void CompareWindowSumsLoop(const std::uint32_t *window,
                                                         const Quantum *row, std::int32_t area,
                                                         std::int32_t bias, std::size_t count,
                                                         Quantum *out)
{
  for (std::size_t i = 0; i < count; i++)
    out[i] = static_cast<std::int32_t>(window[i]) < area * static_cast<std::int32_t>(row[i]) - bias
                 ? 255
                 : 0;
}

#ifdef QUARLE_X86_KERNELS
// The same loops built for AVX2.
QUARLE_TARGET_AVX2 void AddColumnSumsAvx2(std::uint32_t *sums, const Quantum *row,
                                          std::size_t count)
{
  AddColumnSumsLoop(sums, row, count);
}

QUARLE_TARGET_AVX2 void SlideColumnSumsAvx2(std::uint32_t *sums, const Quantum *entering,
                                            const Quantum *leaving, std::size_t count)
{
  SlideColumnSumsLoop(sums, entering, leaving, count);
}

QUARLE_TARGET_AVX2 void WindowSumsAvx2(const std::uint32_t *sums, std::size_t width,
                                       std::size_t columns, std::uint32_t *window)
{
  WindowSumsLoop(sums, width, columns, window);
}

QUARLE_TARGET_AVX2 void CompareWindowSumsAvx2(const std::uint32_t *window, const Quantum *row,
                                              std::int32_t area, std::int32_t bias,
                                              std::size_t count, Quantum *out)
{
  CompareWindowSumsLoop(window, row, area, bias, count, out);
}
#endif
} // namespace

void threshold::AddColumnSums(std::uint32_t *sums, const Quantum *row, std::size_t count)
{
#ifdef QUARLE_X86_KERNELS
  if (cpu::CpuFeaturesInUse().avx2)
    return AddColumnSumsAvx2(sums, row, count);
#endif
  AddColumnSumsPlain(sums, row, count);
}

void threshold::AddColumnSumsPlain(std::uint32_t *sums, const Quantum *row, std::size_t count)
{
  AddColumnSumsLoop(sums, row, count);
}

void threshold::SlideColumnSums(std::uint32_t *sums, const Quantum *entering,
                                const Quantum *leaving, std::size_t count)
{
#ifdef QUARLE_X86_KERNELS
  if (cpu::CpuFeaturesInUse().avx2)
    return SlideColumnSumsAvx2(sums, entering, leaving, count);
#endif
  SlideColumnSumsPlain(sums, entering, leaving, count);
}

void threshold::SlideColumnSumsPlain(std::uint32_t *sums, const Quantum *entering,
                                     const Quantum *leaving, std::size_t count)
{
  SlideColumnSumsLoop(sums, entering, leaving, count);
}

void threshold::WindowSums(const std::uint32_t *sums, std::size_t width, std::size_t columns,
                           std::uint32_t *window)
{
#ifdef QUARLE_X86_KERNELS
  if (cpu::CpuFeaturesInUse().avx2)
    return WindowSumsAvx2(sums, width, columns, window);
#endif
  WindowSumsPlain(sums, width, columns, window);
}

void threshold::WindowSumsPlain(const std::uint32_t *sums, std::size_t width, std::size_t columns,
                                std::uint32_t *window)
{
  WindowSumsLoop(sums, width, columns, window);
}

void threshold::CompareWindowSums(const std::uint32_t *window, const Quantum *row,
                                  std::int32_t area, std::int32_t bias, std::size_t count,
                                  Quantum *out)
{
#ifdef QUARLE_X86_KERNELS
  if (cpu::CpuFeaturesInUse().avx2)
    return CompareWindowSumsAvx2(window, row, area, bias, count, out);
#endif
  CompareWindowSumsPlain(window, row, area, bias, count, out);
}

void threshold::CompareWindowSumsPlain(const std::uint32_t *window, const Quantum *row,
                                       std::int32_t area, std::int32_t bias, std::size_t count,
                                       Quantum *out)
{
  CompareWindowSumsLoop(window, row, area, bias, count, out);
}

namespace threshold
{
namespace
{
void SlideColumnSums16Plain(std::uint16_t *sums, const Quantum *entering, const Quantum *leaving,
                            std::size_t count)
{
  for (std::size_t i = 0; i < count; i++)
    sums[i] = static_cast<std::uint16_t>(sums[i] + entering[i] - (leaving ? leaving[i] : 0));
}

void ThresholdRow16Plain(const std::uint16_t *sums, std::size_t width, std::size_t columns,
                         const Quantum *row, std::uint16_t area, std::uint16_t raise,
                         std::uint16_t lower, Quantum *out)
{
  // window(x) = window(x - 1) + sum(x + width - 1) - sum(x - 1), starting
  // from the first width - 1 sums less the zero before them.
  const std::uint16_t *at = sums + 4;
  std::uint16_t window[4] = {0, 0, 0, 0};
  for (std::size_t u = 0; u + 1 < width; u++)
    for (std::size_t c = 0; c < 4; c++)
      window[c] = static_cast<std::uint16_t>(window[c] + at[4 * u + c]);
  for (std::size_t x = 0; x < columns; x++)
    for (std::size_t c = 0; c < 4; c++)
    {
      const std::size_t i = 4 * x + c;
      window[c] = static_cast<std::uint16_t>(window[c] + at[i + 4 * (width - 1)] - sums[i]);
      const std::uint32_t left = std::min<std::uint32_t>(window[c] + std::uint32_t{raise}, 65535);
      const std::uint32_t right =
          std::min<std::uint32_t>(std::uint32_t{area} * row[i] + lower, 65535);
      out[i] = left < right ? 255 : 0;
    }
}

#ifdef QUARLE_X86_KERNELS
// How far ahead of the entering row's samples their lines are asked for.
constexpr std::uintptr_t kPrefetchAhead = 4096;

// Thirty-two samples widened to sixteen bits.
QUARLE_TARGET_AVX512BW_VL inline __m512i Widen32(const Quantum *p)
{
  return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}

QUARLE_TARGET_AVX512BW_VL void SlideColumnSums16Wide(std::uint16_t *sums, const Quantum *entering,
                                                     const Quantum *leaving, std::size_t count)
{
  std::size_t i = 0;
  // A line of the entering row at a time, with the lines a few rows on
  // asked for: that row comes from memory, the other two from the caches.
  for (; i + 64 <= count; i += 64)
  {
    _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<std::uintptr_t>(entering + i) +
                                                kPrefetchAhead),
                 _MM_HINT_T0);
    __m512i low = _mm512_add_epi16(_mm512_loadu_si512(sums + i), Widen32(entering + i));
    __m512i high = _mm512_add_epi16(_mm512_loadu_si512(sums + i + 32), Widen32(entering + i + 32));
    if (leaving != nullptr)
    {
      low = _mm512_sub_epi16(low, Widen32(leaving + i));
      high = _mm512_sub_epi16(high, Widen32(leaving + i + 32));
    }
    _mm512_storeu_si512(sums + i, low);
    _mm512_storeu_si512(sums + i + 32, high);
  }
  for (; i < count; i += 32)
  {
    const __mmask32 lanes = count - i >= 32 ? ~__mmask32{0} : (__mmask32{1} << (count - i)) - 1;
    __m512i s = _mm512_maskz_loadu_epi16(lanes, sums + i);
    s = _mm512_add_epi16(s, _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(lanes, entering + i)));
    if (leaving != nullptr)
      s = _mm512_sub_epi16(s, _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(lanes, leaving + i)));
    _mm512_mask_storeu_epi16(sums + i, lanes, s);
  }
}

// The four samples' sums of the first width - 1 column sums, as one word:
// the window before the first pixel's, less the zero before them.
inline std::uint64_t FirstWindows(const std::uint16_t *sums, std::size_t width)
{
  const std::uint16_t *at = sums + 4;
  std::uint16_t first[4] = {0, 0, 0, 0};
  for (std::size_t u = 0; u + 1 < width; u++)
    for (std::size_t c = 0; c < 4; c++)
      first[c] = static_cast<std::uint16_t>(first[c] + at[4 * u + c]);
  std::uint64_t packed;
  std::memcpy(&packed, first, sizeof(packed));
  return packed;
}

// Sixteen samples widened to sixteen bits.
QUARLE_TARGET_AVX2 inline __m256i Widen16(const Quantum *p)
{
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// As SlideColumnSums16Wide in 256-bit vectors, for AVX2: thirty-two samples
// a round, the rest one by one.
QUARLE_TARGET_AVX2 void SlideColumnSums16Avx2(std::uint16_t *sums, const Quantum *entering,
                                              const Quantum *leaving, std::size_t count)
{
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32)
  {
    _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<std::uintptr_t>(entering + i) +
                                                kPrefetchAhead),
                 _MM_HINT_T0);
    __m256i *low_at = reinterpret_cast<__m256i *>(sums + i);
    __m256i *high_at = reinterpret_cast<__m256i *>(sums + i + 16);
    __m256i low = _mm256_add_epi16(_mm256_loadu_si256(low_at), Widen16(entering + i));
    __m256i high = _mm256_add_epi16(_mm256_loadu_si256(high_at), Widen16(entering + i + 16));
    if (leaving != nullptr)
    {
      low = _mm256_sub_epi16(low, Widen16(leaving + i));
      high = _mm256_sub_epi16(high, Widen16(leaving + i + 16));
    }
    _mm256_storeu_si256(low_at, low);
    _mm256_storeu_si256(high_at, high);
  }
  SlideColumnSums16Plain(sums + i, entering + i, leaving != nullptr ? leaving + i : nullptr,
                         count - i);
}

// As ThresholdStep, four pixels to a 256-bit vector. The samples of the row
// and the output are moved a pixel (one 32-bit lane) at a time where the
// vector runs past the row's end.
struct ThresholdStepAvx2
{
  const std::uint16_t *sums;
  std::size_t width;
  const Quantum *row;
  __m256i areas, raises, lowers;

  // 0xFFFF in the lanes set in the output, 0 in the others.
  QUARLE_TARGET_AVX2 __attribute__((always_inline)) inline __m256i
  operator()(std::size_t x, __m128i lanes, __m256i &carry) const
  {
    __m256i d = _mm256_sub_epi16(
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(sums + 4 * (x + width))),
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(sums + 4 * x)));
    // d plus d moved up a pixel (0, d0, d1, d2), then plus that moved up two.
    const __m256i up_two = _mm256_permute2x128_si256(d, d, 0x08);
    d = _mm256_add_epi16(d, _mm256_alignr_epi8(d, up_two, 8));
    d = _mm256_add_epi16(d, _mm256_permute2x128_si256(d, d, 0x08));
    const __m256i window = _mm256_add_epi16(d, carry);
    carry = _mm256_permute4x64_epi64(window, 0xff);
    const __m256i samples =
        _mm256_cvtepu8_epi16(_mm_maskload_epi32(reinterpret_cast<const int *>(row + 4 * x), lanes));
    const __m256i right = _mm256_adds_epu16(_mm256_mullo_epi16(samples, areas), lowers);
    const __m256i left = _mm256_adds_epu16(window, raises);
    // left < right where right - left, saturated, is not zero.
    return _mm256_xor_si256(
        _mm256_cmpeq_epi16(_mm256_subs_epu16(right, left), _mm256_setzero_si256()),
        _mm256_set1_epi32(-1));
  }
};

QUARLE_TARGET_AVX2 void ThresholdRow16Avx2(const std::uint16_t *sums, std::size_t width,
                                           std::size_t columns, const Quantum *row,
                                           std::uint16_t area, std::uint16_t raise,
                                           std::uint16_t lower, Quantum *out)
{
  const std::uint64_t packed = FirstWindows(sums, width);
  __m256i carry = _mm256_set1_epi64x(static_cast<long long>(packed));
  const ThresholdStepAvx2 step{sums,
                               width,
                               row,
                               _mm256_set1_epi16(static_cast<short>(area)),
                               _mm256_set1_epi16(static_cast<short>(raise)),
                               _mm256_set1_epi16(static_cast<short>(lower))};
  const __m128i every = _mm_set1_epi32(-1);
  std::size_t x = 0;
  // Eight pixels a round: the two vectors of flags packed to bytes (which
  // interleaves their halves) and put back in order.
  for (; x + 8 <= columns; x += 8)
  {
    const __m256i low = step(x, every, carry);
    const __m256i high = step(x + 4, every, carry);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * x),
                        _mm256_permute4x64_epi64(_mm256_packs_epi16(low, high), 0xd8));
  }
  for (; x < columns; x += 4)
  {
    const int left = static_cast<int>(std::min<std::size_t>(columns - x, 4));
    const __m128i lanes = _mm_cmpgt_epi32(_mm_set1_epi32(left), _mm_setr_epi32(0, 1, 2, 3));
    const __m256i flags = step(x, lanes, carry);
    const __m128i bytes =
        _mm_packs_epi16(_mm256_castsi256_si128(flags), _mm256_extracti128_si256(flags, 1));
    _mm_maskstore_epi32(reinterpret_cast<int *>(out + 4 * x), lanes, bytes);
  }
}

// The window sums of eight pixels (from sums + 4x) and the lanes of row
// (from 4x) set in the output; carry holds the last window before them in
// every pixel and moves on to the last of these.
struct ThresholdStep
{
  const std::uint16_t *sums;
  std::size_t width;
  const Quantum *row;
  __m512i areas, raises, lowers;

  QUARLE_TARGET_AVX512BW_VL __attribute__((always_inline)) inline __mmask32
  operator()(std::size_t x, __mmask32 lanes, __m512i &carry) const
  {
    // The masked forms (all lanes) name no undefined source, which GCC would
    // warn about.
    constexpr __mmask8 kAll = 0xff;
    const __m512i zero = _mm512_setzero_si512();
    __m512i d = _mm512_sub_epi16(_mm512_loadu_si512(sums + 4 * (x + width)),
                                 _mm512_loadu_si512(sums + 4 * x));
    d = _mm512_add_epi16(d, _mm512_maskz_alignr_epi64(kAll, d, zero, 7));
    d = _mm512_add_epi16(d, _mm512_maskz_alignr_epi64(kAll, d, zero, 6));
    d = _mm512_add_epi16(d, _mm512_maskz_alignr_epi64(kAll, d, zero, 4));
    const __m512i window = _mm512_add_epi16(d, carry);
    carry = _mm512_maskz_permutexvar_epi64(kAll, _mm512_set1_epi64(7), window);
    const __m512i samples = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(lanes, row + 4 * x));
    const __m512i right = _mm512_adds_epu16(_mm512_mullo_epi16(samples, areas), lowers);
    return _mm512_cmplt_epu16_mask(_mm512_adds_epu16(window, raises), right);
  }
};

// Left out of ThreadSanitizer's instrumentation: GCC 12 at -O1 builds the
// instrumented loop wrong (its outputs differ from the plain loop's), and the
// loop touches only the caller's own buffers.
QUARLE_TARGET_AVX512BW_VL __attribute__((no_sanitize_thread)) void
ThresholdRow16Wide(const std::uint16_t *sums, std::size_t width, std::size_t columns,
                   const Quantum *row, std::uint16_t area, std::uint16_t raise, std::uint16_t lower,
                   Quantum *out)
{
  // Eight pixels a vector: the differences d(x) = sum(x + width - 1) -
  // sum(x - 1) summed along the vector (shifts by one, two and four pixels)
  // plus the last window of the vector before; sixteen pixels (a line of
  // output) a round.
  const std::uint64_t packed = FirstWindows(sums, width);
  __m512i carry = _mm512_set1_epi64(static_cast<long long>(packed));
  const ThresholdStep step{sums,
                           width,
                           row,
                           _mm512_set1_epi16(static_cast<short>(area)),
                           _mm512_set1_epi16(static_cast<short>(raise)),
                           _mm512_set1_epi16(static_cast<short>(lower))};
  constexpr __mmask32 kEvery = ~__mmask32{0};
  std::size_t x = 0;
  for (; x + 16 <= columns; x += 16)
  {
    const __mmask64 low = step(x, kEvery, carry);
    const __mmask64 high = step(x + 8, kEvery, carry);
    _mm512_storeu_si512(out + 4 * x, _mm512_movm_epi8(low | high << 32));
  }
  for (; x < columns; x += 8)
  {
    const std::size_t left = 4 * (columns - x);
    const __mmask32 lanes = left >= 32 ? kEvery : (__mmask32{1} << left) - 1;
    _mm256_mask_storeu_epi8(out + 4 * x, lanes, _mm256_movm_epi8(step(x, lanes, carry)));
  }
}
#endif
} // namespace

namespace
{
// The widest form the processor runs: 2 for AVX-512, 1 for AVX2, else 0.
int ThresholdRow16Kernel()
{
  const cpu::CpuFeatures &features = cpu::CpuFeaturesInUse();
  return features.avx512f && features.avx512bw && features.avx512vl ? 2 : features.avx2 ? 1 : 0;
}
} // namespace

bool ThresholdRow16VectorRuns()
{
  return ThresholdRow16Kernel() != 0;
}

void SlideColumnSums16(std::uint16_t *sums, const Quantum *entering, const Quantum *leaving,
                       std::size_t count)
{
#ifdef QUARLE_X86_KERNELS
  switch (ThresholdRow16Kernel())
  {
  case 2:
    return SlideColumnSums16Wide(sums, entering, leaving, count);
  case 1:
    return SlideColumnSums16Avx2(sums, entering, leaving, count);
  default:
    break;
  }
#endif
  SlideColumnSums16Plain(sums, entering, leaving, count);
}

void ThresholdRow16(const std::uint16_t *sums, std::size_t width, std::size_t columns,
                    const Quantum *row, std::uint16_t area, std::uint16_t raise,
                    std::uint16_t lower, Quantum *out)
{
#ifdef QUARLE_X86_KERNELS
  switch (ThresholdRow16Kernel())
  {
  case 2:
    return ThresholdRow16Wide(sums, width, columns, row, area, raise, lower, out);
  case 1:
    return ThresholdRow16Avx2(sums, width, columns, row, area, raise, lower, out);
  default:
    break;
  }
#endif
  ThresholdRow16Plain(sums, width, columns, row, area, raise, lower, out);
}
} // namespace threshold
