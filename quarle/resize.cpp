// Changing the size of an image: the filtered two-pass resize with its table of
// weight functions, point sampling, area averaging, fixed doubling and
// halving, and thumbnails.
#include "quarle/handles.h"
#include "quarle/resize.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "quarle/cache.h"
#include "quarle/cpu.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/rowloop.h"

#ifdef QUARLE_X86_KERNELS
#include <immintrin.h>
#endif

namespace
{
constexpr double Pi = 3.141592653589793;

// The weight functions of the filter table; x is the distance in source
// pixels divided by the scale of the pass, support the row's own radius.
double Box(double x, double)
{
  return x >= -0.5 && x < 0.5 ? 1.0 : 0.0;
}

double Triangle(double x, double)
{
  if (x >= -1.0 && x < 0.0)
    return 1.0 + x;
  if (x >= 0.0 && x < 1.0)
    return 1.0 - x;
  return 0.0;
}

double Hermite(double x, double)
{
  if (x >= -1.0 && x < 1.0)
    return 2.0 * std::fabs(x) * x * x - 3.0 * x * x + 1.0;
  return 0.0;
}

double Hanning(double x, double)
{
  return 0.5 + 0.5 * std::cos(Pi * x);
}

double Hamming(double x, double)
{
  return 0.54 + 0.46 * std::cos(Pi * x);
}

double Blackman(double x, double)
{
  return 0.42 + 0.5 * std::cos(Pi * x) + 0.08 * std::cos(2.0 * Pi * x);
}

double Gaussian(double x, double)
{
  return std::exp(-2.0 * x * x) * std::sqrt(2.0 / Pi);
}

double Quadratic(double x, double)
{
  if (x >= -1.5 && x < -0.5)
    return 0.5 * (x + 1.5) * (x + 1.5);
  if (x >= -0.5 && x < 0.5)
    return 0.75 - x * x;
  if (x >= 0.5 && x < 1.5)
    return 0.5 * (x - 1.5) * (x - 1.5);
  return 0.0;
}

// Cubic B-spline.
double Cubic(double x, double)
{
  if (x >= -2.0 && x < -1.0)
    return (x + 2.0) * (x + 2.0) * (x + 2.0) / 6.0;
  if (x >= -1.0 && x < 0.0)
    return (-3.0 * x * x * x - 6.0 * x * x + 4.0) / 6.0;
  if (x >= 0.0 && x < 1.0)
    return (3.0 * x * x * x - 6.0 * x * x + 4.0) / 6.0;
  if (x >= 1.0 && x < 2.0)
    return (2.0 - x) * (2.0 - x) * (2.0 - x) / 6.0;
  return 0.0;
}

// Catmull-Rom.
double Catrom(double x, double)
{
  if (x >= -2.0 && x < -1.0)
    return (x * x * x + 5.0 * x * x + 8.0 * x + 4.0) / 2.0;
  if (x >= -1.0 && x < 0.0)
    return (-3.0 * x * x * x - 5.0 * x * x + 2.0) / 2.0;
  if (x >= 0.0 && x < 1.0)
    return (3.0 * x * x * x - 5.0 * x * x + 2.0) / 2.0;
  if (x >= 1.0 && x < 2.0)
    return (-x * x * x + 5.0 * x * x - 8.0 * x + 4.0) / 2.0;
  return 0.0;
}

// Mitchell-Netravali cubic with B = C = 1/3.
double Mitchell(double x, double)
{
  constexpr double a = 7.0 / 18.0, b = 10.0 / 3.0, c = 16.0 / 9.0, d = 7.0 / 6.0, e = 8.0 / 9.0;
  if (x >= -2.0 && x < -1.0)
    return a * x * x * x + 2.0 * x * x + b * x + c;
  if (x >= -1.0 && x < 0.0)
    return -d * x * x * x - 2.0 * x * x + e;
  if (x >= 0.0 && x < 1.0)
    return d * x * x * x - 2.0 * x * x + e;
  if (x >= 1.0 && x < 2.0)
    return -a * x * x * x + 2.0 * x * x - b * x + c;
  return 0.0;
}

double Sinc(double x)
{
  if (x == 0.0)
    return 1.0;
  return std::sin(Pi * x) / (Pi * x);
}

double Lanczos(double x, double)
{
  if (x >= -3.0 && x < 3.0)
    return Sinc(x) * Sinc(x / 3.0);
  return 0.0;
}

double BesselOrderOneScaled(double x)
{
  if (x == 0.0)
    return Pi / 4.0;
  return BesselOrderOne(Pi * x) / (2.0 * x);
}

double Bessel(double x, double support)
{
  return Blackman(x / support, support) * BesselOrderOneScaled(x);
}

double SincWindowed(double x, double support)
{
  return Blackman(x / support, support) * Sinc(x);
}

constexpr FilterInfo kFilters[] = {
    {Box, 0.0},       {Box, 0.0},       {Box, 0.5},       {Triangle, 1.0},
    {Hermite, 1.0},   {Hanning, 1.0},   {Hamming, 1.0},   {Blackman, 1.0},
    {Gaussian, 1.25}, {Quadratic, 1.5}, {Cubic, 2.0},     {Catrom, 2.0},
    {Mitchell, 2.0},  {Lanczos, 3.0},   {Bessel, 3.2383}, {SincWindowed, 4.0}};

// Polynomials in Horner form, highest coefficient first down to the constant.
template <std::size_t N> double Horner(const double (&c)[N], double x)
{
  double value = c[N - 1];
  for (std::size_t i = N - 1; i-- > 0;)
    value = value * x + c[i];
  return value;
}

// J1 for abs(x) < 8: x P(x^2)/Q(x^2).
double BesselSmall(double x)
{
  static constexpr double P[] = {
      5.811993540016061e+20,  -6.672106568924916e+19, 2.3164335806340024e+18,
      -3.588817569910106e+16, 290879526383477.56,     -1322983480332.1265,
      3413234182.3017006,     -4695753.530642996,     2701.1227108923235};
  static constexpr double Q[] = {
      1.1623987080032122e+21, 1.185770712190321e+19, 6.092061398917522e+16,
      208166122130760.75,     524371026216.76495,    1013863514.358674,
      1501793.5949985855,     1606.9315734814877,    1.0};
  const double y = x * x;
  return x * Horner(P, y) / Horner(Q, y);
}

double BesselP1(double z)
{
  static constexpr double N[] = {35224.66491336798,  62758.84524716128,  31353.963110915956,
                                 4985.4832060594335, 211.15291828539623, 1.2571716929145342};
  static constexpr double D[] = {35224.66491336798, 62694.34695935605,  31240.406381904104,
                                 4930.396490181089, 203.07751891347593, 1.0};
  return Horner(N, z) / Horner(D, z);
}

double BesselQ1(double z)
{
  static constexpr double N[] = {351.17519143035526, 721.0391804904475, 425.98730116544425,
                                 83.18989576738508,  4.568171629551227, 0.03532840052740124};
  static constexpr double D[] = {7491.737417180912,  15414.177339265098, 9152.231701516992,
                                 1811.1867005523513, 103.81875854621337, 1.0};
  return Horner(N, z) / Horner(D, z);
}

// Where one destination column (or row) reads: the first source index, the
// count, where its weights start in the pass's list, and the nearest source
// index (for the colormap indexes).
struct Span
{
  long start;
  long count;
  std::size_t offset;
  long nearest;
};

// The contribution lists of one pass, worked out once for every destination
// column (or row). A pass whose lists would be very large keeps only the
// spans and fills the weights of one destination at a time.
struct PassPlan
{
  double scale = 1.0;
  double support = 0.0;
  bool copies = false; // every destination pixel takes exactly one source pixel
  const FilterInfo *filter = nullptr;
  double factor = 1.0;
  std::vector<Span> spans;
  std::vector<ContributionInfo> list; // every destination's weights, or one
  bool whole = true;                  // list holds every destination's weights
  std::vector<float> singles;         // the weights in single precision
  std::vector<float> bounds;          // per destination: see SingleBound
};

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

// Above this many entries (16 bytes each) the lists are filled one destination
// at a time instead of once for the pass.
constexpr std::size_t kWholeListLimit = std::size_t{1} << 22;

// Fills list with the normalised weights of destination x.
void FillWeights(const PassPlan &plan, unsigned long x, const Span &span, ContributionInfo *list)
{
  const double center = (x + 0.5) / plan.factor;
  double density = 0.0;
  for (long j = 0; j < span.count; j++)
  {
    list[j].pixel = static_cast<std::int32_t>(span.start + j);
    list[j].weight = plan.filter->function(
        (static_cast<double>(span.start + j) - center + 0.5) / plan.scale, plan.filter->support);
    density += list[j].weight;
  }
  if (density != 0.0 && density != 1.0)
  {
    const double reciprocal = 1.0 / density;
    for (long j = 0; j < span.count; j++)
      list[j].weight *= reciprocal;
  }
}

// Works out the spans (and, when small enough, the weights) of a pass from
// source_size to destination_size; throws std::bad_alloc.
void PlanPass(double factor, const FilterInfo &filter, double blur, unsigned long source_size,
              unsigned long destination_size, PassPlan *plan)
{
  plan->filter = &filter;
  plan->factor = factor;
  plan->scale = blur * std::max(1.0 / factor, 1.0);
  plan->support = plan->scale * filter.support;
  plan->copies = !(plan->support > 0.5);
  if (plan->copies)
  {
    // A point pass: the support is widened a hair past one half so that each
    // destination pixel still meets exactly one source pixel.
    plan->scale = 1.0;
    plan->support = 0.500000000001;
  }
  plan->spans.resize(destination_size);
  std::size_t total = 0;
  long widest = 0;
  for (unsigned long x = 0; x < destination_size; x++)
  {
    const double center = (x + 0.5) / factor;
    const long start = static_cast<long>(std::max(center - plan->support + 0.5, 0.0));
    const long stop =
        static_cast<long>(std::min(center + plan->support + 0.5, static_cast<double>(source_size)));
    Span &span = plan->spans[x];
    span.start = start;
    span.count = stop - start;
    span.offset = total;
    span.nearest = std::min(std::max(static_cast<long>(center + 0.5), start), stop - 1);
    total += static_cast<std::size_t>(span.count);
    widest = std::max(widest, span.count);
  }
  plan->whole = total <= kWholeListLimit;
  if (!plan->whole)
  {
    plan->list.resize(static_cast<std::size_t>(widest));
    return;
  }
  plan->list.resize(total);
  for (unsigned long x = 0; x < destination_size; x++)
    FillWeights(*plan, x, plan->spans[x], plan->list.data() + plan->spans[x].offset);
}

// The weights of destination x: from the whole list, or filled now.
const ContributionInfo *WeightsOf(PassPlan &plan, unsigned long x)
{
  const Span &span = plan.spans[x];
  if (plan.whole)
    return plan.list.data() + span.offset;
  FillWeights(plan, x, span, plan.list.data());
  return plan.list.data();
}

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

__attribute__((target("avx2"))) inline void Store4(__m256d sum, Quantum *q)
{
  alignas(32) double values[4];
  _mm256_store_pd(values, sum);
  for (int k = 0; k < 4; k++)
    q[k] = RoundToQuantum(values[k]);
}

__attribute__((target("avx2"), noinline)) void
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
__attribute__((target("avx2"), noinline)) void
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
__attribute__((target("avx2"))) inline __m256 EightAt(const Quantum *row, int k)
{
  return _mm256_cvtepi32_ps(
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(row + 8 * k))));
}

// Rounds sixteen single-precision sums to quanta at q; returns the lanes (one
// bit each) that lie within bound of a rounding edge.
__attribute__((target("avx2,fma"))) inline int RoundSixteen(__m256 s0, __m256 s1, __m256 limit,
                                                            Quantum *q)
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

__attribute__((target("avx2,fma"))) void FilterColumnsSingle(const Quantum *p, std::size_t stride,
                                                             const ContributionInfo *weights,
                                                             long count, std::size_t samples,
                                                             Quantum *q)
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
__attribute__((target("avx2,fma"))) inline __m256 PixelPair(const PixelPacket *a,
                                                            const PixelPacket *b)
{
  std::int32_t first, second;
  std::memcpy(&first, a, sizeof(first));
  std::memcpy(&second, b, sizeof(second));
  const __m128i bytes = _mm_insert_epi32(_mm_cvtsi32_si128(first), second, 1);
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
}

// Rounds the sums of one pixel of each row to q0[x] and q1[x]; near an edge
// the pixel is summed again in double precision.
__attribute__((target("avx2,fma"))) inline void
StorePixelPair(__m256 sum, float bound, const PixelPacket *p0, const PixelPacket *p1,
               const Span &span, const ContributionInfo *list, PixelPacket *q0, PixelPacket *q1)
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
__attribute__((target("avx2,fma"))) void
FilterRowPairSingle(const PixelPacket *p0, const PixelPacket *p1, const float *pairs,
                    const Span *spans, const ContributionInfo *list, const float *singles,
                    const float *bounds, unsigned long columns, PixelPacket *q0, PixelPacket *q1)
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
__attribute__((target("avx2,fma"))) void WidenRowPair(const PixelPacket *p0, const PixelPacket *p1,
                                                      unsigned long columns, float *pairs)
{
  for (unsigned long x = 0; x < columns; x++)
    _mm256_storeu_ps(pairs + 8 * x, PixelPair(p0 + x, p1 + x));
}

// The single-precision kernels need fused multiply-add beside AVX2.
bool SinglesRun()
{
  const detail::CpuFeatures &cpu = detail::CpuFeaturesInUse();
  return cpu.avx2 && cpu.fma;
}
#endif

void FilterRow(const PixelPacket *p, const Span *spans, const ContributionInfo *list,
               unsigned long columns, PixelPacket *q)
{
#ifdef QUARLE_X86_KERNELS
  if (detail::CpuFeaturesInUse().avx2)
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
  if (detail::CpuFeaturesInUse().avx2)
    return FilterColumnsVector(p, stride, weights, count, samples, q);
#endif
  FilterColumnsPlain(p, stride, weights, count, samples, q);
}

// The progress of both passes: one step per destination column and row.
struct ResizeProgress
{
  std::int64_t counter = 0;
  std::uint64_t span = 0;
  ExceptionInfo *exception = nullptr;

  // Counts steps more; false when the hook asks to stop.
  bool Advance(std::uint64_t steps)
  {
    for (std::uint64_t i = 0; i < steps; i++, counter++)
      if (QuantumTick(counter, span) && !ReportProgress("Resize/Image", counter, span, exception))
        return false;
    return true;
  }
};

// The destination class of a pass; a copying pass keeps a PseudoClass source's
// colormap indexes.
void SetPassClass(const Image *source, Image *destination, const PassPlan &plan)
{
  destination->storage_class = plan.copies ? source->storage_class : DirectClass;
}

#ifdef QUARLE_X86_KERNELS
// The single-precision weights and their bounds for a whole list.
void PlanSingles(PassPlan *plan)
{
  plan->singles.resize(plan->list.size());
  plan->bounds.resize(plan->spans.size());
  for (std::size_t i = 0; i < plan->list.size(); i++)
    plan->singles[i] = static_cast<float>(plan->list[i].weight);
  for (std::size_t x = 0; x < plan->spans.size(); x++)
    plan->bounds[x] =
        SingleBoundOf(plan->list.data() + plan->spans[x].offset, plan->spans[x].count);
}
#endif

// Source to destination of the same rows with factor on the columns; false
// when a row cannot be read or written or the progress hook stops it.
bool HorizontalFilter(const Image *source, Image *destination, double factor,
                      const FilterInfo &filter, double blur, ResizeProgress *progress,
                      ExceptionInfo *exception)
{
  PassPlan plan;
  PlanPass(factor, filter, blur, source->columns, destination->columns, &plan);
  SetPassClass(source, destination, plan);
  const unsigned long columns = destination->columns;
  std::vector<ContributionInfo> row_list;
  std::vector<Span> row_spans;
  if (!plan.whole)
  {
    // Each row then works from lists that are filled as it goes.
    row_spans = plan.spans;
    for (Span &span : row_spans)
      span.offset = 0;
  }
#ifdef QUARLE_X86_KERNELS
  const bool in_pairs = plan.whole && SinglesRun();
  std::vector<float> pairs; // two source rows as floats
  if (in_pairs)
  {
    pairs.resize(8 * static_cast<std::size_t>(source->columns));
    PlanSingles(&plan);
  }
#endif
  std::uint64_t reported = 0;
  for (unsigned long y = 0; y < destination->rows; y++)
  {
#ifdef QUARLE_X86_KERNELS
    if (in_pairs && y + 1 < destination->rows)
    {
      // Two rows at once, both read and written in one region each.
      const PixelPacket *p =
          AcquireImagePixels(source, 0, static_cast<long>(y), source->columns, 2, exception);
      if (p == nullptr)
        return false;
      const IndexPacket *source_indexes = GetIndexes(source);
      PixelPacket *q = SetImagePixels(destination, 0, static_cast<long>(y), columns, 2);
      if (q == nullptr)
        return false;
      WidenRowPair(p, p + source->columns, source->columns, pairs.data());
      FilterRowPairSingle(p, p + source->columns, pairs.data(), plan.spans.data(), plan.list.data(),
                          plan.singles.data(), plan.bounds.data(), columns, q, q + columns);
      IndexPacket *indexes = GetIndexes(destination);
      if (indexes != nullptr && source_indexes != nullptr)
        for (unsigned long i = 0; i < 2; i++)
          for (unsigned long x = 0; x < columns; x++)
            indexes[i * columns + x] =
                source_indexes[i * source->columns +
                               static_cast<unsigned long>(plan.spans[x].nearest)];
      if (!SyncImagePixels(destination))
        return false;
      y++;
      const std::uint64_t done = static_cast<std::uint64_t>(static_cast<unsigned __int128>(y + 1) *
                                                            columns / destination->rows);
      if (!progress->Advance(done - reported))
        return false;
      reported = done;
      continue;
    }
#endif
    const PixelPacket *p =
        AcquireImagePixels(source, 0, static_cast<long>(y), source->columns, 1, exception);
    if (p == nullptr)
      return false;
    const IndexPacket *source_indexes = GetIndexes(source);
    PixelPacket *q = SetImagePixels(destination, 0, static_cast<long>(y), columns, 1);
    if (q == nullptr)
      return false;
    if (plan.whole)
      FilterRow(p, plan.spans.data(), plan.list.data(), columns, q);
    else
      for (unsigned long x = 0; x < columns; x++)
        FilterRow(p, &row_spans[x], WeightsOf(plan, x), 1, q + x);
    IndexPacket *indexes = GetIndexes(destination);
    if (indexes != nullptr && source_indexes != nullptr)
      for (unsigned long x = 0; x < columns; x++)
        indexes[x] = source_indexes[plan.spans[x].nearest];
    if (!SyncImagePixels(destination))
      return false;
    // The pass counts one step per destination column: the steps are spread
    // over the rows in order.
    const std::uint64_t done = static_cast<std::uint64_t>(static_cast<unsigned __int128>(y + 1) *
                                                          columns / destination->rows);
    if (!progress->Advance(done - reported))
      return false;
    reported = done;
  }
  return progress->Advance(columns - reported);
}

// Source to destination of the same columns with factor on the rows.
bool VerticalFilter(const Image *source, Image *destination, double factor,
                    const FilterInfo &filter, double blur, ResizeProgress *progress,
                    ExceptionInfo *exception)
{
  PassPlan plan;
  PlanPass(factor, filter, blur, source->rows, destination->rows, &plan);
  SetPassClass(source, destination, plan);
  const unsigned long columns = destination->columns;
  for (unsigned long y = 0; y < destination->rows; y++)
  {
    const Span &span = plan.spans[y];
    const PixelPacket *p = AcquireImagePixels(source, 0, span.start, columns,
                                              static_cast<unsigned long>(span.count), exception);
    if (p == nullptr)
      return false;
    const IndexPacket *source_indexes = GetIndexes(source);
    const ContributionInfo *weights = WeightsOf(plan, y);
    PixelPacket *q = SetImagePixels(destination, 0, static_cast<long>(y), columns, 1);
    if (q == nullptr)
      return false;
    FilterColumns(reinterpret_cast<const Quantum *>(p), 4 * static_cast<std::size_t>(columns),
                  weights, span.count, 4 * static_cast<std::size_t>(columns),
                  reinterpret_cast<Quantum *>(q));
    IndexPacket *indexes = GetIndexes(destination);
    if (indexes != nullptr && source_indexes != nullptr)
      std::memcpy(indexes,
                  source_indexes + static_cast<std::size_t>(span.nearest - span.start) * columns,
                  columns);
    if (!SyncImagePixels(destination))
      return false;
    if (!progress->Advance(1))
      return false;
  }
  return true;
}

#ifdef QUARLE_X86_KERNELS
// Both passes, the vertical one first, two rows at a time: each pair of rows
// of the vertical pass (rounded to quanta as that pass stores them) goes at
// once through the horizontal pass into the result, so the image between the
// passes is never made whole. Only for images without colormap indexes, with
// a horizontal pass whose lists are planned whole. The progress steps are
// those of the two passes in their order.
bool FilterBothPasses(const Image *image, Image *result, PassPlan *down, PassPlan *across,
                      ResizeProgress *progress, ExceptionInfo *exception)
{
  const unsigned long width = image->columns, columns = result->columns;
  result->storage_class = DirectClass;
  PlanSingles(across);
  std::vector<PixelPacket> between(2 * static_cast<std::size_t>(width));
  std::vector<float> pairs(8 * static_cast<std::size_t>(width));
  for (unsigned long y = 0; y < result->rows; y += 2)
  {
    const unsigned long n = std::min(result->rows - y, 2UL);
    for (unsigned long k = 0; k < n; k++)
    {
      const Span &span = down->spans[y + k];
      const PixelPacket *p = AcquireImagePixels(image, 0, span.start, width,
                                                static_cast<unsigned long>(span.count), exception);
      if (p == nullptr)
        return false;
      FilterColumns(reinterpret_cast<const Quantum *>(p), 4 * static_cast<std::size_t>(width),
                    WeightsOf(*down, y + k), span.count, 4 * static_cast<std::size_t>(width),
                    reinterpret_cast<Quantum *>(between.data() + k * width));
    }
    PixelPacket *q = SetImagePixels(result, 0, static_cast<long>(y), columns, n);
    if (q == nullptr)
      return false;
    const PixelPacket *p0 = between.data(), *p1 = p0 + width;
    if (n == 2)
    {
      WidenRowPair(p0, p1, width, pairs.data());
      FilterRowPairSingle(p0, p1, pairs.data(), across->spans.data(), across->list.data(),
                          across->singles.data(), across->bounds.data(), columns, q, q + columns);
    }
    else
      FilterRow(p0, across->spans.data(), across->list.data(), columns, q);
    if (!SyncImagePixels(result))
      return false;
    if (!progress->Advance(n))
      return false;
  }
  return progress->Advance(columns);
}
#endif

bool ThrowZeroSize(ExceptionInfo *exception)
{
  return ThrowException(exception, ImageError, "UnableToResizeImage", "NegativeOrZeroImageSize");
}

// Four double samples of a pixel, for area averaging.
struct Sum4
{
  double red = 0.0, green = 0.0, blue = 0.0, opacity = 0.0;
};

inline Sum4 ToSum(const PixelPacket &p)
{
  return Sum4{static_cast<double>(p.red), static_cast<double>(p.green), static_cast<double>(p.blue),
              static_cast<double>(p.opacity)};
}
} // namespace

const FilterInfo &GetFilterInfo(FilterType filter)
{
  const int index = static_cast<int>(filter);
  if (index < 0 || index >= static_cast<int>(std::size(kFilters)))
    return kFilters[0];
  return kFilters[index];
}

double BesselOrderOne(double x)
{
  if (x == 0.0)
    return 0.0;
  const double p = std::fabs(x);
  double value;
  if (p < 8.0)
    value = BesselSmall(p);
  else
  {
    const double q = 8.0 / p;
    const double z = q * q;
    value = std::sqrt(2.0 / (Pi * p)) *
            (BesselP1(z) * (std::sin(p) - std::cos(p)) / std::sqrt(2.0) +
             q * BesselQ1(z) * (std::sin(p) + std::cos(p)) / std::sqrt(2.0));
  }
  return x < 0.0 ? -value : value;
}

Image *ResizeImage(const Image *image, unsigned long columns, unsigned long rows, FilterType filter,
                   double blur, ExceptionInfo *exception)
{
  if (columns == 0 || rows == 0 || image->columns == 0 || image->rows == 0)
  {
    ThrowZeroSize(exception);
    return nullptr;
  }
  if (columns == image->columns && rows == image->rows && blur == 1.0)
    return CloneImage(image, 0, 0, true, exception);
  ImagePtr result(CloneImage(image, columns, rows, true, exception));
  if (result == nullptr)
    return nullptr;
  const double x_factor = static_cast<double>(columns) / image->columns;
  const double y_factor = static_cast<double>(rows) / image->rows;
  if (filter == UndefinedFilter)
    filter = image->storage_class == PseudoClass || image->matte != 0 || x_factor * y_factor > 1.0
                 ? MitchellFilter
                 : LanczosFilter;
  const FilterInfo &info = GetFilterInfo(filter);
  ResizeProgress progress;
  progress.span = static_cast<std::uint64_t>(columns) + rows;
  progress.exception = exception;
  bool status = false;
  try
  {
    const bool horizontal_first = static_cast<double>(columns) * (image->rows + rows) >
                                  static_cast<double>(rows) * (image->columns + columns);
#ifdef QUARLE_X86_KERNELS
    if (!horizontal_first && image->storage_class == DirectClass &&
        image->colorspace != CMYKColorspace && SinglesRun())
    {
      PassPlan down, across;
      PlanPass(y_factor, info, blur, image->rows, rows, &down);
      PlanPass(x_factor, info, blur, image->columns, columns, &across);
      if (across.whole)
      {
        if (!FilterBothPasses(image, result.get(), &down, &across, &progress, exception))
        {
          ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                         "UnableToResizeImage");
          return nullptr;
        }
        return result.release();
      }
    }
#endif
    ImagePtr between(horizontal_first
                         ? CloneImage(result.get(), columns, image->rows, true, exception)
                         : CloneImage(result.get(), image->columns, rows, true, exception));
    if (between == nullptr)
      return nullptr;
    // Both passes must finish: a half-resized image is no result.
    if (horizontal_first)
      status =
          HorizontalFilter(image, between.get(), x_factor, info, blur, &progress, exception) &&
          VerticalFilter(between.get(), result.get(), y_factor, info, blur, &progress, exception);
    else
      status =
          VerticalFilter(image, between.get(), y_factor, info, blur, &progress, exception) &&
          HorizontalFilter(between.get(), result.get(), x_factor, info, blur, &progress, exception);
  }
  catch (const std::bad_alloc &)
  {
    status = false;
  }
  if (!status)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", "UnableToResizeImage");
    return nullptr;
  }
  return result.release();
}

Image *ZoomImage(const Image *image, unsigned long columns, unsigned long rows,
                 ExceptionInfo *exception)
{
  return ResizeImage(image, columns, rows, image->filter, image->blur, exception);
}

Image *SampleImage(const Image *image, unsigned long columns, unsigned long rows,
                   ExceptionInfo *exception)
{
  if (columns == 0 || rows == 0 || image->columns == 0 || image->rows == 0)
  {
    ThrowZeroSize(exception);
    return nullptr;
  }
  if (columns == image->columns && rows == image->rows)
    return CloneImage(image, 0, 0, true, exception);
  ImagePtr result(CloneImage(image, columns, rows, true, exception));
  if (result == nullptr)
    return nullptr;
  std::vector<PixelPacket> row;
  std::vector<IndexPacket> row_indexes;
  std::vector<unsigned long> x_offset;
  try
  {
    row.resize(image->columns);
    row_indexes.resize(image->columns);
    x_offset.resize(columns);
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", "UnableToSampleImage");
    return nullptr;
  }
  for (unsigned long x = 0; x < columns; x++)
    x_offset[x] = static_cast<unsigned long>(x * static_cast<double>(image->columns) / columns);
  bool have_indexes = false;
  long last = -1;
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(result.get(), 0, static_cast<long>(y), columns, 1);
    if (q == nullptr)
      break;
    const long j = static_cast<long>(y * static_cast<double>(image->rows) / rows);
    if (j != last)
    {
      const PixelPacket *p = AcquireImagePixels(image, 0, j, image->columns, 1, exception);
      if (p == nullptr)
        break;
      std::memcpy(row.data(), p, image->columns * sizeof(PixelPacket));
      const IndexPacket *source_indexes = GetIndexes(image);
      have_indexes = source_indexes != nullptr;
      if (have_indexes)
        std::memcpy(row_indexes.data(), source_indexes, image->columns);
      last = j;
    }
    for (unsigned long x = 0; x < columns; x++)
      q[x] = row[x_offset[x]];
    IndexPacket *indexes = GetIndexes(result.get());
    if (indexes != nullptr && have_indexes)
      for (unsigned long x = 0; x < columns; x++)
        indexes[x] = row_indexes[x_offset[x]];
    if (!SyncImagePixels(result.get()))
      break;
    if (QuantumTick(static_cast<std::int64_t>(y), rows) &&
        !ReportProgress("Sample/Image", static_cast<std::int64_t>(y), rows, exception))
      break;
  }
  return result.release();
}

Image *ScaleImage(const Image *image, unsigned long columns, unsigned long rows,
                  ExceptionInfo *exception)
{
  if (columns == 0 || rows == 0 || image->columns == 0 || image->rows == 0)
  {
    ThrowZeroSize(exception);
    return nullptr;
  }
  ImagePtr result(CloneImage(image, columns, rows, true, exception));
  if (result == nullptr)
    return nullptr;
  result->storage_class = DirectClass;
  const unsigned long source_columns = image->columns;
  std::vector<Sum4> x_vector, scanline_buffer, scale_scanline, y_vector;
  try
  {
    x_vector.resize(source_columns);
    if (rows != image->rows)
      scanline_buffer.resize(source_columns);
    scale_scanline.resize(columns);
    y_vector.resize(source_columns);
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", "UnableToScaleImage");
    return nullptr;
  }
  std::vector<Sum4> &scanline = rows == image->rows ? x_vector : scanline_buffer;
  unsigned long rows_read = 0;
  auto read_row = [&]() -> bool
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(rows_read), source_columns, 1, exception);
    if (p == nullptr)
      return false;
    for (unsigned long x = 0; x < source_columns; x++)
      x_vector[x] = ToSum(p[x]);
    rows_read++;
    return true;
  };
  bool next_row = true;
  double y_span = 1.0;
  double y_scale = static_cast<double>(rows) / image->rows;
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(result.get(), 0, static_cast<long>(y), columns, 1);
    if (q == nullptr)
      break;
    if (rows == image->rows)
    {
      if (rows_read >= image->rows || !read_row())
        break;
    }
    else
    {
      bool failed = false;
      while (y_scale < y_span)
      {
        if (next_row && rows_read < image->rows && !read_row())
        {
          failed = true;
          break;
        }
        for (unsigned long x = 0; x < source_columns; x++)
        {
          y_vector[x].red += y_scale * x_vector[x].red;
          y_vector[x].green += y_scale * x_vector[x].green;
          y_vector[x].blue += y_scale * x_vector[x].blue;
          y_vector[x].opacity += y_scale * x_vector[x].opacity;
        }
        y_span -= y_scale;
        y_scale = static_cast<double>(rows) / image->rows;
        next_row = true;
      }
      if (failed)
        break;
      if (next_row && rows_read < image->rows)
      {
        if (!read_row())
          break;
        next_row = false;
      }
      for (unsigned long x = 0; x < source_columns; x++)
      {
        scanline[x].red = std::min(y_vector[x].red + y_span * x_vector[x].red, 255.0);
        scanline[x].green = std::min(y_vector[x].green + y_span * x_vector[x].green, 255.0);
        scanline[x].blue = std::min(y_vector[x].blue + y_span * x_vector[x].blue, 255.0);
        scanline[x].opacity = std::min(y_vector[x].opacity + y_span * x_vector[x].opacity, 255.0);
        y_vector[x] = Sum4{};
      }
      y_scale -= y_span;
      if (y_scale <= 0)
      {
        y_scale = static_cast<double>(rows) / image->rows;
        next_row = true;
      }
      y_span = 1.0;
    }
    const std::vector<Sum4> *out = &scanline;
    if (columns != source_columns)
    {
      // Every output position is checked against the row: rounding may ask
      // for one column more than the row holds.
      Sum4 sum;
      bool next_column = false;
      double x_span = 1.0;
      unsigned long t = 0;
      std::fill(scale_scanline.begin(), scale_scanline.end(), Sum4{});
      auto add = [&sum](double scale, const Sum4 &s)
      {
        sum.red += scale * s.red;
        sum.green += scale * s.green;
        sum.blue += scale * s.blue;
        sum.opacity += scale * s.opacity;
      };
      auto store = [&]()
      {
        if (t < columns)
          scale_scanline[t] = Sum4{std::min(sum.red, 255.0), std::min(sum.green, 255.0),
                                   std::min(sum.blue, 255.0), std::min(sum.opacity, 255.0)};
      };
      for (unsigned long x = 0; x < source_columns; x++)
      {
        double x_scale = static_cast<double>(columns) / source_columns;
        while (x_scale >= x_span)
        {
          if (next_column)
          {
            sum = Sum4{};
            t++;
          }
          add(x_span, scanline[x]);
          store();
          x_scale -= x_span;
          x_span = 1.0;
          next_column = true;
        }
        if (x_scale > 0)
        {
          if (next_column)
          {
            sum = Sum4{};
            next_column = false;
            t++;
          }
          add(x_scale, scanline[x]);
          x_span -= x_scale;
        }
      }
      if (x_span > 0)
        add(x_span, scanline[source_columns - 1]);
      if (!next_column)
        store();
      out = &scale_scanline;
    }
    for (unsigned long x = 0; x < columns; x++)
    {
      const Sum4 &s = (*out)[x];
      q[x].red = static_cast<Quantum>(static_cast<long>(s.red + 0.5));
      q[x].green = static_cast<Quantum>(static_cast<long>(s.green + 0.5));
      q[x].blue = static_cast<Quantum>(static_cast<long>(s.blue + 0.5));
      q[x].opacity = static_cast<Quantum>(static_cast<long>(s.opacity + 0.5));
    }
    if (!SyncImagePixels(result.get()))
      break;
    if (QuantumTick(static_cast<std::int64_t>(y), rows) &&
        !ReportProgress("Scale/Image", static_cast<std::int64_t>(y), rows, exception))
      break;
  }
  return result.release();
}

Image *MagnifyImage(const Image *image, ExceptionInfo *exception)
{
  const unsigned long columns = image->columns, rows = image->rows;
  if (columns == 0 || rows == 0)
  {
    ThrowZeroSize(exception);
    return nullptr;
  }
  ImagePtr result(CloneImage(image, 2 * columns, 2 * rows, true, exception));
  if (result == nullptr)
    return nullptr;
  result->storage_class = DirectClass;
  Image *magnified = result.get();
  const unsigned long width = 2 * columns;
  std::vector<PixelPacket> scanline;
  try
  {
    scanline.resize(width);
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", "UnableToMagnifyImage");
    return nullptr;
  }
  auto half = [](unsigned int a, unsigned int b) { return static_cast<Quantum>((a + b + 1) / 2); };
  // The source rows are doubled across, bottom up, so that no row is
  // overwritten before it is read.
  bool ok = true;
  for (unsigned long y = rows; ok && y-- > 0;)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), columns, 1, exception);
    PixelPacket *q =
        p == nullptr ? nullptr : SetImagePixels(magnified, 0, static_cast<long>(2 * y), width, 1);
    if (q == nullptr)
    {
      ok = false;
      break;
    }
    std::memcpy(scanline.data(), p, columns * sizeof(PixelPacket));
    const PixelPacket *s = scanline.data();
    for (unsigned long x = 0; x + 1 < columns; x++)
    {
      q[2 * x] = s[x];
      q[2 * x + 1].red = half(s[x].red, s[x + 1].red);
      q[2 * x + 1].green = half(s[x].green, s[x + 1].green);
      q[2 * x + 1].blue = half(s[x].blue, s[x + 1].blue);
      q[2 * x + 1].opacity = half(s[x].opacity, s[x + 1].opacity);
    }
    q[width - 2] = s[columns - 1];
    q[width - 1] = s[columns - 1];
    ok = SyncImagePixels(magnified);
  }
  for (unsigned long y = 0; ok && y < rows; y++)
  {
    const unsigned long k = std::min(rows - y, 3UL);
    PixelPacket *p = GetImagePixels(magnified, 0, static_cast<long>(2 * y), width, k);
    if (p == nullptr)
      break;
    PixelPacket *q = k > 1 ? p + width : p;
    const PixelPacket *r = k > 2 ? p + 2 * width : p;
    auto quad = [](unsigned int a, unsigned int b, unsigned int c, unsigned int d)
    { return static_cast<Quantum>((a + b + c + d + 2) / 4); };
    for (unsigned long x = 0; x + 1 < columns; x++)
    {
      const unsigned long i = 2 * x;
      q[i].red = half(p[i].red, r[i].red);
      q[i].green = half(p[i].green, r[i].green);
      q[i].blue = half(p[i].blue, r[i].blue);
      q[i].opacity = half(p[i].opacity, r[i].opacity);
      q[i + 1].red = quad(p[i].red, p[i + 2].red, r[i].red, r[i + 2].red);
      q[i + 1].green = quad(p[i].green, p[i + 2].green, r[i].green, r[i + 2].green);
      q[i + 1].blue = quad(p[i].blue, p[i + 2].blue, r[i].blue, r[i + 2].blue);
      q[i + 1].opacity = quad(p[i].opacity, p[i + 2].opacity, r[i].opacity, r[i + 2].opacity);
    }
    for (unsigned long i = width - 2; i < width; i++)
    {
      q[i].red = half(p[i].red, r[i].red);
      q[i].green = half(p[i].green, r[i].green);
      q[i].blue = half(p[i].blue, r[i].blue);
      q[i].opacity = half(p[i].opacity, r[i].opacity);
    }
    if (!SyncImagePixels(magnified))
      break;
    if (QuantumTick(static_cast<std::int64_t>(y), rows) &&
        !ReportProgress("Magnify/Image", static_cast<std::int64_t>(y), rows, exception))
      break;
  }
  const PixelPacket *p =
      AcquireImagePixels(magnified, 0, static_cast<long>(2 * rows - 2), width, 1, exception);
  if (p != nullptr)
  {
    std::memcpy(scanline.data(), p, width * sizeof(PixelPacket));
    PixelPacket *q = SetImagePixels(magnified, 0, static_cast<long>(2 * rows - 1), width, 1);
    if (q == nullptr)
      return nullptr;
    std::memcpy(q, scanline.data(), width * sizeof(PixelPacket));
    if (!SyncImagePixels(magnified))
    {
      GetImageException(magnified, exception);
      return nullptr;
    }
  }
  return result.release();
}

Image *MinifyImage(const Image *image, ExceptionInfo *exception)
{
  if (image->columns == 0 || image->rows == 0)
  {
    ThrowZeroSize(exception);
    return nullptr;
  }
  const unsigned long columns = image->columns < 4 ? 1 : image->columns / 2;
  const unsigned long rows = image->rows < 4 ? 1 : image->rows / 2;
  ImagePtr result(CloneImage(image, columns, rows, true, exception));
  if (result == nullptr)
    return nullptr;
  result->storage_class = DirectClass;
  static constexpr unsigned int kWeights[4][4] = {
      {3, 7, 7, 3}, {7, 15, 15, 7}, {7, 15, 15, 7}, {3, 7, 7, 3}};
  const unsigned long width = image->columns + 4;
  for (unsigned long y = 0; y < rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, -2, 2 * static_cast<long>(y) - 2, width, 4, exception);
    PixelPacket *q =
        p == nullptr ? nullptr : SetImagePixels(result.get(), 0, static_cast<long>(y), columns, 1);
    if (q == nullptr)
      break;
    for (unsigned long x = 0; x < columns; x++)
    {
      // Block columns 2x - 2 .. 2x + 1 sit at 2x .. 2x + 3 of the region.
      unsigned int red = 0, green = 0, blue = 0, opacity = 0;
      for (unsigned long i = 0; i < 4; i++)
      {
        const PixelPacket *s = p + i * width + 2 * x;
        for (unsigned long j = 0; j < 4; j++)
        {
          red += kWeights[i][j] * s[j].red;
          green += kWeights[i][j] * s[j].green;
          blue += kWeights[i][j] * s[j].blue;
          opacity += kWeights[i][j] * s[j].opacity;
        }
      }
      // The weights add up to 128; + 64 rounds the quotient half up.
      q[x].red = static_cast<Quantum>((red + 64) / 128);
      q[x].green = static_cast<Quantum>((green + 64) / 128);
      q[x].blue = static_cast<Quantum>((blue + 64) / 128);
      q[x].opacity = static_cast<Quantum>((opacity + 64) / 128);
    }
    if (!SyncImagePixels(result.get()))
      break;
    if (QuantumTick(static_cast<std::int64_t>(y), rows) &&
        !ReportProgress("Minify/Image", static_cast<std::int64_t>(y), rows, exception))
      break;
  }
  return result.release();
}

Image *ThumbnailImage(const Image *image, unsigned long columns, unsigned long rows,
                      ExceptionInfo *exception)
{
  if (image->columns == 0 || image->rows == 0)
  {
    ThrowZeroSize(exception);
    return nullptr;
  }
  const double x_factor = static_cast<double>(columns) / image->columns;
  const double y_factor = static_cast<double>(rows) / image->rows;
  if (x_factor * y_factor > 0.1)
    return ResizeImage(image, columns, rows, BoxFilter, image->blur, exception);
  if (columns > ULONG_MAX / 5 || rows > ULONG_MAX / 5)
  {
    ThrowZeroSize(exception);
    return nullptr;
  }
  ImagePtr sample(SampleImage(image, 5 * columns, 5 * rows, exception));
  if (sample == nullptr)
    return nullptr;
  Image *thumbnail = ResizeImage(sample.get(), columns, rows, BoxFilter, sample->blur, exception);
  if (thumbnail == nullptr)
    return nullptr;
  ReleaseMemory(&thumbnail->color_profile.info);
  thumbnail->color_profile.length = 0;
  ReleaseMemory(&thumbnail->iptc_profile.info);
  thumbnail->iptc_profile.length = 0;
  if (thumbnail->generic_profile != nullptr)
  {
    for (unsigned long i = 0; i < thumbnail->generic_profiles; i++)
    {
      ReleaseMemory(&thumbnail->generic_profile[i].name);
      ReleaseMemory(&thumbnail->generic_profile[i].info);
    }
    ReleaseMemory(&thumbnail->generic_profile);
  }
  thumbnail->generic_profiles = 0;
  return thumbnail;
}
