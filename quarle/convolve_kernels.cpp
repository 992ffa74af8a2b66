// The kernel filters' row work: the single-precision passes, ConvolveImage's
// rows in single precision, the convolution with a kernel that is the product
// of a column and a row in two single-precision passes (each proven sample by
// sample against the plain loop's double sum), BlurImage's row and column
// passes proven the same way, and the convolution's plain loop. BlurImage's
// filter object is in convolve_blur_kernels.cpp, the unsharp mask's rule in
// convolve_sharpen_kernels.cpp.
#include "quarle/convolve_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <vector>

#include "quarle/convolve_kernels_shared.h"
#include "quarle/cpu.h"

#ifdef QUARLE_X86_KERNELS
#include <immintrin.h>
#endif

namespace convolve
{
using detail::StoreSample;
using detail::TruncateToQuantum;

#ifdef QUARLE_X86_KERNELS
// The kernel filters sum in single precision where the processor has AVX2
// and fused multiply-add, and prove each sample against the double sum their
// plain loops make (the approach of the resize kernels).

// How far a single-precision sum of count weights (of absolute sum
// magnitude) times samples of 0..255, plus a half, may lie from the double
// sum plus a half: each weight is rounded once and each product-sum once, by
// at most 2^-24 of a value no larger than 255 times the magnitude, and the
// half once more. Twice that covers the double sum's own rounding many times
// over.
inline double SingleBound(std::size_t count, double magnitude)
{
  return 2.0 * (static_cast<double>(count) + 3.0) * 0x1p-24 * (255.0 * magnitude + 1.0);
}

// Eight single sums rounded as TruncateToQuantum(sum + 0.5) does, packed into
// the low eight bytes of the answer; close gets a bit for each lane whose sum
// lies within bound of a rounding edge (its double sum must decide).
QUARLE_TARGET_AVX2_FMA inline __m128i RoundSingles(__m256 sum, __m256 bound, int *close)
{
  const __m256 t = _mm256_add_ps(sum, _mm256_set1_ps(0.5f));
  const __m256 f = _mm256_floor_ps(t);
  const __m256 d =
      _mm256_min_ps(_mm256_sub_ps(t, f), _mm256_sub_ps(_mm256_add_ps(f, _mm256_set1_ps(1.0f)), t));
  *close = _mm256_movemask_ps(_mm256_cmp_ps(d, bound, _CMP_LE_OQ));
  const __m256i values = _mm256_cvttps_epi32(
      _mm256_min_ps(_mm256_max_ps(f, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
  const __m128i words =
      _mm_packus_epi32(_mm256_castsi256_si128(values), _mm256_extracti128_si256(values, 1));
  return _mm_packus_epi16(words, words);
}

// Samples 0..255 (count of them) as singles.
QUARLE_TARGET_AVX2 inline void SamplesToSingles(const Quantum *p, std::size_t count, float *q)
{
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8)
    _mm256_storeu_ps(q + i, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(
                                _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + i)))));
  for (; i < count; i++)
    q[i] = p[i];
}

// The unit roundoff of single precision: one rounding moves a value by at
// most this fraction of itself.
constexpr double kSingleRoundoff = 0x1p-24;

// The roundings one output of FilterPass goes through: the centre tap's
// product, one per fused multiply-add and, when folded, one for the pair
// sums (their rounding errors add up to at most one rounding of the result).
inline std::size_t PassRoundings(std::size_t taps, bool fold)
{
  return fold ? taps / 2 + 2 : taps;
}

// How far the plain loop's double sum of count products plus a half may lie
// from the exact real value: each step rounds once by 2^-53 of a value no
// larger than magnitude * 255 + 1; doubled for safety.
inline double DoubleSumSlack(double count, double magnitude)
{
  return 2.0 * (count + 2.0) * 0x1p-53 * (255.0 * magnitude + 1.0);
}

// The least distance from a whole number, as a single, at which a sum whose
// single-precision error the limit bounds can lie nearer a rounding edge
// (sum + 1/2 whole) than the limit allows, for sums of at most top: the sums
// that lie this far or further are rounded by their double sums.
inline float NearEdgeDistance(SingleLimit limit, double top)
{
  const double distance =
      0.5 - (static_cast<double>(limit.floor) + (top + 1.0) * static_cast<double>(limit.scale));
  float single = static_cast<float>(distance);
  if (static_cast<double>(single) > distance)
    single = std::nextafter(single, 0.0f);
  return single;
}

// The limit of passes making roundings single roundings in all, whose
// weights (of absolute sum magnitude, the product of the passes' sums) all
// lie at or above 0 when positive: then every partial sum lies below the
// result and the error is a fraction of it. extra is added to the floor (the
// error of a kernel taken as a product of two, the double loop's slack).
inline SingleLimit LimitOf(std::size_t roundings, double magnitude, bool positive, double extra)
{
  // One more rounding for the half added before the test; 1.01 covers the
  // higher-order terms of (1 + u)^n and the rounding of the limit itself.
  const double fraction = 1.01 * (static_cast<double>(roundings) + 1.0) * kSingleRoundoff;
  SingleLimit limit;
  if (positive)
  {
    limit.scale = static_cast<float>(fraction);
    limit.floor = static_cast<float>(1.01 * extra + 1.0e-7);
  }
  else
    limit.floor = static_cast<float>(fraction * (255.0 * magnitude + 1.0) + 1.01 * extra + 1.0e-7);
  limit.distance = NearEdgeDistance(limit, 255.0 * magnitude);
  return limit;
}

// Eight single sums rounded as RoundSingles does, where the limit of a
// rounding edge grows with the value: scale * (sum + 0.5) + floor.
QUARLE_TARGET_AVX2_FMA inline __m128i RoundWithin(__m256 sum, __m256 scale, __m256 floor,
                                                  int *close)
{
  const __m256 t = _mm256_add_ps(sum, _mm256_set1_ps(0.5f));
  return RoundSingles(sum, _mm256_fmadd_ps(scale, t, floor), close);
}

// What a pass writes: its sums, or the sums rounded as samples with the
// exact sum where a rounding is close.
enum class PassOutput
{
  Sums,
  Bytes
};

// Eight values from p as singles: samples (bytes) or singles.
QUARLE_TARGET_AVX2 inline __m256 LoadEight(const float *p)
{
  return _mm256_loadu_ps(p);
}

QUARLE_TARGET_AVX2 inline __m256 LoadEight(const Quantum *p)
{
  return _mm256_cvtepi32_ps(
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
}

// The sums of eight values from a and b as singles: exact for samples.
QUARLE_TARGET_AVX2 inline __m256 LoadPair(const float *a, const float *b)
{
  return _mm256_add_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b));
}

QUARLE_TARGET_AVX2 inline __m256 LoadPair(const Quantum *a, const Quantum *b)
{
  return _mm256_cvtepi32_ps(_mm256_add_epi32(
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(a))),
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(b)))));
}

// Eight sums rounded as RoundWithin rounds them, as whole values 0..255 in
// the lanes; close gets a bit for each lane whose sum lies near a rounding
// edge.
QUARLE_TARGET_AVX2_FMA inline __m256i RoundEight(__m256 sum, __m256 scale, __m256 floor, int *close)
{
  const __m256 t = _mm256_add_ps(sum, _mm256_set1_ps(0.5f));
  const __m256 f = _mm256_floor_ps(t);
  const __m256 d =
      _mm256_min_ps(_mm256_sub_ps(t, f), _mm256_sub_ps(_mm256_add_ps(f, _mm256_set1_ps(1.0f)), t));
  *close = _mm256_movemask_ps(_mm256_cmp_ps(d, _mm256_fmadd_ps(scale, t, floor), _CMP_LE_OQ));
  return _mm256_cvttps_epi32(
      _mm256_min_ps(_mm256_max_ps(f, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
}

// Eight sums rounded as TruncateToQuantum(sum + 0.5) rounds them, as whole
// values in the lanes (PackBytes clamps them to samples); off gets each sum's
// distance from the nearest whole number, which makes the double sum decide
// where it reaches SingleLimit::distance (NearLanes). The sum rounded to the
// nearest whole number is the result wherever it is not a tie, and the
// distance sum - nearest is exact.
QUARLE_TARGET_AVX2 inline __m256i RoundNearest(__m256 sum, __m256 *off)
{
  const __m256 nearest = _mm256_round_ps(sum, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  *off = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(sum, nearest));
  return _mm256_cvttps_epi32(nearest);
}

// RoundNearest for sums of a kernel whose limit grows with the value: off
// gets the sum's distance from the nearest whole number plus scale times
// that number, which reaches NearScaledEdge(limit) wherever the sum may lie
// within the limit of a rounding edge at its own value (NearLanes).
QUARLE_TARGET_AVX2_FMA inline __m256i RoundNearestScaled(__m256 sum, __m256 scale, __m256 *off)
{
  const __m256 nearest = _mm256_round_ps(sum, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  *off = _mm256_fmadd_ps(scale, nearest,
                         _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(sum, nearest)));
  return _mm256_cvttps_epi32(nearest);
}

// What RoundNearestScaled's distances are tested against. A sum s lies within
// limit.floor + limit.scale * (s + 1/2) of an edge, and s lies below its
// nearest whole number n plus 1/2, so every sum near an edge has distance
// |s - n| at least 1/2 - floor - scale * (n + 1). The test adds scale * n
// in single precision (rounded once, by less than 2^-25 below 1), so the
// edge is taken 2^-24 lower and rounded down.
inline float NearScaledEdge(SingleLimit limit)
{
  const double edge =
      0.5 - static_cast<double>(limit.floor) - static_cast<double>(limit.scale) - 0x1p-24;
  float single = static_cast<float>(edge);
  if (static_cast<double>(single) > edge)
    single = std::nextafter(single, 0.0f);
  return single;
}

// A bit for each of Count vectors of RoundNearest's distances (eight bits a
// vector, in order) that reaches distance: one test of the largest first, as
// sums seldom come near an edge.
template <int Count>
QUARLE_TARGET_AVX2 inline std::uint64_t NearLanes(const __m256 (&off)[Count], __m256 distance)
{
  __m256 most = off[0];
  for (int k = 1; k < Count; k++)
    most = _mm256_max_ps(most, off[k]);
  if (_mm256_movemask_ps(_mm256_cmp_ps(most, distance, _CMP_GE_OQ)) == 0)
    return 0;
  std::uint64_t near = 0;
  for (int k = 0; k < Count; k++)
    near |=
        static_cast<std::uint64_t>(_mm256_movemask_ps(_mm256_cmp_ps(off[k], distance, _CMP_GE_OQ)))
        << (8 * k);
  return near;
}

// Thirty-two whole values (four vectors, in order) as samples, clamped to
// 0..255: signed packs to words, unsigned to bytes. The packs work within
// 128-bit lanes, so the lanes hold groups of four from each vector in turn,
// which the permutation orders.
QUARLE_TARGET_AVX2 inline __m256i PackBytes(__m256i a, __m256i b, __m256i c, __m256i d)
{
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// The samples of eight pixels as words, even (the first and third of each
// pixel) and odd (the second and fourth), as singles split by their place in
// the pixel: lane m of part[c] is sample 4m + c.
QUARLE_TARGET_AVX2 inline void SplitWordsEight(__m256i even, __m256i odd, __m256 *part)
{
  const __m256i word = _mm256_set1_epi32(0xFFFF);
  part[0] = _mm256_cvtepi32_ps(_mm256_and_si256(even, word));
  part[1] = _mm256_cvtepi32_ps(_mm256_and_si256(odd, word));
  part[2] = _mm256_cvtepi32_ps(_mm256_srli_epi32(even, 16));
  part[3] = _mm256_cvtepi32_ps(_mm256_srli_epi32(odd, 16));
}

// Thirty-two samples (eight pixels) from p split as SplitWordsEight splits
// them: masks and shifts take them apart, with no shuffles.
QUARLE_TARGET_AVX2 inline void SplitSamplesEight(const Quantum *p, __m256 *part)
{
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  SplitWordsEight(_mm256_and_si256(x, _mm256_set1_epi16(0x00FF)), _mm256_srli_epi16(x, 8), part);
}

// The sums of the samples from a and b (exact), split as SplitWordsEight
// splits.
QUARLE_TARGET_AVX2 inline void SplitPairsEight(const Quantum *a, const Quantum *b, __m256 *part)
{
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a));
  const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b));
  const __m256i low = _mm256_set1_epi16(0x00FF);
  SplitWordsEight(_mm256_add_epi16(_mm256_and_si256(x, low), _mm256_and_si256(y, low)),
                  _mm256_add_epi16(_mm256_srli_epi16(x, 8), _mm256_srli_epi16(y, 8)), part);
}

// Outputs i..i + 32 of a pass over lines of samples, rounded: the same sums
// as FilterBlockNarrow makes, each output taken through the same steps, but
// worked on in the split order of SplitSamplesEight and joined again by
// shifts.
template <bool Fold, typename Line, typename Exact>
QUARLE_TARGET_AVX2_FMA inline void FilterSamplesBlockEight(const float *weights, std::size_t taps,
                                                           std::size_t i, Line line, __m256 scale,
                                                           __m256 floor, Exact exact, Quantum *q)
{
  const std::size_t h = taps / 2;
  __m256 sum[4], part[4];
  {
    const __m256 w = _mm256_set1_ps(weights[h]);
    SplitSamplesEight(line(h) + i, part);
    for (int k = 0; k < 4; k++)
      sum[k] = _mm256_mul_ps(w, part[k]);
  }
  if constexpr (Fold)
  {
    for (std::size_t j = 0; j < h; j++)
    {
      const __m256 w = _mm256_set1_ps(weights[j]);
      SplitPairsEight(line(j) + i, line(taps - 1 - j) + i, part);
      for (int k = 0; k < 4; k++)
        sum[k] = _mm256_fmadd_ps(w, part[k], sum[k]);
    }
  }
  else
  {
    for (std::size_t j = 0; j < taps; j++)
    {
      if (j == h)
        continue;
      const __m256 w = _mm256_set1_ps(weights[j]);
      SplitSamplesEight(line(j) + i, part);
      for (int k = 0; k < 4; k++)
        sum[k] = _mm256_fmadd_ps(w, part[k], sum[k]);
    }
  }
  // Rounded by RoundEight, and joined again by shifts.
  int close[4];
  __m256i bytes = _mm256_setzero_si256();
  for (int k = 0; k < 4; k++)
    bytes = _mm256_or_si256(bytes,
                            _mm256_slli_epi32(RoundEight(sum[k], scale, floor, &close[k]), 8 * k));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + i), bytes);
  if ((close[0] | close[1] | close[2] | close[3]) == 0)
    return;
  for (std::size_t k = 0; k < 4; k++)
    for (std::size_t m = 0; close[k] != 0; m++, close[k] >>= 1)
      if ((close[k] & 1) != 0)
        q[i + 4 * m + k] = exact(i + 4 * m + k);
}

// Outputs i..i + 32 of FilterPass with eight lanes (four sums side by side).
template <bool Fold, PassOutput Output, typename Line, typename Exact>
QUARLE_TARGET_AVX2_FMA inline void
FilterBlockNarrow(const float *weights, std::size_t taps, std::size_t i, std::size_t count,
                  Line line, __m256 scale, __m256 floor, Exact exact, void *out)
{
  const std::size_t h = taps / 2;
  __m256 sum[4];
  {
    const __m256 w = _mm256_set1_ps(weights[h]);
    const auto *at = line(h) + i;
    for (int k = 0; k < 4; k++)
      sum[k] = _mm256_mul_ps(w, LoadEight(at + 8 * k));
  }
  if constexpr (Fold)
  {
    for (std::size_t j = 0; j < h; j++)
    {
      const __m256 w = _mm256_set1_ps(weights[j]);
      const auto *a = line(j) + i, *b = line(taps - 1 - j) + i;
      for (int k = 0; k < 4; k++)
        sum[k] = _mm256_fmadd_ps(w, LoadPair(a + 8 * k, b + 8 * k), sum[k]);
    }
  }
  else
  {
    for (std::size_t j = 0; j < taps; j++)
    {
      if (j == h)
        continue;
      const __m256 w = _mm256_set1_ps(weights[j]);
      const auto *a = line(j) + i;
      for (int k = 0; k < 4; k++)
        sum[k] = _mm256_fmadd_ps(w, LoadEight(a + 8 * k), sum[k]);
    }
  }
  if constexpr (Output == PassOutput::Sums)
  {
    float *q = static_cast<float *>(out) + i;
    for (int k = 0; k < 4; k++)
      _mm256_storeu_ps(q + 8 * k, sum[k]);
  }
  else
  {
    for (std::size_t k = 0; k < 4; k++)
    {
      int close;
      const __m128i bytes = RoundWithin(sum[k], scale, floor, &close);
      const std::size_t first = i + 8 * k;
      Quantum *q = static_cast<Quantum *>(out);
      if (first + 8 <= count)
        _mm_storel_epi64(reinterpret_cast<__m128i *>(q + first), bytes);
      else if (first < count)
      {
        alignas(16) Quantum last[16];
        _mm_store_si128(reinterpret_cast<__m128i *>(last), bytes);
        std::memcpy(q + first, last, count - first);
      }
      for (std::size_t lane = 0; close != 0; lane++, close >>= 1)
        if ((close & 1) != 0 && first + lane < count)
          q[first + lane] = exact(first + lane);
    }
  }
}

// Outputs i..i + 48 of a folded pass over lines of singles four apart (the
// pixels of one line), rounded: the taps of even j first, then those of odd
// j. Line j + 2 of an output is line j of the output eight further on, so
// each step loads one new vector for the first half of the pairs and keeps
// the rest in registers. The order differs from FilterBlockNarrow's, but
// the limit counts roundings, not their order, so the same outputs come out.
template <typename Exact>
QUARLE_TARGET_AVX2_FMA inline void
FilterPixelsBlockEight(const float *weights, std::size_t taps, std::size_t i, const float *base,
                       __m256 scale, __m256 edge, Exact exact, Quantum *q)
{
  constexpr int kSums = 6;
  const std::size_t h = taps / 2;
  const float *at = base + i;
  __m256 sum[kSums], a[kSums];
  {
    const __m256 w = _mm256_set1_ps(weights[h]);
#pragma GCC unroll 6
    for (int k = 0; k < kSums; k++)
      sum[k] = _mm256_mul_ps(w, _mm256_loadu_ps(at + 4 * h + 8 * k));
  }
  for (std::size_t parity = 0; parity < 2 && parity < h; parity++)
  {
#pragma GCC unroll 6
    for (int k = 0; k < kSums; k++)
      a[k] = _mm256_loadu_ps(at + 4 * parity + 8 * k);
    for (std::size_t j = parity;; j += 2)
    {
      const __m256 w = _mm256_set1_ps(weights[j]);
      const float *b = at + 4 * (taps - 1 - j);
#pragma GCC unroll 6
      for (int k = 0; k < kSums; k++)
        sum[k] = _mm256_fmadd_ps(w, _mm256_add_ps(a[k], _mm256_loadu_ps(b + 8 * k)), sum[k]);
      if (j + 2 >= h)
        break;
#pragma GCC unroll 6
      for (int k = 0; k + 1 < kSums; k++)
        a[k] = a[k + 1];
      a[kSums - 1] = _mm256_loadu_ps(at + 4 * (j + 2) + 8 * (kSums - 1));
    }
  }
  __m256i value[kSums];
  __m256 off[kSums];
#pragma GCC unroll 6
  for (int k = 0; k < kSums; k++)
    value[k] = RoundNearestScaled(sum[k], scale, &off[k]);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + i),
                      PackBytes(value[0], value[1], value[2], value[3]));
  const __m256i zero = _mm256_setzero_si256();
  _mm_storeu_si128(reinterpret_cast<__m128i *>(q + i + 32),
                   _mm256_castsi256_si128(PackBytes(value[4], value[5], zero, zero)));
  for (std::uint64_t close = NearLanes(off, edge), lane = 0; close != 0; lane++, close >>= 1)
    if ((close & 1) != 0)
      q[i + lane] = exact(i + lane);
}

// FilterPass with eight lanes: whole blocks of rounded samples from lines of
// samples in the split order, or from lines of singles a pixel apart, the
// rest thirty-two outputs at a time.
template <bool Fold, PassOutput Output, typename Line, typename Exact>
QUARLE_TARGET_AVX2_FMA void FilterPassNarrow(const float *weights, std::size_t taps,
                                             std::size_t count, Line line, SingleLimit limit,
                                             Exact exact, void *out)
{
  const __m256 scale = _mm256_set1_ps(limit.scale), floor = _mm256_set1_ps(limit.floor);
  std::size_t start = 0;
  if constexpr (Fold && Output == PassOutput::Bytes &&
                std::is_convertible_v<decltype(line(0)), const float *>)
    if (taps >= 3 && line(1) == line(0) + 4)
    {
      const __m256 edge = _mm256_set1_ps(NearScaledEdge(limit));
      for (; start + 48 <= count; start += 48)
        FilterPixelsBlockEight(weights, taps, start, line(0), scale, edge, exact,
                               static_cast<Quantum *>(out));
    }
  for (std::size_t i = start; i < count; i += 32)
  {
    if constexpr (Output == PassOutput::Bytes && std::is_same_v<decltype(line(0)), const Quantum *>)
      if (i + 32 <= count)
      {
        FilterSamplesBlockEight<Fold>(weights, taps, i, line, scale, floor, exact,
                                      static_cast<Quantum *>(out));
        continue;
      }
    FilterBlockNarrow<Fold, Output>(weights, taps, i, count, line, scale, floor, exact, out);
  }
}

// Sixteen samples from p as singles, and the sums of sixteen from a and b.
// The masked conversions with every lane on spare the compiler an undefined
// source operand it warns about.
QUARLE_TARGET_AVX512F inline __m512i WidenSixteen(const Quantum *p)
{
  return _mm512_mask_cvtepu8_epi32(_mm512_setzero_si512(), 0xFFFF,
                                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

QUARLE_TARGET_AVX512F inline __m512 LoadSixteen(const float *p)
{
  return _mm512_loadu_ps(p);
}

QUARLE_TARGET_AVX512F inline __m512 LoadSixteen(const Quantum *p)
{
  return _mm512_mask_cvtepi32_ps(_mm512_setzero_ps(), 0xFFFF, WidenSixteen(p));
}

QUARLE_TARGET_AVX512F inline __m512 LoadPairWide(const float *a, const float *b)
{
  return _mm512_add_ps(_mm512_loadu_ps(a), _mm512_loadu_ps(b));
}

QUARLE_TARGET_AVX512F inline __m512 LoadPairWide(const Quantum *a, const Quantum *b)
{
  return _mm512_mask_cvtepi32_ps(_mm512_setzero_ps(), 0xFFFF,
                                 _mm512_add_epi32(WidenSixteen(a), WidenSixteen(b)));
}

// Sixteen sums rounded as RoundWithin rounds them, as whole values 0..255 in
// the lanes; close gets a bit for each lane whose sum lies near a rounding
// edge.
QUARLE_TARGET_AVX512F_FMA inline __m512i RoundSixteen(__m512 sum, __m512 scale, __m512 floor,
                                                      unsigned *close)
{
  // Masked forms with every lane on, as above.
  const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f);
  const __m512 zero = _mm512_setzero_ps(), top = _mm512_set1_ps(255.0f);
  const __mmask16 all = 0xFFFF;
  const __m512 t = _mm512_add_ps(sum, half);
  const __m512 f = _mm512_mask_roundscale_ps(t, all, t, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m512 d =
      _mm512_mask_min_ps(zero, all, _mm512_sub_ps(t, f), _mm512_sub_ps(_mm512_add_ps(f, one), t));
  *close = _mm512_cmp_ps_mask(d, _mm512_fmadd_ps(scale, t, floor), _CMP_LE_OQ);
  return _mm512_mask_cvttps_epi32(
      _mm512_setzero_si512(), all,
      _mm512_mask_min_ps(zero, all, _mm512_mask_max_ps(zero, all, f, zero), top));
}

// Sixteen sums rounded by RoundSixteen, stored at q[first..) but not from
// count on; a sum close to a rounding edge takes exact(its index).
template <typename Exact>
QUARLE_TARGET_AVX512F_FMA inline void StoreRoundedSixteen(__m512 sum, __m512 scale, __m512 floor,
                                                          std::size_t first, std::size_t count,
                                                          Exact exact, Quantum *q)
{
  unsigned close;
  const __m512i values = RoundSixteen(sum, scale, floor, &close);
  // The last block stores only the outputs below count.
  const __mmask16 lanes = first + 16 <= count ? 0xFFFF
                          : first < count     ? static_cast<__mmask16>((1u << (count - first)) - 1)
                                              : 0;
  _mm512_mask_cvtepi32_storeu_epi8(q + first, lanes, values);
  for (std::size_t lane = 0; close != 0; lane++, close >>= 1)
    if ((close & 1) != 0 && first + lane < count)
      q[first + lane] = exact(first + lane);
}

// Four blocks of sixteen sums rounded by RoundSixteen, stored whole at
// q[first..first + 64): packed to bytes in one register and written at once,
// with one test for the sums close to an edge.
template <typename Exact>
QUARLE_TARGET_AVX512BW_FMA inline void StoreRoundedSixtyFour(const __m512 (&sum)[4], __m512 scale,
                                                             __m512 floor, std::size_t first,
                                                             Exact exact, Quantum *q)
{
  __m512i values[4];
  std::uint64_t close = 0;
  for (int k = 0; k < 4; k++)
  {
    unsigned near;
    values[k] = RoundSixteen(sum[k], scale, floor, &near);
    close |= static_cast<std::uint64_t>(near) << (16 * k);
  }
  // The packs work within each 128-bit lane: lane l of the bytes holds four
  // values from each block in turn, which the permutation puts back in order.
  const __m512i bytes = _mm512_packus_epi16(_mm512_packus_epi32(values[0], values[1]),
                                            _mm512_packus_epi32(values[2], values[3]));
  const __m512i order = _mm512_set_epi32(15, 11, 7, 3, 14, 10, 6, 2, 13, 9, 5, 1, 12, 8, 4, 0);
  _mm512_storeu_si512(q + first,
                      _mm512_mask_permutexvar_epi32(_mm512_setzero_si512(), 0xFFFF, order, bytes));
  for (std::size_t lane = 0; close != 0; lane++, close >>= 1)
    if ((close & 1) != 0)
      q[first + lane] = exact(first + lane);
}

// The samples of sixteen pixels as words, even (the first and third of each
// pixel) and odd (the second and fourth), as singles split by their place in
// the pixel: lane m of part[c] is sample 4m + c.
QUARLE_TARGET_AVX512F inline void SplitWords(__m512i even, __m512i odd, __m512 (&part)[4])
{
  const __m512i word = _mm512_set1_epi32(0xFFFF);
  const __m512 none = _mm512_setzero_ps();
  part[0] = _mm512_mask_cvtepi32_ps(none, 0xFFFF, _mm512_and_si512(even, word));
  part[1] = _mm512_mask_cvtepi32_ps(none, 0xFFFF, _mm512_and_si512(odd, word));
  part[2] = _mm512_mask_cvtepi32_ps(none, 0xFFFF, _mm512_maskz_srli_epi32(0xFFFF, even, 16));
  part[3] = _mm512_mask_cvtepi32_ps(none, 0xFFFF, _mm512_maskz_srli_epi32(0xFFFF, odd, 16));
}

// Sixty-four samples (sixteen pixels) from p split as SplitWords splits them:
// masks and shifts take them apart, with no shuffles.
QUARLE_TARGET_AVX512BW inline void SplitSamples(const Quantum *p, __m512 (&part)[4])
{
  const __m512i x = _mm512_loadu_si512(p);
  SplitWords(_mm512_and_si512(x, _mm512_set1_epi16(0x00FF)), _mm512_srli_epi16(x, 8), part);
}

// The sums of the samples from a and b (exact), split as SplitWords splits.
QUARLE_TARGET_AVX512BW inline void SplitPairs(const Quantum *a, const Quantum *b, __m512 (&part)[4])
{
  const __m512i x = _mm512_loadu_si512(a), y = _mm512_loadu_si512(b);
  const __m512i low = _mm512_set1_epi16(0x00FF);
  SplitWords(_mm512_add_epi16(_mm512_and_si512(x, low), _mm512_and_si512(y, low)),
             _mm512_add_epi16(_mm512_srli_epi16(x, 8), _mm512_srli_epi16(y, 8)), part);
}

// Hints that the samples four blocks past p are read soon (the lines are
// many: more than the processor follows on its own). Only an address is
// formed, nothing is read.
inline void FetchAhead(const Quantum *p)
{
  _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<std::uintptr_t>(p) + 256),
               _MM_HINT_T0);
}

// Outputs i..i + 64 of a pass over lines of samples, rounded: the same sums
// as FilterPassWide makes, each output taken through the same steps, but
// worked on in the split order of SplitSamples and joined again by shifts.
template <bool Fold, typename Line, typename Exact>
QUARLE_TARGET_AVX512BW_FMA inline void FilterSamplesBlock(const float *weights, std::size_t taps,
                                                          std::size_t i, Line line, __m512 scale,
                                                          __m512 floor, Exact exact, Quantum *q)
{
  const std::size_t h = taps / 2;
  __m512 sum[4], part[4];
  {
    const __m512 w = _mm512_set1_ps(weights[h]);
    SplitSamples(line(h) + i, part);
    for (int k = 0; k < 4; k++)
      sum[k] = _mm512_mul_ps(w, part[k]);
  }
  if constexpr (Fold)
  {
    for (std::size_t j = 0; j < h; j++)
    {
      const __m512 w = _mm512_set1_ps(weights[j]);
      FetchAhead(line(j) + i);
      FetchAhead(line(taps - 1 - j) + i);
      SplitPairs(line(j) + i, line(taps - 1 - j) + i, part);
      for (int k = 0; k < 4; k++)
        sum[k] = _mm512_fmadd_ps(w, part[k], sum[k]);
    }
  }
  else
  {
    for (std::size_t j = 0; j < taps; j++)
    {
      if (j == h)
        continue;
      const __m512 w = _mm512_set1_ps(weights[j]);
      FetchAhead(line(j) + i);
      SplitSamples(line(j) + i, part);
      for (int k = 0; k < 4; k++)
        sum[k] = _mm512_fmadd_ps(w, part[k], sum[k]);
    }
  }
  // Rounded by RoundSixteen, and joined again by shifts.
  __m512i bytes = _mm512_setzero_si512();
  unsigned close[4];
  for (int k = 0; k < 4; k++)
    bytes = _mm512_or_si512(
        bytes,
        _mm512_maskz_slli_epi32(0xFFFF, RoundSixteen(sum[k], scale, floor, &close[k]), 8 * k));
  _mm512_storeu_si512(q + i, bytes);
  if ((close[0] | close[1] | close[2] | close[3]) == 0)
    return;
  for (std::size_t k = 0; k < 4; k++)
    for (std::size_t m = 0; close[k] != 0; m++, close[k] >>= 1)
      if ((close[k] & 1) != 0)
        q[i + 4 * m + k] = exact(i + 4 * m + k);
}

// FilterPass with sixteen lanes: the same steps, so the same bound.
template <bool Fold, PassOutput Output, typename Line, typename Exact>
QUARLE_TARGET_AVX512BW_FMA void FilterPassWide(const float *weights, std::size_t taps,
                                               std::size_t count, Line line, SingleLimit limit,
                                               Exact exact, void *out)
{
  const std::size_t h = taps / 2;
  const __m512 scale = _mm512_set1_ps(limit.scale), floor = _mm512_set1_ps(limit.floor);
  for (std::size_t i = 0; i < count; i += 64)
  {
    if constexpr (Output == PassOutput::Bytes && std::is_same_v<decltype(line(0)), const Quantum *>)
      if (i + 64 <= count)
      {
        FilterSamplesBlock<Fold>(weights, taps, i, line, scale, floor, exact,
                                 static_cast<Quantum *>(out));
        continue;
      }
    __m512 sum[4];
    {
      const __m512 w = _mm512_set1_ps(weights[h]);
      const auto *at = line(h) + i;
      for (int k = 0; k < 4; k++)
        sum[k] = _mm512_mul_ps(w, LoadSixteen(at + 16 * k));
    }
    if constexpr (Fold)
    {
      for (std::size_t j = 0; j < h; j++)
      {
        const __m512 w = _mm512_set1_ps(weights[j]);
        const auto *a = line(j) + i, *b = line(taps - 1 - j) + i;
        for (int k = 0; k < 4; k++)
          sum[k] = _mm512_fmadd_ps(w, LoadPairWide(a + 16 * k, b + 16 * k), sum[k]);
      }
    }
    else
    {
      for (std::size_t j = 0; j < taps; j++)
      {
        if (j == h)
          continue;
        const __m512 w = _mm512_set1_ps(weights[j]);
        const auto *a = line(j) + i;
        for (int k = 0; k < 4; k++)
          sum[k] = _mm512_fmadd_ps(w, LoadSixteen(a + 16 * k), sum[k]);
      }
    }
    if constexpr (Output == PassOutput::Sums)
    {
      float *q = static_cast<float *>(out) + i;
      for (int k = 0; k < 4; k++)
        _mm512_storeu_ps(q + 16 * k, sum[k]);
    }
    else if (i + 64 <= count)
      StoreRoundedSixtyFour(sum, scale, floor, i, exact, static_cast<Quantum *>(out));
    else
      for (std::size_t k = 0; k < 4; k++)
        StoreRoundedSixteen(sum[k], scale, floor, i + 16 * k, count, exact,
                            static_cast<Quantum *>(out));
  }
}

// Output i < count of sum over taps j of weights[j] * line(j)[i] (lines of
// samples or of singles), in single precision: the centre tap's product
// first, then each other tap by a fused multiply-add, taps j and taps - 1 - j
// added together first when Fold (the weights are symmetric). Rounded
// outputs take exact(i) where close to an edge. Lines are read up to count
// rounded up to kPassBlock (lines of singles a pixel apart up to a pass block
// further); rounded outputs are written up to count, sums up to the rounded
// count.
template <bool Fold, PassOutput Output, typename Line, typename Exact>
inline void FilterPass(const float *weights, std::size_t taps, std::size_t count, Line line,
                       SingleLimit limit, Exact exact, void *out)
{
  if (FilterPassWideVectorRuns())
    FilterPassWide<Fold, Output>(weights, taps, count, line, limit, exact, out);
  else
    FilterPassNarrow<Fold, Output>(weights, taps, count, line, limit, exact, out);
}

// A square kernel of width x width as the product of a column and a row of
// singles, kernel[v * width + u] ~ column[v] * row[u].
struct KernelFactors
{
  std::vector<float> column, row;
  double residual = 0.0;  // the sum of |kernel - column * row| over the kernel
  double magnitude = 0.0; // (sum of |column|) * (sum of |row|)
  bool positive = false;  // no factor below 0
  bool fold = false;      // both factors symmetric
};

// Splits a kernel through its largest entry; false for a kernel with values
// that are not finite or with no non-zero entry.
bool FactorKernel(const double *kernel, std::size_t width, KernelFactors *factors);

// One output row of ConvolveImage in single precision: rows are the width
// rows of stride pixels of the window, lines room for them as singles, singles
// and weights the kernel as singles and as doubles. A sample whose single sum
// lies within bound of a rounding edge, and the last few pixels, take the
// double sum of the plain loop. For processors with AVX2 and fused
// multiply-add.
void ConvolveRowSingle(const Quantum *const *rows, std::size_t stride, std::size_t width,
                       const float *singles, const double *weights, float bound, float *lines,
                       std::size_t columns, PixelPacket *q);

namespace
{
// The convolution of one sample as the plain loop sums it: the sample at
// offset at of the window's rows (of samples, from the window's first
// column), pixels four samples apart. Kept out of line so no fused
// multiply-add enters it.
__attribute__((noinline)) Quantum ConvolveExact(const Quantum *const *rows, std::size_t at,
                                                std::size_t width, const double *weights)
{
  double sum = 0.0;
  for (std::size_t v = 0; v < width; v++)
    for (std::size_t u = 0; u < width; u++)
      sum += weights[v * width + u] * rows[v][at + 4 * u];
  return TruncateToQuantum(sum + 0.5);
}
} // namespace

// One output row of the convolution in single precision: p holds the width
// rows of stride pixels of the window, lines room for them as singles. Eight
// pixels (four vectors of two) share each weight; a sample whose single sum
// lies within bound of a rounding edge, and the last few pixels, take the
// exact sum.
QUARLE_TARGET_AVX2_FMA void ConvolveRowSingle(const Quantum *const *rows, std::size_t stride,
                                              std::size_t width, const float *singles,
                                              const double *weights, float bound, float *lines,
                                              std::size_t columns, PixelPacket *q)
{
  const std::size_t row_samples = 4 * stride;
  Quantum *out = reinterpret_cast<Quantum *>(q);
  for (std::size_t v = 0; v < width; v++)
    SamplesToSingles(rows[v], row_samples, lines + v * row_samples);
  const __m256 limit = _mm256_set1_ps(bound);
  std::size_t x = 0;
  for (; x + 8 <= columns; x += 8)
  {
    __m256 sum[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                     _mm256_setzero_ps()};
    for (std::size_t v = 0; v < width; v++)
    {
      const float *line = lines + v * row_samples + 4 * x;
      const float *weight = singles + v * width;
      for (std::size_t u = 0; u < width; u++)
      {
        const __m256 w = _mm256_set1_ps(weight[u]);
        const float *at = line + 4 * u;
        sum[0] = _mm256_fmadd_ps(w, _mm256_loadu_ps(at), sum[0]);
        sum[1] = _mm256_fmadd_ps(w, _mm256_loadu_ps(at + 8), sum[1]);
        sum[2] = _mm256_fmadd_ps(w, _mm256_loadu_ps(at + 16), sum[2]);
        sum[3] = _mm256_fmadd_ps(w, _mm256_loadu_ps(at + 24), sum[3]);
      }
    }
    for (std::size_t k = 0; k < 4; k++)
    {
      int close;
      const __m128i bytes = RoundSingles(sum[k], limit, &close);
      const std::size_t first = 4 * x + 8 * k;
      _mm_storel_epi64(reinterpret_cast<__m128i *>(out + first), bytes);
      for (std::size_t lane = 0; close != 0; lane++, close >>= 1)
        if ((close & 1) != 0)
          out[first + lane] = ConvolveExact(rows, first + lane, width, weights);
    }
  }
  for (std::size_t i = 4 * x; i < 4 * columns; i++)
    out[i] = ConvolveExact(rows, i, width, weights);
}

bool FactorKernel(const double *kernel, std::size_t width, KernelFactors *factors)
{
  const std::size_t taps = width * width;
  std::size_t pivot = 0;
  for (std::size_t i = 0; i < taps; i++)
  {
    if (!std::isfinite(kernel[i]))
      return false;
    if (std::fabs(kernel[i]) > std::fabs(kernel[pivot]))
      pivot = i;
  }
  const double largest = kernel[pivot];
  if (largest == 0.0)
    return false;
  const std::size_t r = pivot / width, c = pivot % width;
  factors->column.resize(width);
  factors->row.resize(width);
  double column_sum = 0.0, row_sum = 0.0;
  factors->positive = true;
  for (std::size_t i = 0; i < width; i++)
  {
    factors->column[i] = static_cast<float>(kernel[i * width + c]);
    factors->row[i] = static_cast<float>(kernel[r * width + i] / largest);
    if (!std::isfinite(factors->row[i]) || !std::isfinite(factors->column[i]))
      return false;
    column_sum += std::fabs(factors->column[i]);
    row_sum += std::fabs(factors->row[i]);
    if (factors->column[i] < 0.0f || factors->row[i] < 0.0f)
      factors->positive = false;
  }
  factors->magnitude = column_sum * row_sum;
  // The products of two singles are exact in double; the residual's own
  // rounding is covered by the margin its user adds.
  double residual = 0.0;
  for (std::size_t v = 0; v < width; v++)
    for (std::size_t u = 0; u < width; u++)
      residual += std::fabs(kernel[v * width + u] - static_cast<double>(factors->column[v]) *
                                                        static_cast<double>(factors->row[u]));
  factors->residual = residual;
  factors->fold = true;
  for (std::size_t i = 0; i < width / 2; i++)
    if (factors->column[i] != factors->column[width - 1 - i] ||
        factors->row[i] != factors->row[width - 1 - i])
      factors->fold = false;
  return std::isfinite(residual) && std::isfinite(factors->magnitude);
}

namespace
{
// The plain loop's sums for the samples at offsets at[0..4) of the window
// whose rows (of samples, the window's first column first) are
// rows[0..width): four sums side by side, each in kernel order.
__attribute__((noinline)) void ConvolveFourFromRows(const Quantum *const *rows,
                                                    const std::size_t *at, std::size_t width,
                                                    const double *kernel, Quantum *out)
{
  double sum[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t v = 0; v < width; v++)
  {
    const Quantum *row = rows[v];
    const double *weights = kernel + v * width;
    for (std::size_t u = 0; u < width; u++)
      for (int k = 0; k < 4; k++)
        sum[k] += weights[u] * row[at[k] + 4 * u];
  }
  for (int k = 0; k < 4; k++)
    out[k] = TruncateToQuantum(sum[k] + 0.5);
}

// The plain loop's sums for eight samples of the window whose rows (of
// words) are rows[0..width), side by side, each in kernel order: tap u of
// sum k is at table[8 * u + k] in its row. Each product is rounded on its
// own, as in the plain loop.
QUARLE_TARGET_AVX2 __attribute__((noinline)) void
ConvolveEightFromWords(const std::uint16_t *const *rows, const std::size_t *table,
                       std::size_t width, const double *kernel, Quantum *out)
{
  __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
  for (std::size_t v = 0; v < width; v++)
  {
    const std::uint16_t *row = rows[v];
    const double *weights = kernel + v * width;
    for (std::size_t u = 0; u < width; u++)
    {
      const std::size_t *at = table + 8 * u;
      const __m128i first = _mm_setr_epi32(row[at[0]], row[at[1]], row[at[2]], row[at[3]]);
      const __m128i second = _mm_setr_epi32(row[at[4]], row[at[5]], row[at[6]], row[at[7]]);
      const __m256d w = _mm256_set1_pd(weights[u]);
      __m256d a = _mm256_mul_pd(w, _mm256_cvtepi32_pd(first));
      __m256d b = _mm256_mul_pd(w, _mm256_cvtepi32_pd(second));
      __asm__("" : "+x"(a), "+x"(b));
      low = _mm256_add_pd(low, a);
      high = _mm256_add_pd(high, b);
    }
  }
  alignas(32) double sum[8];
  _mm256_store_pd(sum, low);
  _mm256_store_pd(sum + 4, high);
  for (int k = 0; k < 8; k++)
    out[k] = TruncateToQuantum(sum[k] + 0.5);
}

// The working buffers of the separable convolution: the last width source
// rows as read (a ring), the column pass's sums of one output row and the
// row itself.
struct SeparableRings
{
  std::size_t width, stride, count;
  std::vector<Quantum> source;    // width rows of row_samples samples
  std::size_t row_samples;        // 4 * stride, and room for the last block
  std::vector<float> sums;        // the column sums of the strip, padded
  std::vector<std::size_t> close; // the outputs the exact sums decide
  std::vector<const Quantum *> window;
};

// Output row q from the window's rows: down the columns first (samples are
// summed in pairs exactly), then along the row, where the result is rounded.
// The samples near a rounding edge are summed exactly afterwards, four at a
// time.
template <bool Fold>
QUARLE_TARGET_AVX2_FMA void ConvolveRow(const KernelFactors &factors, SeparableRings &rings,
                                        SingleLimit limit, const double *kernel, PixelPacket *q)
{
  const Quantum *const *window = rings.window.data();
  const std::size_t width = rings.width;
  FilterPass<Fold, PassOutput::Sums>(
      factors.column.data(), width, 4 * rings.stride, [window](std::size_t j) { return window[j]; },
      SingleLimit{}, [](std::size_t) { return Quantum(0); }, rings.sums.data());
  const float *sums = rings.sums.data();
  std::vector<std::size_t> &close = rings.close;
  close.clear();
  Quantum *out = reinterpret_cast<Quantum *>(q);
  FilterPass<Fold, PassOutput::Bytes>(
      factors.row.data(), width, rings.count, [sums](std::size_t j) { return sums + 4 * j; }, limit,
      [&close](std::size_t i)
      {
        close.push_back(i);
        return Quantum(0);
      },
      out);
  while (close.size() % 4 != 0)
    close.push_back(close.back());
  for (std::size_t k = 0; k < close.size(); k += 4)
  {
    Quantum four[4];
    ConvolveFourFromRows(window, &close[k], width, kernel, four);
    for (int j = 0; j < 4; j++)
      out[close[k + j]] = four[j];
  }
}

// A picture whose fourth sample is one value throughout a window (no matte,
// or an even matte) takes the passes on its first three samples alone, each
// in a plane of its own: a quarter of the work less. The fourth sample of
// the output is then the plain loop's sum of that value.
//
// The planes hold the samples as words, so that the column pass adds pairs
// sixteen at a time before widening them. In each run of sixteen the words
// of samples 4-7 and 8-11 trade places: the unpacks that widen them, which
// work within 128-bit lanes, then give samples 0-7 and 8-15 in order.

// Where sample x of a plane (of a multiple of sixteen samples) lies.
constexpr std::size_t WordPlace(std::size_t x)
{
  return (x & ~std::size_t{12}) | ((x & 4) << 1) | ((x & 8) >> 1);
}

// Sixteen samples from bytes to words at their places.
QUARLE_TARGET_AVX2 inline void StoreWords(__m128i bytes, std::uint16_t *q)
{
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(q),
                      _mm256_permute4x64_epi64(_mm256_cvtepu8_epi16(bytes), 0xD8));
}

// Pixels first..first + count of a row, at p, into three planes of words,
// pstride apart from plane, the first three samples of each pixel; the
// answer is whether every fourth sample equals fourth.
QUARLE_TARGET_AVX2 bool SplitPlanes(const Quantum *p, std::size_t first, std::size_t count,
                                    std::size_t pstride, std::uint16_t *plane, Quantum fourth)
{
  // Each 128-bit lane gathers the samples of its four pixels by place; the
  // permutation then puts each place's eight samples side by side.
  const __m256i gather = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0,
                                          4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i value = _mm256_set1_epi8(static_cast<char>(fourth));
  __m256i same = _mm256_set1_epi8(-1);
  bool even = true;
  const std::size_t end = first + count;
  p -= 4 * first;
  std::size_t x = first;
  // Words go sixteen at a time from a multiple of sixteen on.
  for (; x < end && x % 16 != 0; x++)
  {
    for (std::size_t c = 0; c < 3; c++)
      plane[c * pstride + WordPlace(x)] = p[4 * x + c];
    even = even && p[4 * x + 3] == fourth;
  }
  for (; x + 16 <= end; x += 16)
  {
    _mm_prefetch(reinterpret_cast<const char *>(p + 4 * x + 4096), _MM_HINT_T0);
    // Eight pixels in each: the samples of each place side by side.
    const __m256i v = _mm256_permutevar8x32_epi32(
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 4 * x)),
                            gather),
        order);
    const __m256i w = _mm256_permutevar8x32_epi32(
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 4 * x + 32)),
                            gather),
        order);
    // Places 0 and 1 of both, then places 2 and 3.
    const __m256i low = _mm256_permute2x128_si256(v, w, 0x20);
    const __m256i high = _mm256_permute2x128_si256(v, w, 0x31);
    const __m256i one = _mm256_permute4x64_epi64(low, 0xD8);  // place 0 | place 1
    const __m256i two = _mm256_permute4x64_epi64(high, 0xD8); // place 2 | place 3
    StoreWords(_mm256_castsi256_si128(one), plane + x);
    StoreWords(_mm256_extracti128_si256(one, 1), plane + pstride + x);
    StoreWords(_mm256_castsi256_si128(two), plane + 2 * pstride + x);
    same = _mm256_and_si256(same, _mm256_cmpeq_epi8(two, value));
  }
  // Only the fourth samples (the top sixteen bytes) count.
  even = even && (static_cast<std::uint32_t>(_mm256_movemask_epi8(same)) >> 16) == 0xFFFF;
  for (; x < end; x++)
  {
    for (std::size_t c = 0; c < 3; c++)
      plane[c * pstride + WordPlace(x)] = p[4 * x + c];
    even = even && p[4 * x + 3] == fourth;
  }
  return even;
}

// Sixteen words at their places as singles: samples 0-7 and 8-15.
QUARLE_TARGET_AVX2 inline void WidenWords(__m256i words, __m256 &low, __m256 &high)
{
  const __m256i zero = _mm256_setzero_si256();
  low = _mm256_cvtepi32_ps(_mm256_unpacklo_epi16(words, zero));
  high = _mm256_cvtepi32_ps(_mm256_unpackhi_epi16(words, zero));
}

// The column sums of three planes of words (count samples, a multiple of
// sixty-four) over the lines line(0..taps), in the order FilterPass sums
// them: the centre tap's product first, then the taps in order, the pairs
// added first (exactly) when Fold. The sums come out in order, the words'
// places undone.
template <bool Fold, typename Line>
QUARLE_TARGET_AVX2_FMA void SumWordColumns(const float *weights, std::size_t taps,
                                           std::size_t count, Line line, float *out)
{
  const std::size_t h = taps / 2;
  for (std::size_t i = 0; i < count; i += 64)
  {
    __m256 sum[8];
    {
      const __m256 w = _mm256_set1_ps(weights[h]);
      const std::uint16_t *at = line(h) + i;
      for (int k = 0; k < 4; k++)
      {
        __m256 low, high;
        WidenWords(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 16 * k)), low, high);
        sum[2 * k] = _mm256_mul_ps(w, low);
        sum[2 * k + 1] = _mm256_mul_ps(w, high);
      }
    }
    for (std::size_t j = 0; j < (Fold ? h : taps); j++)
    {
      if (!Fold && j == h)
        continue;
      const __m256 w = _mm256_set1_ps(weights[j]);
      const std::uint16_t *a = line(j) + i, *b = line(taps - 1 - j) + i;
      for (int ahead = 0; ahead < 2; ahead++)
      {
        _mm_prefetch(reinterpret_cast<const char *>(a + 256 + 32 * ahead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(b + 256 + 32 * ahead), _MM_HINT_T0);
      }
      for (int k = 0; k < 4; k++)
      {
        __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + 16 * k));
        if constexpr (Fold)
          words = _mm256_add_epi16(
              words, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + 16 * k)));
        __m256 low, high;
        WidenWords(words, low, high);
        sum[2 * k] = _mm256_fmadd_ps(w, low, sum[2 * k]);
        sum[2 * k + 1] = _mm256_fmadd_ps(w, high, sum[2 * k + 1]);
      }
    }
    for (int k = 0; k < 8; k++)
      _mm256_storeu_ps(out + i + 8 * k, sum[k]);
  }
}

// Pixels q[0..count) from three planes of words pstride apart, each with
// fourth as its fourth sample: the row SplitPlanes took apart.
inline void JoinRow(const std::uint16_t *plane, std::size_t pstride, Quantum fourth,
                    std::size_t count, Quantum *q)
{
  for (std::size_t x = 0; x < count; x++)
  {
    for (std::size_t c = 0; c < 3; c++)
      q[4 * x + c] = static_cast<Quantum>(plane[c * pstride + WordPlace(x)]);
    q[4 * x + 3] = fourth;
  }
}

// Sixty-four pixels from their samples by place, thirty-two bytes of each
// place in a register (two halves), and a fourth sample for all: the unpacks
// work within 128-bit lanes, so each half's pixels come out in the order
// 0-3, 16-19, 4-7, 20-23, ..., which the lane swaps set right.
QUARLE_TARGET_AVX2 inline void JoinSixtyFour(const __m256i (&place)[3][2], __m256i fourth,
                                             __m256i (&pixels)[8])
{
  for (int half = 0; half < 2; half++)
  {
    const __m256i bg_low = _mm256_unpacklo_epi8(place[0][half], place[1][half]);
    const __m256i bg_high = _mm256_unpackhi_epi8(place[0][half], place[1][half]);
    const __m256i ra_low = _mm256_unpacklo_epi8(place[2][half], fourth);
    const __m256i ra_high = _mm256_unpackhi_epi8(place[2][half], fourth);
    const __m256i p0 = _mm256_unpacklo_epi16(bg_low, ra_low);   // 0-3, 16-19
    const __m256i p1 = _mm256_unpackhi_epi16(bg_low, ra_low);   // 4-7, 20-23
    const __m256i p2 = _mm256_unpacklo_epi16(bg_high, ra_high); // 8-11, 24-27
    const __m256i p3 = _mm256_unpackhi_epi16(bg_high, ra_high); // 12-15, 28-31
    __m256i *out = pixels + 4 * half;
    out[0] = _mm256_permute2x128_si256(p0, p1, 0x20);
    out[1] = _mm256_permute2x128_si256(p2, p3, 0x20);
    out[2] = _mm256_permute2x128_si256(p0, p1, 0x31);
    out[3] = _mm256_permute2x128_si256(p2, p3, 0x31);
  }
}

// Pair j of outputs k < 8 (eight singles each, a block apart) added to
// sum[k]: the lines of pair j start at a and b.
QUARLE_TARGET_AVX2_FMA __attribute__((always_inline)) inline void
AddPair(float weight, const float *a, const float *b, __m256 (&sum)[8])
{
  const __m256 w = _mm256_set1_ps(weight);
#pragma GCC unroll 8
  for (int k = 0; k < 8; k++)
    sum[k] = _mm256_fmadd_ps(
        w, _mm256_add_ps(_mm256_loadu_ps(a + 8 * k), _mm256_loadu_ps(b + 8 * k)), sum[k]);
}

// Outputs 0..64 of a pass along a line of singles a sample apart: output i
// from at[i..i + taps), eight sums side by side, summed as FilterPass sums:
// the centre tap's product first, then the taps in order (pairs added first
// when Fold).
template <bool Fold>
QUARLE_TARGET_AVX2_FMA __attribute__((always_inline)) inline void
SumSixtyFour(const float *weights, std::size_t taps, const float *at, __m256 (&sum)[8])
{
  const std::size_t h = taps / 2;
  {
    const __m256 w = _mm256_set1_ps(weights[h]);
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++)
      sum[k] = _mm256_mul_ps(w, _mm256_loadu_ps(at + h + 8 * k));
  }
  if constexpr (Fold)
    for (std::size_t j = 0; j < h; j++)
      AddPair(weights[j], at + j, at + taps - 1 - j, sum);
  else
    for (std::size_t j = 0; j < taps; j++)
    {
      if (j == h)
        continue;
      const __m256 w = _mm256_set1_ps(weights[j]);
#pragma GCC unroll 8
      for (int k = 0; k < 8; k++)
        sum[k] = _mm256_fmadd_ps(w, _mm256_loadu_ps(at + j + 8 * k), sum[k]);
    }
}

// The row pass over three planes of column sums (pstride apart) into count
// pixels at q, whose fourth samples all take fourth: for each place, output
// i as SumSixtyFour makes it from the sums from i on. A sum that may lie
// within limit of a rounding edge, at its own value, goes into close as its
// sample's offset in q. Lines are read up to count rounded up to 64 plus
// taps - 1.
template <bool Fold>
QUARLE_TARGET_AVX2_FMA void PlaneRowPass(const float *weights, std::size_t taps, std::size_t count,
                                         const float *sums, std::size_t pstride, SingleLimit limit,
                                         Quantum fourth, std::vector<std::size_t> &close,
                                         Quantum *q)
{
  constexpr int kSums = 8;
  const __m256 near = _mm256_set1_ps(NearScaledEdge(limit));
  const __m256 scale = _mm256_set1_ps(limit.scale);
  const __m256i fourths = _mm256_set1_epi8(static_cast<char>(fourth));
  for (std::size_t i = 0; i < count; i += 8 * kSums)
  {
    __m256i place[3][2];
    for (std::size_t c = 0; c < 3; c++)
    {
      for (int ahead = 0; ahead < 4; ahead++)
        _mm_prefetch(reinterpret_cast<const char *>(sums + c * pstride + i + 256 + 16 * ahead),
                     _MM_HINT_T0);
      __m256 sum[kSums];
      SumSixtyFour<Fold>(weights, taps, sums + c * pstride + i, sum);
      __m256i value[kSums];
      __m256 off[kSums];
#pragma GCC unroll 8
      for (int k = 0; k < kSums; k++)
        value[k] = RoundNearestScaled(sum[k], scale, &off[k]);
      place[c][0] = PackBytes(value[0], value[1], value[2], value[3]);
      place[c][1] = PackBytes(value[4], value[5], value[6], value[7]);
      for (std::uint64_t lanes = NearLanes(off, near), lane = 0; lanes != 0; lane++, lanes >>= 1)
        if ((lanes & 1) != 0 && i + lane < count)
          close.push_back(4 * (i + lane) + c);
    }
    __m256i pixels[8];
    JoinSixtyFour(place, fourths, pixels);
    if (i + 64 <= count)
      for (int k = 0; k < 8; k++)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + 4 * i) + k, pixels[k]);
    else
    {
      alignas(32) Quantum last[256];
      for (int k = 0; k < 8; k++)
        _mm256_store_si256(reinterpret_cast<__m256i *>(last) + k, pixels[k]);
      std::memcpy(q + 4 * i, last, 4 * (count - i));
    }
  }
}

// The buffers of the passes on three planes: the source rows of the ring
// as planes, whether each ring row's fourth samples are all one value (that
// value, or -1), and the column sums of one output row.
struct PlaneRings
{
  bool used = false;                 // prepared (the sixteen-lane passes go without)
  std::size_t pstride = 0;           // the samples of one plane, padded
  std::size_t row_words = 0;         // a ring row: three planes and room past them
  std::vector<std::uint16_t> source; // ring rows of row_words
  std::vector<int> fourth;           // per ring row
  std::vector<char> joined;          // per ring row: whether the ring of pixels holds it too
  std::vector<const std::uint16_t *> window;
  std::vector<float> sums;        // three planes of column sums, and room
  std::vector<std::size_t> close; // the output samples the exact sums decide
  std::vector<std::size_t> table; // the places of eight samples' taps in the planes
  int last_value = -1;            // the last fourth sample worked out, and its output
  Quantum last_output = 0;
};

// Output row q from the planes of its window's rows (rings.window), whose
// fourth samples all make output.
template <bool Fold>
QUARLE_TARGET_AVX2_FMA void ConvolvePlaneRow(const KernelFactors &factors, PlaneRings &rings,
                                             std::size_t width, std::size_t columns,
                                             SingleLimit limit, const double *kernel,
                                             Quantum output, PixelPacket *q)
{
  const std::size_t pstride = rings.pstride;
  const std::uint16_t *const *planes = rings.window.data();
  SumWordColumns<Fold>(
      factors.column.data(), width, 3 * pstride, [planes](std::size_t j) { return planes[j]; },
      rings.sums.data());
  std::vector<std::size_t> &close = rings.close;
  close.clear();
  Quantum *out = reinterpret_cast<Quantum *>(q);
  PlaneRowPass<Fold>(factors.row.data(), width, columns, rings.sums.data(), pstride, limit, output,
                     close, out);
  while (close.size() % 8 != 0)
    close.push_back(close.back());
  // Where each tap of eight samples lies in the planes' rows.
  std::size_t *table = rings.table.data();
  for (std::size_t k = 0; k < close.size(); k += 8)
  {
    for (std::size_t m = 0; m < 8; m++)
    {
      const std::size_t place = close[k + m] % 4, x = close[k + m] / 4;
      for (std::size_t u = 0; u < width; u++)
        table[8 * u + m] = place * pstride + WordPlace(x + u);
    }
    Quantum eight[8];
    ConvolveEightFromWords(planes, table, width, kernel, eight);
    for (int j = 0; j < 8; j++)
      out[close[k + j]] = eight[j];
  }
}
} // namespace

namespace
{
// The separable blur in single precision. Lines stay samples (bytes) with
// their four samples side by side, the row-blurred lines too; a sample
// whose single sum lies within the limit of a rounding edge, and every
// sample whose window is cut by an end, takes the double sum of BlurImage's
// plain loops, in the same order.

// The double sum of the taps of one sample at s[j * step] (j < width),
// rounded as the plain row pass rounds the middle. Out of line, so no fused
// multiply-add enters it.
template <typename T>
__attribute__((noinline)) Quantum BlurExact(const std::vector<double> &kernel, const T *s,
                                            std::size_t step)
{
  double sum = 0.0;
  for (std::size_t j = 0; j < kernel.size(); j++)
    sum += kernel[j] * s[j * step];
  return TruncateToQuantum(sum + 0.5);
}

// Four double sums side by side (the four samples of a pixel, or four
// neighbouring samples) take one more tap: sum + k * s[0..4), the product
// rounded on its own as in the plain loops.
QUARLE_TARGET_AVX2 inline __m256d AddTapFour(__m256d sum, double k, const Quantum *s)
{
  std::int32_t four;
  std::memcpy(&four, s, sizeof(four));
  __m256d product = _mm256_mul_pd(_mm256_set1_pd(k),
                                  _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(four))));
  __asm__("" : "+x"(product));
  return _mm256_add_pd(sum, product);
}

// Four sums of a window the ends cut, divided (after adding 0.5) by the sum
// of the weights inside and stored as samples.
QUARLE_TARGET_AVX2 inline void StoreClippedFour(__m256d sum, double scale, Quantum *out)
{
  alignas(32) double value[4];
  _mm256_store_pd(value,
                  _mm256_div_pd(_mm256_add_pd(sum, _mm256_set1_pd(0.5)), _mm256_set1_pd(scale)));
  for (int c = 0; c < 4; c++)
    out[c] = TruncateToQuantum(value[c]);
}

// Pixel x of a row of length pixels whose window the ends cut, its four
// samples as the plain row pass sums each at the ends.
QUARLE_TARGET_AVX2 void BlurClippedPixel(const std::vector<double> &kernel, const Quantum *s,
                                         long x, long length, Quantum *out)
{
  const long h = static_cast<long>(kernel.size()) / 2;
  const long first = std::max(0L, x - h), last = std::min(length - 1, x + h);
  __m256d sum = _mm256_setzero_pd();
  double scale = 0.0;
  for (long i = first; i <= last; i++)
  {
    const double k = kernel[static_cast<std::size_t>(i - x + h)];
    sum = AddTapFour(sum, k, s + 4 * static_cast<std::size_t>(i));
    scale += k;
  }
  StoreClippedFour(sum, scale, out);
}

// Sample s of an output row whose window lies whole inside the image, as
// the plain column pass sums it.
__attribute__((noinline)) Quantum BlurColumnExact(const std::vector<double> &kernel,
                                                  const Quantum *const *window, std::size_t s)
{
  double sum = 0.0;
  for (std::size_t j = 0; j < kernel.size(); j++)
    sum += kernel[j] * window[j][s];
  return TruncateToQuantum(sum + 0.5);
}

// An output row y of rows whose window the top or the bottom cuts, as
// the plain column pass sums it: window[i] is row max(0, y - h) + i.
QUARLE_TARGET_AVX2 void BlurColumnsClipped(const std::vector<double> &kernel,
                                           const std::vector<const Quantum *> &window, long y,
                                           long rows, std::size_t count, Quantum *out)
{
  const long h = static_cast<long>(kernel.size()) / 2;
  const long first = std::max(0L, y - h), last = std::min(rows - 1, y + h);
  double scale = 0.0;
  for (long i = first; i <= last; i++)
    scale += kernel[static_cast<std::size_t>(i - y + h)];
  // Rows hold whole pixels: four samples at a time.
  for (std::size_t s = 0; s < count; s += 4)
  {
    __m256d sum = _mm256_setzero_pd();
    for (long i = first; i <= last; i++)
      sum = AddTapFour(sum, kernel[static_cast<std::size_t>(i - y + h)],
                       window[static_cast<std::size_t>(i - first)] + s);
    StoreClippedFour(sum, scale, out + s);
  }
}

// The outputs of one stretch of the row pass.
constexpr std::size_t kBlurStretch = 2048;
// With eight lanes: a whole number of FilterPixelsBlockEight's blocks.
constexpr std::size_t kBlurStretchNarrow = 43 * 48;

// The row pass: source row p (columns pixels) into out, which has room for
// a pass block past the row; line has BlurLineRoom singles.
template <bool Fold>
QUARLE_TARGET_AVX2_FMA void BlurRowPass(const std::vector<double> &kernel,
                                        const BlurSingles &singles, const PixelPacket *p,
                                        long columns, float *line, Quantum *out)
{
  const long width = static_cast<long>(kernel.size()), h = width / 2;
  const Quantum *source = reinterpret_cast<const Quantum *>(p);
  const std::size_t samples = 4 * static_cast<std::size_t>(columns);
  const long middle_begin = width > columns ? columns : h;
  const long middle_end = width > columns ? columns : columns - h;
  // The middle first, a stretch at a time so that its singles stay in the
  // first-level cache; the last block of a stretch runs past it.
  const std::size_t middle = 4 * static_cast<std::size_t>(std::max(0L, middle_end - middle_begin));
  const std::size_t stretch = FilterPassWideVectorRuns() ? kBlurStretch : kBlurStretchNarrow;
  for (std::size_t first = 0; first < middle; first += stretch)
  {
    const std::size_t count = std::min(stretch, middle - first);
    const std::size_t reach =
        (count + kPassBlock - 1) / kPassBlock * kPassBlock + 4 * (kernel.size() - 1);
    // The next stretch's source is fetched while this one is filtered.
    for (std::size_t ahead = first + reach; ahead < std::min(first + reach + kBlurStretch, samples);
         ahead += 64)
      _mm_prefetch(reinterpret_cast<const char *>(source + ahead), _MM_HINT_T0);
    SamplesToSingles(source + first, std::min(reach, samples - first), line);
    FilterPass<Fold, PassOutput::Bytes>(
        singles.weights.data(), kernel.size(), count,
        [line](std::size_t j) { return line + 4 * j; }, singles.limit,
        [&](std::size_t i) { return BlurExact(kernel, source + first + i, 4); },
        out + 4 * static_cast<std::size_t>(middle_begin) + first);
  }
  // Images held in memory keep their rows one after another: the start of
  // the next row is fetched for the next call (a hint only, never read here).
  const std::uintptr_t after = reinterpret_cast<std::uintptr_t>(source + samples);
  for (std::size_t ahead = 0; ahead < std::min(samples, kBlurStretch + 4 * kernel.size());
       ahead += 64)
    _mm_prefetch(reinterpret_cast<const char *>(after + ahead), _MM_HINT_T0);
  for (long x = 0; x < columns; x++)
  {
    if (x == middle_begin)
      x = std::max(middle_end, middle_begin);
    if (x >= columns)
      break;
    BlurClippedPixel(kernel, source, x, columns, out + 4 * static_cast<std::size_t>(x));
  }
}

// The column pass for output row y of rows: window[i] is row first + i of the
// row-blurred rows, count samples each (readable a pass block further).
template <bool Fold>
QUARLE_TARGET_AVX2_FMA void BlurColumnsPass(const std::vector<double> &kernel,
                                            const BlurSingles &singles,
                                            const std::vector<const Quantum *> &window, long y,
                                            long rows, std::size_t count, PixelPacket *q)
{
  const long width = static_cast<long>(kernel.size()), h = width / 2;
  const long first = std::max(0L, y - h), last = std::min(rows - 1, y + h);
  Quantum *out = reinterpret_cast<Quantum *>(q);
  if (first != y - h || last != y + h)
  {
    BlurColumnsClipped(kernel, window, y, rows, count, out);
    return;
  }
  FilterPass<Fold, PassOutput::Bytes>(
      singles.weights.data(), kernel.size(), count, [&window](std::size_t j) { return window[j]; },
      singles.limit, [&](std::size_t s) { return BlurColumnExact(kernel, window.data(), s); }, out);
}

// Thirty-two sums (four vectors, in order) rounded as TruncateToQuantum(sum +
// 0.5) rounds them, as samples in bytes; the answer has a bit for each sum
// whose RoundNearestScaled distance reaches edge (the double sum must decide
// it). The sum rounded to the nearest whole number is that result wherever
// it is not a tie, and the distance sum - nearest is exact.
QUARLE_TARGET_AVX2_FMA inline std::uint32_t RoundThirtyTwo(const __m256 *sum, __m256 scale,
                                                           __m256 edge, __m256i *bytes)
{
  __m256i value[4];
  __m256 off[4];
  for (int k = 0; k < 4; k++)
    value[k] = RoundNearestScaled(sum[k], scale, &off[k]);
  *bytes = PackBytes(value[0], value[1], value[2], value[3]);
  return static_cast<std::uint32_t>(NearLanes(off, edge));
}

// The column sums of one output over kVectors * 8 samples of a block: line
// is where they start in its first row, the rows kBlock singles apart.
// The centre tap's product first, then the taps in order (pairs added first
// when Fold), as FilterSamplesBlockEight sums.
template <bool Fold, std::size_t kBlock = kBlurBatchBlock, std::size_t kVectors = 4>
QUARLE_TARGET_AVX2_FMA inline void SumColumnsOne(const float *weights, std::size_t taps,
                                                 const float *line, __m256 *sum)
{
  const std::size_t h = taps / 2;
  {
    const __m256 w = _mm256_set1_ps(weights[h]);
    for (std::size_t k = 0; k < kVectors; k++)
      sum[k] = _mm256_mul_ps(w, _mm256_loadu_ps(line + h * kBlock + 8 * k));
  }
  if constexpr (Fold)
    for (std::size_t j = 0; j < h; j++)
    {
      const __m256 w = _mm256_set1_ps(weights[j]);
      const float *a = line + j * kBlock, *b = line + (taps - 1 - j) * kBlock;
      for (std::size_t k = 0; k < kVectors; k++)
        sum[k] = _mm256_fmadd_ps(
            w, _mm256_add_ps(_mm256_loadu_ps(a + 8 * k), _mm256_loadu_ps(b + 8 * k)), sum[k]);
    }
  else
    for (std::size_t j = 0; j < taps; j++)
    {
      if (j == h)
        continue;
      const __m256 w = _mm256_set1_ps(weights[j]);
      const float *a = line + j * kBlock;
      for (std::size_t k = 0; k < kVectors; k++)
        sum[k] = _mm256_fmadd_ps(w, _mm256_loadu_ps(a + 8 * k), sum[k]);
    }
}

// SumColumnsOne's folded sums for four outputs a row apart, over a whole
// block, each the same as SumColumnsOne makes. Output m's pair at tap j + 1
// starts at the row where output m + 1's pair at tap j starts and ends at the
// row where output m - 1's ends, so each step loads two rows for four pairs
// and keeps the rest in registers, eight samples at a time.
template <std::size_t kBlock = kBlurBatchBlock>
QUARLE_TARGET_AVX2_FMA inline void SumColumnsFour(const float *weights, std::size_t taps,
                                                  const float *line, __m256 (&sum)[4][kBlock / 8])
{
  const std::size_t h = taps / 2;
  for (std::size_t v = 0; v < kBlock / 8; v++)
  {
    const float *at = line + 8 * v;
    __m256 s[4], a[4], b[4];
    {
      const __m256 w = _mm256_set1_ps(weights[h]);
#pragma GCC unroll 4
      for (std::size_t m = 0; m < 4; m++)
      {
        s[m] = _mm256_mul_ps(w, _mm256_loadu_ps(at + (h + m) * kBlock));
        a[m] = _mm256_loadu_ps(at + m * kBlock);
        b[m] = _mm256_loadu_ps(at + (taps - 1 + m) * kBlock);
      }
    }
    for (std::size_t j = 0;; j++)
    {
      const __m256 w = _mm256_set1_ps(weights[j]);
#pragma GCC unroll 4
      for (std::size_t m = 0; m < 4; m++)
        s[m] = _mm256_fmadd_ps(w, _mm256_add_ps(a[m], b[m]), s[m]);
      if (j + 1 >= h)
        break;
#pragma GCC unroll 4
      for (std::size_t m = 0; m < 3; m++)
        a[m] = a[m + 1];
      a[3] = _mm256_loadu_ps(at + (j + 4) * kBlock);
#pragma GCC unroll 4
      for (std::size_t m = 3; m > 0; m--)
        b[m] = b[m - 1];
      b[0] = _mm256_loadu_ps(at + (taps - 2 - j) * kBlock);
    }
#pragma GCC unroll 4
    for (std::size_t m = 0; m < 4; m++)
      sum[m][v] = s[m];
  }
}

// A block of samples (two vectors of bytes) at q[i..), nothing from count
// on.
QUARLE_TARGET_AVX2 inline void StoreBatchBlock(const __m256i (&bytes)[2], std::size_t i,
                                               std::size_t count, Quantum *q)
{
  if (i + kBlurBatchBlock <= count)
  {
    __m256i *at = reinterpret_cast<__m256i *>(q + i);
    _mm256_storeu_si256(at, bytes[0]);
    _mm256_storeu_si256(at + 1, bytes[1]);
    return;
  }
  alignas(32) Quantum rounded[kBlurBatchBlock];
  _mm256_store_si256(reinterpret_cast<__m256i *>(rounded), bytes[0]);
  _mm256_store_si256(reinterpret_cast<__m256i *>(rounded + 32), bytes[1]);
  std::memcpy(q + i, rounded, count - i);
}

// Output o's block at q[i..) from its sums: rounded, the sums near an edge
// by their double sums from the window's rows o on, nothing from count on.
QUARLE_TARGET_AVX2_FMA inline void StoreColumnBlock(const std::vector<double> &kernel,
                                                    const Quantum *const *window,
                                                    const __m256 (&sum)[kBlurBatchBlock / 8],
                                                    __m256 scale, __m256 edge, std::size_t i,
                                                    std::size_t count, Quantum *q)
{
  __m256i bytes[2];
  std::uint64_t close = RoundThirtyTwo(sum, scale, edge, &bytes[0]);
  close |= static_cast<std::uint64_t>(RoundThirtyTwo(sum + 4, scale, edge, &bytes[1])) << 32;
  StoreBatchBlock(bytes, i, count, q);
  for (std::size_t lane = 0; close != 0; lane++, close >>= 1)
    if ((close & 1) != 0 && i + lane < count)
      q[i + lane] = BlurColumnExact(kernel, window, i + lane);
}

// The batch pass where every pixel's fourth sample is one value: a block of
// kBlurBatchBlock samples (sixteen pixels) keeps the first three samples of
// each pixel, in order, as kCompactBlock singles.
constexpr std::size_t kCompactBlock = kBlurBatchBlock / 4 * 3;

// The first three samples of the sixteen pixels at p as singles at line.
QUARLE_TARGET_AVX2 inline void CompactSingles(const Quantum *p, float *line)
{
  // Each 128-bit lane packs the three samples of its four pixels low; the
  // permutation puts the two lanes' twelve bytes side by side.
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                        1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i order = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  for (int half = 0; half < 2; half++)
  {
    const __m256i bytes = _mm256_permutevar8x32_epi32(
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * half)),
                            pack),
        order);
    const __m128i low = _mm256_castsi256_si128(bytes);
    float *q = line + 24 * half;
    _mm256_storeu_ps(q, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(low)));
    _mm256_storeu_ps(q + 8, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(low, 8))));
    _mm256_storeu_ps(q + 16,
                     _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm256_extracti128_si256(bytes, 1))));
  }
}

// Output o's block at q[i..) from its compact sums: rounded, with fourth as
// every pixel's fourth sample, the sums near an edge by their double sums
// from the window's rows o on, nothing from count on.
QUARLE_TARGET_AVX2_FMA inline void StoreCompactBlock(const std::vector<double> &kernel,
                                                     const Quantum *const *window,
                                                     const __m256 (&sum)[kCompactBlock / 8],
                                                     __m256 scale, __m256 edge, __m256i fourth,
                                                     std::size_t i, std::size_t count, Quantum *q)
{
  constexpr int kVectors = kCompactBlock / 8;
  // Twelve bytes in each 128-bit lane, then a fourth sample after every
  // three.
  const __m256i order = _mm256_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0);
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0,
                                          1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i zero = _mm256_setzero_si256();
  __m256i value[kVectors];
  __m256 off[kVectors];
  for (int k = 0; k < kVectors; k++)
    value[k] = RoundNearestScaled(sum[k], scale, &off[k]);
  __m256i pixels[2];
  for (int half = 0; half < 2; half++)
  {
    const __m256i bytes =
        PackBytes(value[3 * half], value[3 * half + 1], value[3 * half + 2], zero);
    pixels[half] = _mm256_or_si256(
        _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(bytes, order), spread), fourth);
  }
  StoreBatchBlock(pixels, i, count, q);
  for (std::uint64_t close = NearLanes(off, edge), lane = 0; close != 0; lane++, close >>= 1)
    if ((close & 1) != 0)
    {
      const std::size_t s = i + 4 * (lane / 3) + lane % 3;
      if (s < count)
        q[s] = BlurColumnExact(kernel, window, s);
    }
}

// BlurColumnsBatchPass where every pixel of the window's rows has fourth as
// its fourth sample: the first three samples of each pixel are summed, and
// each output's fourth sample is the plain column pass's sum over fourth.
template <bool Fold>
QUARLE_TARGET_AVX2_FMA void
BlurColumnsCompactPass(const std::vector<double> &kernel, const BlurSingles &singles,
                       const Quantum *const *window, std::size_t outputs, std::size_t count,
                       Quantum fourth, float *lines, Quantum *const *out)
{
  constexpr std::size_t kBlock = kCompactBlock;
  const std::size_t taps = kernel.size(), rows = outputs + taps - 1;
  const float *weights = singles.weights.data();
  const __m256 scale = _mm256_set1_ps(singles.limit.scale);
  const __m256 edge = _mm256_set1_ps(NearScaledEdge(singles.limit));
  double total = 0.0;
  for (std::size_t j = 0; j < taps; j++)
    total += kernel[j] * fourth;
  const __m256i fourths = _mm256_set1_epi32(
      static_cast<int>(static_cast<std::uint32_t>(TruncateToQuantum(total + 0.5)) << 24));
  for (std::size_t i = 0; i < count; i += kBlurBatchBlock)
  {
    for (std::size_t r = 0; r < rows; r++)
      CompactSingles(window[r] + i, lines + r * kBlock);
    std::size_t o = 0;
    if constexpr (Fold)
      for (; o + 4 <= outputs; o += 4)
      {
        __m256 four[4][kBlock / 8];
        SumColumnsFour<kBlock>(weights, taps, lines + o * kBlock, four);
        for (std::size_t m = 0; m < 4; m++)
          StoreCompactBlock(kernel, window + o + m, four[m], scale, edge, fourths, i, count,
                            out[o + m]);
      }
    for (; o < outputs; o++)
    {
      __m256 sum[kBlock / 8];
      SumColumnsOne<Fold, kBlock>(weights, taps, lines + o * kBlock, sum);
      SumColumnsOne<Fold, kBlock, 2>(weights, taps, lines + o * kBlock + 32, sum + 4);
      StoreCompactBlock(kernel, window + o, sum, scale, edge, fourths, i, count, out[o]);
    }
  }
}

// The column pass for outputs rows side by side: window[r] is row first + r
// of the row-blurred rows, output o summing rows o .. o + width - 1 into
// out[o]. Each block of kBlurBatchBlock samples of every row is made singles
// once, into lines, and read from there by all the outputs it feeds.
template <bool Fold>
QUARLE_TARGET_AVX2_FMA void
BlurColumnsBatchPass(const std::vector<double> &kernel, const BlurSingles &singles,
                     const Quantum *const *window, std::size_t outputs, std::size_t count,
                     float *lines, Quantum *const *out)
{
  constexpr std::size_t kBlock = kBlurBatchBlock;
  static_assert(kBlock == 64, "a block is two of RoundThirtyTwo's");
  const std::size_t taps = kernel.size(), rows = outputs + taps - 1;
  const float *weights = singles.weights.data();
  const __m256 scale = _mm256_set1_ps(singles.limit.scale);
  const __m256 edge = _mm256_set1_ps(NearScaledEdge(singles.limit));
  for (std::size_t i = 0; i < count; i += kBlock)
  {
    for (std::size_t r = 0; r < rows; r++)
    {
      const Quantum *p = window[r] + i;
      float *line = lines + r * kBlock;
      for (std::size_t k = 0; k < kBlock; k += 8)
        _mm256_storeu_ps(line + k, LoadEight(p + k));
    }
    std::size_t o = 0;
    if constexpr (Fold)
      for (; o + 4 <= outputs; o += 4)
      {
        __m256 four[4][kBlock / 8];
        SumColumnsFour(weights, taps, lines + o * kBlock, four);
        for (std::size_t m = 0; m < 4; m++)
          StoreColumnBlock(kernel, window + o + m, four[m], scale, edge, i, count, out[o + m]);
      }
    for (; o < outputs; o++)
    {
      __m256 sum[kBlock / 8];
      SumColumnsOne<Fold>(weights, taps, lines + o * kBlock, sum);
      SumColumnsOne<Fold>(weights, taps, lines + o * kBlock + 32, sum + 4);
      StoreColumnBlock(kernel, window + o, sum, scale, edge, i, count, out[o]);
    }
  }
}
} // namespace

std::size_t BlurLineRoom(std::size_t width)
{
  return std::max(kBlurStretch, kBlurStretchNarrow) + kPassBlock + 4 * width;
}

bool PrepareBlurSingles(const std::vector<double> &kernel, BlurSingles *singles)
{
  const cpu::CpuFeatures &features = cpu::CpuFeaturesInUse();
  if (!features.avx2 || !features.fma)
    return false;
  double magnitude = 0.0;
  bool positive = true;
  singles->weights.assign(kernel.begin(), kernel.end());
  for (float w : singles->weights)
  {
    if (!std::isfinite(w))
      return false;
    magnitude += std::fabs(w);
    positive = positive && w >= 0.0f;
  }
  const std::size_t width = kernel.size();
  singles->fold = true;
  for (std::size_t j = 0; j < width / 2; j++)
    if (singles->weights[j] != singles->weights[width - 1 - j])
      singles->fold = false;
  // Each pass rounds on its own: samples in, whole samples out. The singles'
  // own rounding (2^-24 of each weight) counts as one more rounding.
  singles->limit = LimitOf(PassRoundings(width, singles->fold) + 1, magnitude, positive,
                           DoubleSumSlack(static_cast<double>(width), magnitude));
  return singles->limit.floor + 256.0f * singles->limit.scale < 0.05f;
}

void BlurRowSingle(const std::vector<double> &kernel, const BlurSingles &singles,
                   const PixelPacket *p, long columns, float *line, Quantum *out)
{
  if (singles.fold)
    BlurRowPass<true>(kernel, singles, p, columns, line, out);
  else
    BlurRowPass<false>(kernel, singles, p, columns, line, out);
}

void BlurColumnsSingle(const std::vector<double> &kernel, const BlurSingles &singles,
                       const std::vector<const Quantum *> &window, long y, long rows,
                       std::size_t count, PixelPacket *q)
{
  if (singles.fold)
    BlurColumnsPass<true>(kernel, singles, window, y, rows, count, q);
  else
    BlurColumnsPass<false>(kernel, singles, window, y, rows, count, q);
}

void BlurColumnsBatch(const std::vector<double> &kernel, const BlurSingles &singles,
                      const Quantum *const *window, std::size_t outputs, std::size_t count,
                      int fourth, float *lines, Quantum *const *out)
{
  if (fourth >= 0)
  {
    const auto value = static_cast<Quantum>(fourth);
    if (singles.fold)
      BlurColumnsCompactPass<true>(kernel, singles, window, outputs, count, value, lines, out);
    else
      BlurColumnsCompactPass<false>(kernel, singles, window, outputs, count, value, lines, out);
    return;
  }
  if (singles.fold)
    BlurColumnsBatchPass<true>(kernel, singles, window, outputs, count, lines, out);
  else
    BlurColumnsBatchPass<false>(kernel, singles, window, outputs, count, lines, out);
}

QUARLE_TARGET_AVX2 int EvenFourth(const Quantum *p, std::size_t count)
{
  if (count == 0)
    return -1;
  const Quantum fourth = p[3];
  // Every pixel with its first three samples set to all ones.
  const __m256i fill = _mm256_set1_epi32(0x00FFFFFF);
  const __m256i want =
      _mm256_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(fourth) << 24) | 0x00FFFFFFu));
  __m256i same = _mm256_set1_epi32(-1);
  std::size_t x = 0;
  for (; x + 8 <= count; x += 8)
    same = _mm256_and_si256(
        same,
        _mm256_cmpeq_epi32(
            _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 4 * x)), fill),
            want));
  bool even = _mm256_movemask_epi8(same) == -1;
  for (; x < count && even; x++)
    even = p[4 * x + 3] == fourth;
  return even ? fourth : -1;
}
#endif

namespace
{
// Columns handled per pass of the convolution's inner loop, so the sums and
// the source stretch stay in the first-level cache across the kernel's taps.
constexpr std::size_t kConvolveBlock = 512;

// acc[x] += k * s[x], each product rounded on its own (no fused
// multiply-add, which would round once).
[[gnu::always_inline]] inline void MultiplyAddLoop(double *acc, const double *s, double k,
                                                   std::size_t n)
{
  for (std::size_t x = 0; x < n; x++)
    acc[x] += k * s[x];
}

#ifdef QUARLE_X86_KERNELS
// The same loop built for AVX2.
QUARLE_TARGET_AVX2 void MultiplyAddAvx2(double *acc, const double *s, double k, std::size_t n)
{
  MultiplyAddLoop(acc, s, k, n);
}
#endif
} // namespace

void MultiplyAdd(double *acc, const double *s, double k, std::size_t n)
{
#ifdef QUARLE_X86_KERNELS
  if (cpu::CpuFeaturesInUse().avx2)
    return MultiplyAddAvx2(acc, s, k, n);
#endif
  MultiplyAddPlain(acc, s, k, n);
}

void MultiplyAddPlain(double *acc, const double *s, double k, std::size_t n)
{
  MultiplyAddLoop(acc, s, k, n);
}

bool FilterPassWideVectorRuns()
{
  const cpu::CpuFeatures &features = cpu::CpuFeaturesInUse();
  return features.avx512f && features.avx512bw && features.fma;
}

struct ConvolveRowFilter::State
{
  enum class Form
  {
    Plain,
    Single,
    Separable
  };
  Form form = Form::Plain;
  std::size_t width = 0, columns = 0, stride = 0;
  std::vector<double> kernel;
  // The last width source rows (a ring), row_samples samples apart.
  std::vector<Quantum> source;
  std::size_t row_samples = 0;
  std::vector<const Quantum *> window;
  // The plain form's planes and sums.
  std::vector<double> planes, acc;
#ifdef QUARLE_X86_KERNELS
  // The single-precision form.
  std::vector<float> singles, lines;
  float bound = 0.0f;
  // The two-pass form, and the rule run on each of its rows when sharpen.
  KernelFactors factors;
  SeparableRings rings;
  PlaneRings plane_rings;
  SingleLimit limit;
  bool sharpen = false;
  SharpenOffsets offsets;
#endif

  // The ring and the window for rows of samples samples each; false when
  // memory runs out.
  bool Ring(const double *weights, std::size_t taps, std::size_t samples)
  {
    row_samples = samples;
    try
    {
      kernel.assign(weights, weights + taps);
      source.resize(width * row_samples);
      window.resize(width);
    }
    catch (const std::bad_alloc &)
    {
      return false;
    }
    return true;
  }

  void RowPlain(PixelPacket *q);
};

void ConvolveRowFilter::State::RowPlain(PixelPacket *q)
{
  // Sums below 0 or above 255 only arise with weights of 0 or less; the store
  // below clamps, which leaves sums of an all-positive kernel as they are.
  // Plane c of strip row v starts at planes[(c * width + v) * stride].
  for (std::size_t v = 0; v < width; v++)
  {
    double *r = &planes[(0 * width + v) * stride], *g = &planes[(1 * width + v) * stride];
    double *b = &planes[(2 * width + v) * stride], *o = &planes[(3 * width + v) * stride];
    const PixelPacket *row = reinterpret_cast<const PixelPacket *>(window[v]);
    for (std::size_t x = 0; x < stride; x++)
    {
      r[x] = row[x].red;
      g[x] = row[x].green;
      b[x] = row[x].blue;
      o[x] = row[x].opacity;
    }
  }
  for (int c = 0; c < 4; c++)
  {
    const double *plane = &planes[static_cast<std::size_t>(c) * width * stride];
    for (std::size_t start = 0; start < columns; start += kConvolveBlock)
    {
      const std::size_t n = std::min(kConvolveBlock, columns - start);
      double *a = acc.data() + start;
      std::fill(a, a + n, 0.0);
      for (std::size_t v = 0; v < width; v++)
        for (std::size_t u = 0; u < width; u++)
          MultiplyAdd(a, plane + v * stride + start + u, kernel[v * width + u], n);
    }
    for (std::size_t x = 0; x < columns; x++)
    {
      StoreSample(q[x], c, TruncateToQuantum(acc[x] + 0.5));
    }
  }
}

ConvolveRowFilter::ConvolveRowFilter() = default;
ConvolveRowFilter::~ConvolveRowFilter() = default;

bool ConvolveRowFilter::PreparePlain(const double *kernel, std::size_t width, std::size_t columns)
{
  state_ = std::make_unique<State>();
  State &state = *state_;
  state.width = width;
  state.columns = columns;
  state.stride = columns + width;
  if (!state.Ring(kernel, width * width, 4 * state.stride))
    return false;
  try
  {
    state.planes.resize(4 * width * state.stride);
    state.acc.resize(columns);
  }
  catch (const std::bad_alloc &)
  {
    return false;
  }
  return true;
}

#ifdef QUARLE_X86_KERNELS
namespace
{
// The two-pass form of the convolution for state (width, columns and stride
// set): false, with nothing prepared, when the processor lacks AVX2 and
// fused multiply-add, the kernel is not close enough to a column times a row
// or memory runs out.
template <typename State> bool PrepareSeparable(const double *kernel, State &state)
{
  const cpu::CpuFeatures &features = cpu::CpuFeaturesInUse();
  if (!features.avx2 || !features.fma)
    return false;
  const std::size_t width = state.width;
  KernelFactors factors;
  if (!FactorKernel(kernel, width, &factors))
    return false;
  double magnitude = 0.0;
  for (std::size_t i = 0; i < width * width; i++)
    magnitude += std::fabs(kernel[i]);
  // Samples lie in 0..255: the kernel's distance from the product moves a
  // sum by at most 255 times the residual.
  const double extra = 255.0 * factors.residual * (1.0 + 1.0e-6) +
                       DoubleSumSlack(static_cast<double>(width) * width, magnitude);
  const SingleLimit limit =
      LimitOf(2 * PassRoundings(width, factors.fold), factors.magnitude, factors.positive, extra);
  // Worth it only while few samples come near an edge.
  if (!(limit.floor + 256.0f * limit.scale < 0.05f))
    return false;
  SeparableRings &rings = state.rings;
  rings.width = width;
  rings.stride = state.stride;
  rings.count = 4 * state.columns;
  // The column pass runs in blocks past the strip's end, and the row pass
  // reads 4 * (width - 1) samples past its last output.
  rings.row_samples = (4 * rings.stride + kPassBlock - 1) / kPassBlock * kPassBlock;
  try
  {
    rings.sums.resize(rings.row_samples + kPassBlock);
    rings.close.reserve(rings.count + 4);
    rings.window.resize(width);
  }
  catch (const std::bad_alloc &)
  {
    return false;
  }
  if (!state.Ring(kernel, width * width, rings.row_samples))
    return false;
  PlaneRings &planes = state.plane_rings;
  // The sixteen-lane passes on four samples beat the eight-lane ones on
  // three.
  planes.used = !FilterPassWideVectorRuns();
  planes.pstride = (state.stride + kPassBlock - 1) / kPassBlock * kPassBlock;
  planes.row_words = 3 * planes.pstride + kPassBlock;
  if (planes.used)
    try
    {
      planes.source.resize(width * planes.row_words);
      planes.fourth.assign(width, -1);
      planes.joined.assign(width, 1);
      planes.window.resize(width);
      // The row pass reads a block and the kernel's width past the last
      // plane.
      planes.sums.resize(3 * planes.pstride + width + 2 * kPassBlock);
      planes.close.reserve(3 * state.columns + 8);
      planes.table.resize(8 * width);
    }
    catch (const std::bad_alloc &)
    {
      return false;
    }
  state.factors = std::move(factors);
  state.limit = limit;
  state.form = State::Form::Separable;
  return true;
}
} // namespace
#endif

bool ConvolveRowFilter::Prepare(const double *kernel, std::size_t width, std::size_t columns)
{
#ifdef QUARLE_X86_KERNELS
  state_ = std::make_unique<State>();
  State &state = *state_;
  state.width = width;
  state.columns = columns;
  state.stride = columns + width;
  // A kernel that is a column times a row (Gaussian, box) takes two passes.
  if (PrepareSeparable(kernel, state))
    return true;
  // Single precision where every weight is finite and the bound leaves room.
  const std::size_t taps = width * width;
  double magnitude = 0.0;
  for (std::size_t i = 0; i < taps; i++)
    magnitude += std::fabs(kernel[i]);
  const double bound = SingleBound(taps, magnitude);
  const cpu::CpuFeatures &features = cpu::CpuFeaturesInUse();
  if (features.avx2 && features.fma && std::isfinite(magnitude) && bound < 0.25)
  {
    if (!state.Ring(kernel, taps, 4 * state.stride))
      return false;
    try
    {
      state.singles.assign(kernel, kernel + taps);
      state.lines.resize(4 * width * state.stride);
    }
    catch (const std::bad_alloc &)
    {
      return false;
    }
    state.bound = static_cast<float>(bound);
    state.form = State::Form::Single;
    return true;
  }
#endif
  return PreparePlain(kernel, width, columns);
}

bool ConvolveRowFilter::PrepareSharpening(const double *kernel, std::size_t width,
                                          std::size_t columns, const SharpenOffsets &offsets)
{
#ifdef QUARLE_X86_KERNELS
  state_ = std::make_unique<State>();
  State &state = *state_;
  state.width = width;
  state.columns = columns;
  state.stride = columns + width;
  state.sharpen = true;
  state.offsets = offsets;
  if (PrepareSeparable(kernel, state))
    return true;
#else
  (void)kernel;
  (void)width;
  (void)columns;
  (void)offsets;
#endif
  state_.reset();
  return false;
}

std::size_t ConvolveRowFilter::SourceColumns() const
{
  return state_->stride;
}

void ConvolveRowFilter::TakeRow(long v, const PixelPacket *p)
{
  const RowPiece whole[] = {{p, state_->stride}};
  TakePieces(v, whole);
}

void ConvolveRowFilter::TakeRow(long v, const PixelPacket *left, const PixelPacket *middle,
                                const PixelPacket *right)
{
  const std::size_t half = state_->width / 2;
  // The last pixel of a source row lies past every window: it is left out.
  const RowPiece pieces[] = {{left, half}, {middle, state_->columns}, {right, half}};
  TakePieces(v, pieces);
}

void ConvolveRowFilter::TakePieces(long v, std::span<const RowPiece> pieces)
{
  State &state = *state_;
  const std::size_t slot =
      static_cast<std::size_t>(v + static_cast<long>(state.width / 2)) % state.width;
#ifdef QUARLE_X86_KERNELS
  if (state.form == State::Form::Separable && state.plane_rings.used)
  {
    PlaneRings &planes = state.plane_rings;
    const Quantum fourth = reinterpret_cast<const Quantum *>(pieces.front().pixels)[3];
    std::uint16_t *plane = planes.source.data() + slot * planes.row_words;
    bool even = true;
    std::size_t x = 0;
    for (const RowPiece &piece : pieces)
    {
      even = SplitPlanes(reinterpret_cast<const Quantum *>(piece.pixels), x, piece.count,
                         planes.pstride, plane, fourth) &&
             even;
      x += piece.count;
    }
    planes.fourth[slot] = even ? fourth : -1;
    // The row of pixels is made from the planes when a window needs it; the
    // sharpening reads it for every row.
    planes.joined[slot] = !even || state.sharpen;
    if (!planes.joined[slot])
      return;
  }
#endif
  PixelPacket *row =
      reinterpret_cast<PixelPacket *>(state.source.data() + slot * state.row_samples);
  for (const RowPiece &piece : pieces)
  {
    std::memcpy(row, piece.pixels, 4 * piece.count);
    row += piece.count;
  }
}

void ConvolveRowFilter::Row(long y, PixelPacket *q)
{
  State &state = *state_;
  const std::size_t width = state.width;
  for (std::size_t v = 0; v < width; v++)
    state.window[v] =
        state.source.data() + (static_cast<std::size_t>(y) + v) % width * state.row_samples;
#ifdef QUARLE_X86_KERNELS
  if (state.form == State::Form::Separable)
  {
    SeparableRings &rings = state.rings;
    std::copy(state.window.begin(), state.window.end(), rings.window.begin());
    PlaneRings &planes = state.plane_rings;
    // A window whose fourth samples are all one value takes the planes.
    const int value = planes.used ? planes.fourth[static_cast<std::size_t>(y) % width] : -1;
    bool even = value >= 0;
    for (std::size_t v = 0; v < width && even; v++)
    {
      const std::size_t slot = (static_cast<std::size_t>(y) + v) % width;
      even = planes.fourth[slot] == value;
      planes.window[v] = planes.source.data() + slot * planes.row_words;
    }
    if (even)
    {
      if (value != planes.last_value)
      {
        // The plain loop's sum over a window of that value.
        double sum = 0.0;
        for (double k : state.kernel)
          sum += k * value;
        planes.last_value = value;
        planes.last_output = TruncateToQuantum(sum + 0.5);
      }
      if (state.factors.fold)
        ConvolvePlaneRow<true>(state.factors, planes, width, state.columns, state.limit,
                               state.kernel.data(), planes.last_output, q);
      else
        ConvolvePlaneRow<false>(state.factors, planes, width, state.columns, state.limit,
                                state.kernel.data(), planes.last_output, q);
    }
    else
    {
      // Rows kept only as planes are joined again for the pixels' form.
      for (std::size_t v = 0; v < width && planes.used; v++)
      {
        const std::size_t slot = (static_cast<std::size_t>(y) + v) % width;
        if (!planes.joined[slot])
        {
          JoinRow(planes.source.data() + slot * planes.row_words, planes.pstride,
                  static_cast<Quantum>(planes.fourth[slot]), state.stride,
                  state.source.data() + slot * state.row_samples);
          planes.joined[slot] = 1;
        }
      }
      if (state.factors.fold)
        ConvolveRow<true>(state.factors, rings, state.limit, state.kernel.data(), q);
      else
        ConvolveRow<false>(state.factors, rings, state.limit, state.kernel.data(), q);
    }
    if (state.sharpen)
      SharpenRow(rings.window[width / 2] + 4 * (width / 2), reinterpret_cast<Quantum *>(q),
                 rings.count, state.offsets);
    return;
  }
  if (state.form == State::Form::Single)
  {
    ConvolveRowSingle(state.window.data(), state.stride, width, state.singles.data(),
                      state.kernel.data(), state.bound, state.lines.data(), state.columns, q);
    return;
  }
#endif
  state.RowPlain(q);
}
} // namespace convolve
