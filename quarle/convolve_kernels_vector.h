// The vector steps the kernel filters' files share: the single-precision
// passes (FilterPass, in eight and sixteen lanes), the limits their sums keep
// and the roundings that prove each sample. The room's kernel files include
// it, nothing else: it is not installed with the library's headers.
#ifndef QUARLE_CONVOLVE_KERNELS_VECTOR_H
#define QUARLE_CONVOLVE_KERNELS_VECTOR_H

#include "quarle/cpu.h"

#ifdef QUARLE_X86_KERNELS
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <immintrin.h>

#include "quarle/convolve_kernels_shared.h"

namespace convolve
{
// Whether the sixteen-lane passes run here (FilterPassWideVectorRuns, which
// the room's users ask): inline, as the passes ask it for every line.
inline bool WidePassesRun()
{
  const cpu::CpuFeatures &features = cpu::CpuFeaturesInUse();
  return features.avx512f && features.avx512bw && features.fma;
}

// The kernel filters sum in single precision where the processor has AVX2
// and fused multiply-add, and prove each sample against the double sum their
// plain loops make (the approach of the resize kernels).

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

// The widest half kernel (taps / 2) the passes unroll for: taps up to 25,
// the separable blur's up to sigma 5.
constexpr std::size_t kFixedHalves = 12;

// Calls run with std::integral_constant<std::size_t, half> where half is
// 1..kFixedHalves, else with the constant 0 (the width left to run time):
// the loops of a pass whose width is fixed at compile time unroll whole.
template <std::size_t H = 1, typename Run> inline void WithFixedHalf(std::size_t half, Run run)
{
  if constexpr (H > kFixedHalves)
    run(std::integral_constant<std::size_t, 0>());
  else if (half == H)
    run(std::integral_constant<std::size_t, H>());
  else
    WithFixedHalf<H + 1>(half, run);
}

// FilterPixelsBlockEight's first halves of the pairs of six sums, from at.
QUARLE_TARGET_AVX2 __attribute__((always_inline)) inline void LoadFirstHalves(const float *at,
                                                                              __m256 (&a)[6])
{
#pragma GCC unroll 6
  for (int k = 0; k < 6; k++)
    a[k] = _mm256_loadu_ps(at + 8 * k);
}

// One step of FilterPixelsBlockEight: the pairs of a weight added to the six
// sums (their second halves from b), then, when more follow, the first
// halves moved on by one output, the last loaded from next.
QUARLE_TARGET_AVX2_FMA __attribute__((always_inline)) inline void
AddPixelPairs(float weight, const float *b, const float *next, bool more, __m256 (&a)[6],
              __m256 (&sum)[6])
{
  const __m256 w = _mm256_set1_ps(weight);
#pragma GCC unroll 6
  for (int k = 0; k < 6; k++)
    sum[k] = _mm256_fmadd_ps(w, _mm256_add_ps(a[k], _mm256_loadu_ps(b + 8 * k)), sum[k]);
  if (!more)
    return;
#pragma GCC unroll 6
  for (int k = 0; k < 5; k++)
    a[k] = a[k + 1];
  a[5] = _mm256_loadu_ps(next + 8 * 5);
}

// Outputs i..i + 48 of a folded pass over lines of singles four apart (the
// pixels of one line), rounded: the taps of even j first, then those of odd
// j. Line j + 2 of an output is line j of the output eight further on, so
// each step loads one new vector for the first half of the pairs and keeps
// the rest in registers. The order differs from FilterBlockNarrow's, but
// the limit counts roundings, not their order, so the same outputs come out.
template <std::size_t H, typename Exact>
QUARLE_TARGET_AVX2_FMA inline void
FilterPixelsBlockEight(const float *weights, std::size_t taps, std::size_t i, const float *base,
                       __m256 scale, __m256 edge, Exact exact, Quantum *q)
{
  constexpr int kSums = 6;
  const std::size_t h = H != 0 ? H : taps / 2;
  if constexpr (H != 0)
    taps = 2 * H + 1;
  const float *at = base + i;
  __m256 sum[kSums], a[kSums];
  {
    const __m256 w = _mm256_set1_ps(weights[h]);
#pragma GCC unroll 6
    for (int k = 0; k < kSums; k++)
      sum[k] = _mm256_mul_ps(w, _mm256_loadu_ps(at + 4 * h + 8 * k));
  }
  // The loop for any width, or unrolled for a width fixed at compile time,
  // where the moves of the first halves become the registers' new names.
  if constexpr (H != 0)
  {
#pragma GCC unroll 2
    for (std::size_t parity = 0; parity < 2 && parity < H; parity++)
    {
      LoadFirstHalves(at + 4 * parity, a);
#pragma GCC unroll 16
      for (std::size_t j = parity; j < H; j += 2)
        AddPixelPairs(weights[j], at + 4 * (taps - 1 - j), at + 4 * (j + 2), j + 2 < H, a, sum);
    }
  }
  else
    for (std::size_t parity = 0; parity < 2 && parity < h; parity++)
    {
      LoadFirstHalves(at + 4 * parity, a);
      for (std::size_t j = parity;; j += 2)
      {
        const bool more = j + 2 < h;
        AddPixelPairs(weights[j], at + 4 * (taps - 1 - j), at + 4 * (j + 2), more, a, sum);
        if (!more)
          break;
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

// FilterPixelsBlockEight over every whole block of count outputs, the taps'
// half (taps / 2) fixed at compile time as H, or from H on the first of
// 1..kFixedHalves it equals (any other at run time); the answer is where
// the blocks end. The blocks find their half themselves, not through
// WithFixedHalf: called from its lambda, which has no target of its own, the
// sixteen-lane blocks ran about 7% slower.
template <std::size_t H = 1, typename Exact>
QUARLE_TARGET_AVX2_FMA std::size_t
FilterPixelsBlocks(const float *weights, std::size_t taps, std::size_t count, const float *base,
                   __m256 scale, __m256 edge, Exact exact, Quantum *q)
{
  if constexpr (H <= kFixedHalves)
    if (taps / 2 != H)
      return FilterPixelsBlocks<H + 1>(weights, taps, count, base, scale, edge, exact, q);
  constexpr std::size_t kFixed = H <= kFixedHalves ? H : 0;
  std::size_t start = 0;
  for (; start + 48 <= count; start += 48)
    FilterPixelsBlockEight<kFixed>(weights, taps, start, base, scale, edge, exact, q);
  return start;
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
      start = FilterPixelsBlocks(weights, taps, count, line(0), scale, edge, exact,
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
// with one test for the sums close to an edge. Always inline: the compiler
// otherwise leaves it out of line where a file holds many passes, which
// costs the sixteen-lane passes about a tenth.
template <typename Exact>
QUARLE_TARGET_AVX512BW_FMA __attribute__((always_inline)) inline void
StoreRoundedSixtyFour(const __m512 (&sum)[4], __m512 scale, __m512 floor, std::size_t first,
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

// Outputs i..i + 128 of a folded pass over lines of singles four apart (the
// pixels of one line), rounded, in sixteen lanes: the taps j of each class
// j % 4 in turn. Line j + 4 of an output is line j of the output sixteen
// further on, so each step of a class loads one new vector for the first
// halves of its pairs and keeps the rest in registers. The half (taps / 2) is
// H when H is not 0, fixed at compile time so that the steps unroll whole.
// As in FilterPixelsBlockEight, the limit counts roundings, not their order.
template <std::size_t H, typename Exact>
QUARLE_TARGET_AVX512BW_FMA inline void
FilterPixelsBlockSixteen(const float *weights, std::size_t taps, std::size_t i, const float *base,
                         __m512 scale, __m512 floor, Exact exact, Quantum *q)
{
  constexpr int kSums = 8;
  if constexpr (H != 0)
    taps = 2 * H + 1;
  const std::size_t h = taps / 2;
  const float *at = base + i;
  __m512 sum[2][4], a[kSums];
  {
    const __m512 w = _mm512_set1_ps(weights[h]);
#pragma GCC unroll 8
    for (int k = 0; k < kSums; k++)
      sum[k / 4][k % 4] = _mm512_mul_ps(w, _mm512_loadu_ps(at + 4 * h + 16 * k));
  }
#pragma GCC unroll 4
  for (std::size_t r = 0; r < 4 && r < h; r++)
  {
#pragma GCC unroll 8
    for (int k = 0; k < kSums; k++)
      a[k] = _mm512_loadu_ps(at + 4 * r + 16 * k);
#pragma GCC unroll 8
    for (std::size_t j = r; j < h; j += 4)
    {
      const __m512 w = _mm512_set1_ps(weights[j]);
      const float *b = at + 4 * (taps - 1 - j);
#pragma GCC unroll 8
      for (int k = 0; k < kSums; k++)
        sum[k / 4][k % 4] =
            _mm512_fmadd_ps(w, _mm512_add_ps(a[k], _mm512_loadu_ps(b + 16 * k)), sum[k / 4][k % 4]);
      if (j + 4 >= h)
        break;
#pragma GCC unroll 8
      for (int k = 0; k + 1 < kSums; k++)
        a[k] = a[k + 1];
      a[kSums - 1] = _mm512_loadu_ps(at + 4 * (j + 4) + 16 * (kSums - 1));
    }
  }
  StoreRoundedSixtyFour(sum[0], scale, floor, i, exact, q);
  StoreRoundedSixtyFour(sum[1], scale, floor, i + 64, exact, q);
}

// FilterPixelsBlockSixteen over every whole block of count outputs, the
// half fixed at compile time as in FilterPixelsBlocks; the answer is where
// the blocks end.
template <std::size_t H = 1, typename Exact>
QUARLE_TARGET_AVX512BW_FMA std::size_t
FilterPixelsBlocksSixteen(const float *weights, std::size_t taps, std::size_t count,
                          const float *base, __m512 scale, __m512 floor, Exact exact, Quantum *q)
{
  if constexpr (H <= kFixedHalves)
    if (taps / 2 != H)
      return FilterPixelsBlocksSixteen<H + 1>(weights, taps, count, base, scale, floor, exact, q);
  constexpr std::size_t kFixed = H <= kFixedHalves ? H : 0;
  std::size_t start = 0;
  for (; start + 128 <= count; start += 128)
    FilterPixelsBlockSixteen<kFixed>(weights, taps, start, base, scale, floor, exact, q);
  return start;
}

// FilterPass with sixteen lanes: the same steps, so the same bound.
template <bool Fold, PassOutput Output, typename Line, typename Exact>
QUARLE_TARGET_AVX512BW_FMA void FilterPassWide(const float *weights, std::size_t taps,
                                               std::size_t count, Line line, SingleLimit limit,
                                               Exact exact, void *out)
{
  const std::size_t h = taps / 2;
  const __m512 scale = _mm512_set1_ps(limit.scale), floor = _mm512_set1_ps(limit.floor);
  std::size_t start = 0;
  if constexpr (Fold && Output == PassOutput::Bytes &&
                std::is_convertible_v<decltype(line(0)), const float *>)
    // Below five pairs no class of taps takes a second step, so
    // nothing is kept in registers and the plain steps do as well.
    if (taps >= 11 && line(1) == line(0) + 4)
      start = FilterPixelsBlocksSixteen(weights, taps, count, line(0), scale, floor, exact,
                                        static_cast<Quantum *>(out));
  for (std::size_t i = start; i < count; i += 64)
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
  if (WidePassesRun())
    FilterPassWide<Fold, Output>(weights, taps, count, line, limit, exact, out);
  else
    FilterPassNarrow<Fold, Output>(weights, taps, count, line, limit, exact, out);
}
// Eight 32-bit values of each of eight vectors transposed: lane l of
// vector m becomes lane m of vector l.
QUARLE_TARGET_AVX2 inline void TransposeEight(__m256i (&v)[8])
{
  __m256i t[8], u[8];
  for (int k = 0; k < 8; k += 2)
  {
    t[k] = _mm256_unpacklo_epi32(v[k], v[k + 1]);
    t[k + 1] = _mm256_unpackhi_epi32(v[k], v[k + 1]);
  }
  for (int k = 0; k < 8; k += 4)
  {
    u[k] = _mm256_unpacklo_epi64(t[k], t[k + 2]);
    u[k + 1] = _mm256_unpackhi_epi64(t[k], t[k + 2]);
    u[k + 2] = _mm256_unpacklo_epi64(t[k + 1], t[k + 3]);
    u[k + 3] = _mm256_unpackhi_epi64(t[k + 1], t[k + 3]);
  }
  for (int k = 0; k < 4; k++)
  {
    v[k] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x20);
    v[k + 4] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x31);
  }
}

// Outputs m..m + 4 of a pass along a plane of singles in segments (eight
// lanes, each a stretch of its own; vector m's first tap at at[0], 32-byte
// aligned), summed as FilterPass sums: the centre tap's product first, then
// the taps in order (pairs added first when Fold).
template <bool Fold, std::size_t H>
QUARLE_TARGET_AVX2_FMA __attribute__((always_inline)) inline void
SumFourVectors(const float *weights, std::size_t taps, const float *at, __m256 *sum)
{
  // A half fixed at compile time (H, else 0) unrolls the taps whole.
  if constexpr (H != 0)
    taps = 2 * H + 1;
  const std::size_t h = taps / 2;
  {
    const __m256 w = _mm256_set1_ps(weights[h]);
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++)
      sum[k] = _mm256_mul_ps(w, _mm256_load_ps(at + 8 * (h + k)));
  }
  if constexpr (Fold)
  {
#pragma GCC unroll 16
    for (std::size_t j = 0; j < h; j++)
    {
      const __m256 w = _mm256_set1_ps(weights[j]);
#pragma GCC unroll 4
      for (std::size_t k = 0; k < 4; k++)
        sum[k] = _mm256_fmadd_ps(w,
                                 _mm256_add_ps(_mm256_load_ps(at + 8 * (j + k)),
                                               _mm256_load_ps(at + 8 * (taps - 1 - j + k))),
                                 sum[k]);
    }
  }
  else
    for (std::size_t j = 0; j < taps; j++)
    {
      if (j == h)
        continue;
      const __m256 w = _mm256_set1_ps(weights[j]);
#pragma GCC unroll 4
      for (std::size_t k = 0; k < 4; k++)
        sum[k] = _mm256_fmadd_ps(w, _mm256_load_ps(at + 8 * (j + k)), sum[k]);
    }
}

// The first T at or after p on a 32-byte boundary (buffers keep 32 bytes of
// room for it).
template <typename T> T *Aligned32(T *p)
{
  return p + (32 - reinterpret_cast<std::uintptr_t>(p) % 32) % 32 / sizeof(T);
}

// A block of a row pass in segments as bytes: vectors m..m + 8 of outputs,
// sixty-four bytes. Each 128-bit lane holds lanes 0-3 (then 4-7) of vectors
// m..m + 3, and the next thirty-two those of m + 4..m + 8: lane l of vector
// m + k lies at SegmentBytePlace(k, l).
constexpr std::size_t SegmentBytePlace(std::size_t k, std::size_t l)
{
  return 32 * (k / 4) + 16 * (l / 4) + 4 * (k % 4) + l % 4;
}

// The sums of vectors m..m + 8 rounded as RoundNearestScaled rounds them
// into a block of bytes at q (32-byte aligned); the answer has bit 8k + l
// for lane l of vector m + k where the double sum must decide (NearLanes).
QUARLE_TARGET_AVX2_FMA inline std::uint64_t RoundSegmentBlock(const __m256 (&sum)[8], __m256 scale,
                                                              __m256 edge, Quantum *q)
{
  __m256i value[8];
  __m256 off[8];
#pragma GCC unroll 8
  for (int k = 0; k < 8; k++)
    value[k] = RoundNearestScaled(sum[k], scale, &off[k]);
  _mm256_store_si256(reinterpret_cast<__m256i *>(q),
                     _mm256_packus_epi16(_mm256_packs_epi32(value[0], value[1]),
                                         _mm256_packs_epi32(value[2], value[3])));
  _mm256_store_si256(reinterpret_cast<__m256i *>(q + 32),
                     _mm256_packus_epi16(_mm256_packs_epi32(value[4], value[5]),
                                         _mm256_packs_epi32(value[6], value[7])));
  return NearLanes(off, edge);
}

// The pixels of a block of three planes of bytes (at, then plane bytes
// apart) with fourths' bytes as their fourth samples: pixels[l] the eight
// pixels of lane l, vectors m..m + 8, in order.
QUARLE_TARGET_AVX2 inline void JoinSegmentBlock(const Quantum *at, std::size_t plane,
                                                __m256i fourths, __m256i (&pixels)[8])
{
  for (std::size_t half = 0; half < 2; half++, at += 32)
  {
    const __m256i one = _mm256_load_si256(reinterpret_cast<const __m256i *>(at));
    const __m256i two = _mm256_load_si256(reinterpret_cast<const __m256i *>(at + plane));
    const __m256i three = _mm256_load_si256(reinterpret_cast<const __m256i *>(at + 2 * plane));
    const __m256i low = _mm256_unpacklo_epi8(one, two), high = _mm256_unpackhi_epi8(one, two);
    const __m256i rest_low = _mm256_unpacklo_epi8(three, fourths);
    const __m256i rest_high = _mm256_unpackhi_epi8(three, fourths);
    // Vector m + k of pixels, lane l its pixel of lane l.
    pixels[4 * half] = _mm256_unpacklo_epi16(low, rest_low);
    pixels[4 * half + 1] = _mm256_unpackhi_epi16(low, rest_low);
    pixels[4 * half + 2] = _mm256_unpacklo_epi16(high, rest_high);
    pixels[4 * half + 3] = _mm256_unpackhi_epi16(high, rest_high);
  }
  TransposeEight(pixels);
}

} // namespace convolve
#endif

#endif
