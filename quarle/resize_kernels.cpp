// The row kernels of the filtered resize: the plain forms, and the vector
// forms (AVX2, and single precision with fused multiply-add) chosen by the
// processor's features, with the same results.
#include "quarle/resize_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "quarle/cpu.h"

#ifdef QUARLE_X86_KERNELS
#include <immintrin.h>

namespace
{
// How far a single-precision sum of count weights (of total magnitude) times
// samples may lie from the double sum: each weight is rounded once and each of
// the count products and sums once, each by at most 2^-24 of a value no
// larger than 255 times the magnitude; adding the half rounds once more (below
// 2^-15 for any value under 512). Twice that covers the double sum's own
// rounding many times over.
float SingleBound(long count, double magnitude)
{
  return static_cast<float>(2.0 * ((count + 2) * 0x1p-24 * 255.0 * magnitude + 0x1p-15));
}

// The bound of one list of weights. When every weight is a float and a
// multiple of one power of two small enough that every product, partial sum
// and the added half are whole multiples of it below 2^24 of it, both sums are
// exact and equal: no sample needs the double sum, and the bound is negative.
float SingleBoundOf(const ContributionInfo *weights, long count)
{
  double magnitude = 0.0;
  int exponent = 1;
  bool exact = true;
  for (long j = 0; j < count; j++)
  {
    const double weight = weights[j].weight;
    magnitude += std::fabs(weight);
    if (!exact)
      continue;
    if (static_cast<double>(static_cast<float>(weight)) != weight)
    {
      exact = false;
      continue;
    }
    int e = 0;
    while (e <= 24 && std::ldexp(weight, e) != std::trunc(std::ldexp(weight, e)))
      e++;
    if (e > 24)
      exact = false;
    exponent = std::max(exponent, e);
  }
  if (exact && std::ldexp(255.0 * magnitude, exponent) + std::ldexp(1.0, exponent) < 0x1p24)
    return -1.0f;
  return SingleBound(count, magnitude);
}
} // namespace
#endif

namespace resize
{
// The row kernels. Each sample is the weighted sum of its source samples,
// added in list order from zero in double precision, so the plain and the
// vector forms give the same values. On x86-64 the vector forms run where the
// processor has AVX2 (which brings no fused multiply-add: every product and
// sum is rounded as in the plain form).

// One destination row of the horizontal pass (never inlined, as below).
__attribute__((noinline)) void FilterRowPlain(const PixelPacket *p, const Span *spans,
                                              const ContributionInfo *list, unsigned long columns,
                                              PixelPacket *q)
{
  for (unsigned long x = 0; x < columns; x++)
  {
    const Span &span = spans[x];
    const ContributionInfo *weights = list + span.offset;
    const PixelPacket *source = p + span.start;
    double blue = 0.0, green = 0.0, red = 0.0, opacity = 0.0;
    for (long j = 0; j < span.count; j++)
    {
      const double weight = weights[j].weight;
      blue += weight * source[j].blue;
      green += weight * source[j].green;
      red += weight * source[j].red;
      opacity += weight * source[j].opacity;
    }
    q[x].blue = RoundToQuantum(blue);
    q[x].green = RoundToQuantum(green);
    q[x].red = RoundToQuantum(red);
    q[x].opacity = RoundToQuantum(opacity);
  }
}

// One destination row of the vertical pass from count source rows of
// samples values each, stride samples apart. Never inlined: in a kernel built
// for fused multiply-add the compiler could fuse its products and sums.
__attribute__((noinline)) void FilterColumnsPlain(const Quantum *p, std::size_t stride,
                                                  const ContributionInfo *weights, long count,
                                                  std::size_t samples, Quantum *q)
{
  constexpr std::size_t block = 256;
  double sum[block];
  for (std::size_t first = 0; first < samples; first += block)
  {
    const std::size_t n = std::min(block, samples - first);
    for (std::size_t i = 0; i < n; i++)
      sum[i] = 0.0;
    for (long j = 0; j < count; j++)
    {
      const double weight = weights[j].weight;
      const Quantum *row = p + static_cast<std::size_t>(j) * stride + first;
      for (std::size_t i = 0; i < n; i++)
        sum[i] += weight * row[i];
    }
    for (std::size_t i = 0; i < n; i++)
      q[first + i] = RoundToQuantum(sum[i]);
  }
}

#ifdef QUARLE_X86_KERNELS
namespace
{

QUARLE_TARGET_AVX2 inline void Store4(__m256d sum, Quantum *q)
{
  alignas(32) double values[4];
  _mm256_store_pd(values, sum);
  for (int k = 0; k < 4; k++)
    q[k] = RoundToQuantum(values[k]);
}

QUARLE_TARGET_AVX2 __attribute__((noinline)) void
FilterRowVector(const PixelPacket *p, const Span *spans, const ContributionInfo *list,
                unsigned long columns, PixelPacket *q)
{
  for (unsigned long x = 0; x < columns; x++)
  {
    const Span &span = spans[x];
    const ContributionInfo *weights = list + span.offset;
    const PixelPacket *source = p + span.start;
    __m256d sum = _mm256_setzero_pd();
    for (long j = 0; j < span.count; j++)
    {
      std::int32_t word;
      std::memcpy(&word, source + j, sizeof(word));
      const __m256d pixel = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(word)));
      sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(weights[j].weight), pixel));
    }
    Store4(sum, reinterpret_cast<Quantum *>(q + x));
  }
}

// Sixteen samples at a time keep their sums in registers while the rows go by.
// Both double kernels are never inlined: the single-precision kernels that
// call them near rounding edges are built for fused multiply-add.
QUARLE_TARGET_AVX2 __attribute__((noinline)) void
FilterColumnsVector(const Quantum *p, std::size_t stride, const ContributionInfo *weights,
                    long count, std::size_t samples, Quantum *q)
{
  std::size_t i = 0;
  for (; i + 16 <= samples; i += 16)
  {
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    const Quantum *row = p + i;
    for (long j = 0; j < count; j++, row += stride)
    {
      const __m256d weight = _mm256_set1_pd(weights[j].weight);
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row));
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(weight, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(bytes))));
      s1 = _mm256_add_pd(
          s1,
          _mm256_mul_pd(weight, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(bytes, 4)))));
      s2 = _mm256_add_pd(
          s2,
          _mm256_mul_pd(weight, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(bytes, 8)))));
      s3 = _mm256_add_pd(
          s3,
          _mm256_mul_pd(weight, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(bytes, 12)))));
    }
    Store4(s0, q + i);
    Store4(s1, q + i + 4);
    Store4(s2, q + i + 8);
    Store4(s3, q + i + 12);
  }
  if (i < samples)
    FilterColumnsPlain(p + i, stride, weights, count, samples - i, q + i);
}

// The vertical pass in single precision, for speed, with a proof that every
// sample still gets the value of the double sum: the single-precision sum
// lies within bound of the double one, so where it is further than bound
// from a rounding edge (a half) both round alike, and a sample closer to an
// edge is summed again in double precision.
constexpr long kLongestSingleList = 256;

// Eight samples from row + 8 k as floats.
QUARLE_TARGET_AVX2 inline __m256 EightAt(const Quantum *row, int k)
{
  return _mm256_cvtepi32_ps(
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(row + 8 * k))));
}

// Rounds sixteen single-precision sums to quanta at q; returns the lanes (one
// bit each) that lie within bound of a rounding edge.
QUARLE_TARGET_AVX2_FMA inline int RoundSixteen(__m256 s0, __m256 s1, __m256 limit, Quantum *q)
{
  const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
  const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f);
  const __m256 t0 = _mm256_add_ps(s0, half), t1 = _mm256_add_ps(s1, half);
  const __m256 f0 = _mm256_floor_ps(t0), f1 = _mm256_floor_ps(t1);
  // Distance of each value plus a half from the nearest whole number.
  const __m256 d0 = _mm256_min_ps(_mm256_sub_ps(t0, f0), _mm256_sub_ps(_mm256_add_ps(f0, one), t0));
  const __m256 d1 = _mm256_min_ps(_mm256_sub_ps(t1, f1), _mm256_sub_ps(_mm256_add_ps(f1, one), t1));
  const int close = _mm256_movemask_ps(_mm256_cmp_ps(d0, limit, _CMP_LE_OQ)) |
                    (_mm256_movemask_ps(_mm256_cmp_ps(d1, limit, _CMP_LE_OQ)) << 8);
  const __m256i v0 = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(f0, zero), top));
  const __m256i v1 = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(f1, zero), top));
  // The packs work within each half: put the eight words back in order.
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(v0, v1), 0xd8);
  const __m128i bytes =
      _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(q), bytes);
  return close;
}

QUARLE_TARGET_AVX2_FMA void FilterColumnsSingle(const Quantum *p, std::size_t stride,
                                                const ContributionInfo *weights, long count,
                                                std::size_t samples, Quantum *q)
{
  float single[kLongestSingleList];
  for (long j = 0; j < count; j++)
    single[j] = static_cast<float>(weights[j].weight);
  const __m256 limit = _mm256_set1_ps(SingleBoundOf(weights, count));
  std::size_t i = 0;
  // Sixty-four samples (a cache line of each source row) at a time: eight
  // sums in flight hide the latency of the multiply-adds.
  for (; i + 64 <= samples; i += 64)
  {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
    const Quantum *row = p + i;
    for (long j = 0; j < count; j++, row += stride)
    {
      // The rows are far apart: fetch each a few lines ahead.
      _mm_prefetch(reinterpret_cast<const char *>(row) + 256, _MM_HINT_T0);
      const __m256 weight = _mm256_set1_ps(single[j]);
      s0 = _mm256_fmadd_ps(weight, EightAt(row, 0), s0);
      s1 = _mm256_fmadd_ps(weight, EightAt(row, 1), s1);
      s2 = _mm256_fmadd_ps(weight, EightAt(row, 2), s2);
      s3 = _mm256_fmadd_ps(weight, EightAt(row, 3), s3);
      s4 = _mm256_fmadd_ps(weight, EightAt(row, 4), s4);
      s5 = _mm256_fmadd_ps(weight, EightAt(row, 5), s5);
      s6 = _mm256_fmadd_ps(weight, EightAt(row, 6), s6);
      s7 = _mm256_fmadd_ps(weight, EightAt(row, 7), s7);
    }
    const int close[4] = {
        RoundSixteen(s0, s1, limit, q + i), RoundSixteen(s2, s3, limit, q + i + 16),
        RoundSixteen(s4, s5, limit, q + i + 32), RoundSixteen(s6, s7, limit, q + i + 48)};
    // Near an edge the samples are summed again in double precision: the
    // vector form gives the plain form's values, sixteen at once.
    for (int k = 0; k < 4; k++)
      if (close[k] != 0)
        FilterColumnsVector(p + i + 16 * k, stride, weights, count, 16, q + i + 16 * k);
  }
  for (; i + 16 <= samples; i += 16)
  {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0;
    const Quantum *row = p + i;
    for (long j = 0; j < count; j++, row += stride)
    {
      const __m256 weight = _mm256_set1_ps(single[j]);
      const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(row));
      const __m128i high = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(row + 8));
      s0 = _mm256_fmadd_ps(weight, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(low)), s0);
      s1 = _mm256_fmadd_ps(weight, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(high)), s1);
    }
    if (RoundSixteen(s0, s1, limit, q + i) != 0)
      FilterColumnsVector(p + i, stride, weights, count, 16, q + i);
  }
  if (i < samples)
    FilterColumnsPlain(p + i, stride, weights, count, samples - i, q + i);
}

// The four samples of the pixel at a in the low half and of the one at b in
// the high half, as floats.
QUARLE_TARGET_AVX2_FMA inline __m256 PixelPair(const PixelPacket *a, const PixelPacket *b)
{
  std::int32_t first, second;
  std::memcpy(&first, a, sizeof(first));
  std::memcpy(&second, b, sizeof(second));
  const __m128i bytes = _mm_insert_epi32(_mm_cvtsi32_si128(first), second, 1);
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
}

// Rounds the sums of one pixel of each row to q0[x] and q1[x]; near an edge
// the pixel is summed again in double precision.
QUARLE_TARGET_AVX2_FMA inline void StorePixelPair(__m256 sum, float bound, const PixelPacket *p0,
                                                  const PixelPacket *p1, const Span &span,
                                                  const ContributionInfo *list, PixelPacket *q0,
                                                  PixelPacket *q1)
{
  const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
  const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f);
  const __m256 t = _mm256_add_ps(sum, half);
  const __m256 f = _mm256_floor_ps(t);
  const __m256 d = _mm256_min_ps(_mm256_sub_ps(t, f), _mm256_sub_ps(_mm256_add_ps(f, one), t));
  const int close = _mm256_movemask_ps(_mm256_cmp_ps(d, _mm256_set1_ps(bound), _CMP_LE_OQ));
  const __m256i values = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(f, zero), top));
  const __m128i words =
      _mm_packus_epi32(_mm256_castsi256_si128(values), _mm256_extracti128_si256(values, 1));
  const __m128i packed = _mm_packus_epi16(words, words);
  std::int32_t first = _mm_cvtsi128_si32(packed), second = _mm_extract_epi32(packed, 1);
  std::memcpy(q0, &first, sizeof(first));
  std::memcpy(q1, &second, sizeof(second));
  if ((close & 0x0f) != 0)
    FilterRowVector(p0, &span, list, 1, q0);
  if ((close & 0xf0) != 0)
    FilterRowVector(p1, &span, list, 1, q1);
}

// Two destination rows of the horizontal pass in single precision, checked
// against the same bound as the vertical pass: one pixel of each row per
// vector, both under the same weights.
QUARLE_TARGET_AVX2_FMA void FilterRowPairSingle(const PixelPacket *p0, const PixelPacket *p1,
                                                const float *pairs, const Span *spans,
                                                const ContributionInfo *list, const float *singles,
                                                const float *bounds, unsigned long columns,
                                                PixelPacket *q0, PixelPacket *q1)
{
  unsigned long x = 0;
  // Two destination columns at once: their sums are independent, so the
  // multiply-adds of one run while those of the other finish.
  for (; x + 1 < columns; x += 2)
  {
    const Span &span = spans[x], &next = spans[x + 1];
    const float *weights = singles + span.offset, *next_weights = singles + next.offset;
    const float *a = pairs + 8 * span.start, *c = pairs + 8 * next.start;
    __m256 sum = _mm256_setzero_ps(), next_sum = sum;
    const long both = std::min(span.count, next.count);
    long j = 0;
    for (; j < both; j++)
    {
      sum = _mm256_fmadd_ps(_mm256_set1_ps(weights[j]), _mm256_loadu_ps(a + 8 * j), sum);
      next_sum =
          _mm256_fmadd_ps(_mm256_set1_ps(next_weights[j]), _mm256_loadu_ps(c + 8 * j), next_sum);
    }
    for (long k = j; k < span.count; k++)
      sum = _mm256_fmadd_ps(_mm256_set1_ps(weights[k]), _mm256_loadu_ps(a + 8 * k), sum);
    for (long k = j; k < next.count; k++)
      next_sum =
          _mm256_fmadd_ps(_mm256_set1_ps(next_weights[k]), _mm256_loadu_ps(c + 8 * k), next_sum);
    StorePixelPair(sum, bounds[x], p0, p1, span, list, q0 + x, q1 + x);
    StorePixelPair(next_sum, bounds[x + 1], p0, p1, next, list, q0 + x + 1, q1 + x + 1);
  }
  for (; x < columns; x++)
  {
    const Span &span = spans[x];
    const float *weights = singles + span.offset;
    const float *a = pairs + 8 * span.start;
    __m256 sum = _mm256_setzero_ps();
    for (long j = 0; j < span.count; j++)
      sum = _mm256_fmadd_ps(_mm256_set1_ps(weights[j]), _mm256_loadu_ps(a + 8 * j), sum);
    StorePixelPair(sum, bounds[x], p0, p1, span, list, q0 + x, q1 + x);
  }
}

// Two source rows as floats, pixel by pixel: the four samples of row 0 then
// those of row 1, eight floats for each column.
QUARLE_TARGET_AVX2_FMA void WidenRowPair(const PixelPacket *p0, const PixelPacket *p1,
                                         unsigned long columns, float *pairs)
{
  for (unsigned long x = 0; x < columns; x++)
    _mm256_storeu_ps(pairs + 8 * x, PixelPair(p0 + x, p1 + x));
}

// The single-precision kernels need fused multiply-add beside AVX2.
bool SinglesRun()
{
  const cpu::CpuFeatures &features = cpu::CpuFeaturesInUse();
  return features.avx2 && features.fma;
}

} // namespace
#endif

void FilterRow(const PixelPacket *p, const Span *spans, const ContributionInfo *list,
               unsigned long columns, PixelPacket *q)
{
#ifdef QUARLE_X86_KERNELS
  if (cpu::CpuFeaturesInUse().avx2)
    return FilterRowVector(p, spans, list, columns, q);
#endif
  FilterRowPlain(p, spans, list, columns, q);
}

void FilterColumns(const Quantum *p, std::size_t stride, const ContributionInfo *weights,
                   long count, std::size_t samples, Quantum *q)
{
#ifdef QUARLE_X86_KERNELS
  if (count <= kLongestSingleList && SinglesRun())
    return FilterColumnsSingle(p, stride, weights, count, samples, q);
  if (cpu::CpuFeaturesInUse().avx2)
    return FilterColumnsVector(p, stride, weights, count, samples, q);
#endif
  FilterColumnsPlain(p, stride, weights, count, samples, q);
}

void FilterRowPairPlain(const PixelPacket *p0, const PixelPacket *p1, const Span *spans,
                        const ContributionInfo *list, unsigned long columns, PixelPacket *q0,
                        PixelPacket *q1)
{
  FilterRowPlain(p0, spans, list, columns, q0);
  FilterRowPlain(p1, spans, list, columns, q1);
}

void PlanRowPairs([[maybe_unused]] const Span *spans, [[maybe_unused]] std::size_t destinations,
                  [[maybe_unused]] const ContributionInfo *list,
                  [[maybe_unused]] std::size_t list_size,
                  [[maybe_unused]] unsigned long source_columns,
                  [[maybe_unused]] WorkingMemoryCharge *charge, RowPairPlan *plan)
{
  plan->single = false;
#ifdef QUARLE_X86_KERNELS
  if (!SinglesRun())
    return;
  std::size_t bytes;
  if (!CheckedMultiply(list_size + destinations, sizeof(float), &bytes) || !charge->Acquire(bytes))
    throw std::bad_alloc();
  plan->singles.resize(list_size);
  plan->bounds.resize(destinations);
  for (std::size_t i = 0; i < list_size; i++)
    plan->singles[i] = static_cast<float>(list[i].weight);
  for (std::size_t x = 0; x < destinations; x++)
    plan->bounds[x] = SingleBoundOf(list + spans[x].offset, spans[x].count);
  plan->pairs.resize(8 * static_cast<std::size_t>(source_columns));
  plan->single = true;
#endif
}

void FilterRowPair(const PixelPacket *p0, const PixelPacket *p1, const Span *spans,
                   const ContributionInfo *list, unsigned long columns, RowPairPlan *plan,
                   PixelPacket *q0, PixelPacket *q1)
{
#ifdef QUARLE_X86_KERNELS
  if (plan->single)
  {
    // pairs holds eight floats for each source column.
    WidenRowPair(p0, p1, static_cast<unsigned long>(plan->pairs.size() / 8), plan->pairs.data());
    FilterRowPairSingle(p0, p1, plan->pairs.data(), spans, list, plan->singles.data(),
                        plan->bounds.data(), columns, q0, q1);
    return;
  }
#endif
  (void)plan;
  FilterRow(p0, spans, list, columns, q0);
  FilterRow(p1, spans, list, columns, q1);
}

} // namespace resize
