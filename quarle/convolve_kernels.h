// The vector kernels of the kernel filters (ConvolveImage, BlurImage and the
// unsharp mask): single-precision passes, the bounds that prove their rounded
// results equal to the double sums of the plain loops, and the wide forms of
// the unsharp mask's rule.
#ifndef QUARLE_CONVOLVE_KERNELS_H
#define QUARLE_CONVOLVE_KERNELS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>
#include <vector>

#include "quarle/effect_frame.h"

struct ExceptionInfo;
struct Image;

namespace detail
{
#ifdef QUARLE_X86_KERNELS
// The unit roundoff of single precision: one rounding moves a value by at
// most this fraction of itself.
constexpr double kSingleRoundoff = 0x1p-24;

// A sample's single-precision sum t (the sum plus a half) may lie at most
// scale * t + floor from the double sum plus a half of the plain loop; a
// sample whose t lies closer than that to an integer takes the exact sum.
// The scale only serves sums of non-negative terms (t is never negative).
struct SingleLimit
{
  float scale = 0.0f;
  float floor = 0.0f;
};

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
  return limit;
}

// Eight single sums rounded as RoundSingles does, where the limit of a
// rounding edge grows with the value: scale * (sum + 0.5) + floor.
__attribute__((target("avx2,fma"))) inline __m128i RoundWithin(__m256 sum, __m256 scale,
                                                               __m256 floor, int *close)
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

// The passes work in blocks of this many outputs: lines are read and outputs
// written up to the count rounded up to it.
constexpr std::size_t kPassBlock = 64;

// Whether the sixteen-lane passes run here (AVX-512 F and BW with fused
// multiply-add, not below cpu::KernelWidth::Widest).
inline bool WidePassesRun()
{
  const cpu::CpuFeatures &features = cpu::CpuFeaturesInUse();
  return features.avx512f && features.avx512bw && features.fma;
}

// Eight values from p as singles: samples (bytes) or singles.
__attribute__((target("avx2"))) inline __m256 LoadEight(const float *p)
{
  return _mm256_loadu_ps(p);
}

__attribute__((target("avx2"))) inline __m256 LoadEight(const Quantum *p)
{
  return _mm256_cvtepi32_ps(
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
}

// The sums of eight values from a and b as singles: exact for samples.
__attribute__((target("avx2"))) inline __m256 LoadPair(const float *a, const float *b)
{
  return _mm256_add_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b));
}

__attribute__((target("avx2"))) inline __m256 LoadPair(const Quantum *a, const Quantum *b)
{
  return _mm256_cvtepi32_ps(_mm256_add_epi32(
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(a))),
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(b)))));
}

// FilterPass with eight lanes.
template <bool Fold, PassOutput Output, typename Line, typename Exact>
__attribute__((target("avx2,fma"))) void FilterPassNarrow(const float *weights, std::size_t taps,
                                                          std::size_t count, Line line,
                                                          SingleLimit limit, Exact exact, void *out)
{
  const std::size_t h = taps / 2;
  const __m256 scale = _mm256_set1_ps(limit.scale), floor = _mm256_set1_ps(limit.floor);
  for (std::size_t i = 0; i < count; i += 32)
  {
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
}

// Sixteen samples from p as singles, and the sums of sixteen from a and b.
// The masked conversions with every lane on spare the compiler an undefined
// source operand it warns about.
__attribute__((target("avx512f"))) inline __m512i WidenSixteen(const Quantum *p)
{
  return _mm512_mask_cvtepu8_epi32(_mm512_setzero_si512(), 0xFFFF,
                                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

__attribute__((target("avx512f"))) inline __m512 LoadSixteen(const float *p)
{
  return _mm512_loadu_ps(p);
}

__attribute__((target("avx512f"))) inline __m512 LoadSixteen(const Quantum *p)
{
  return _mm512_mask_cvtepi32_ps(_mm512_setzero_ps(), 0xFFFF, WidenSixteen(p));
}

__attribute__((target("avx512f"))) inline __m512 LoadPairWide(const float *a, const float *b)
{
  return _mm512_add_ps(_mm512_loadu_ps(a), _mm512_loadu_ps(b));
}

__attribute__((target("avx512f"))) inline __m512 LoadPairWide(const Quantum *a, const Quantum *b)
{
  return _mm512_mask_cvtepi32_ps(_mm512_setzero_ps(), 0xFFFF,
                                 _mm512_add_epi32(WidenSixteen(a), WidenSixteen(b)));
}

// Sixteen sums rounded as RoundWithin rounds them, as whole values 0..255 in
// the lanes; close gets a bit for each lane whose sum lies near a rounding
// edge.
__attribute__((target("avx512f,fma"))) inline __m512i RoundSixteen(__m512 sum, __m512 scale,
                                                                   __m512 floor, unsigned *close)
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
__attribute__((target("avx512f,fma"))) inline void
StoreRoundedSixteen(__m512 sum, __m512 scale, __m512 floor, std::size_t first, std::size_t count,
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
__attribute__((target("avx512f,avx512bw,fma"))) inline void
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
__attribute__((target("avx512f"))) inline void SplitWords(__m512i even, __m512i odd,
                                                          __m512 (&part)[4])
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
__attribute__((target("avx512f,avx512bw"))) inline void SplitSamples(const Quantum *p,
                                                                     __m512 (&part)[4])
{
  const __m512i x = _mm512_loadu_si512(p);
  SplitWords(_mm512_and_si512(x, _mm512_set1_epi16(0x00FF)), _mm512_srli_epi16(x, 8), part);
}

// The sums of the samples from a and b (exact), split as SplitWords splits.
__attribute__((target("avx512f,avx512bw"))) inline void
SplitPairs(const Quantum *a, const Quantum *b, __m512 (&part)[4])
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
__attribute__((target("avx512f,avx512bw,fma"))) inline void
FilterSamplesBlock(const float *weights, std::size_t taps, std::size_t i, Line line, __m512 scale,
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
__attribute__((target("avx512f,avx512bw,fma"))) void
FilterPassWide(const float *weights, std::size_t taps, std::size_t count, Line line,
               SingleLimit limit, Exact exact, void *out)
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
// rounded up to kPassBlock; rounded outputs are written up to count, sums up
// to the rounded count.
template <bool Fold, PassOutput Output, typename Line, typename Exact>
inline void FilterPass(const float *weights, std::size_t taps, std::size_t count, Line line,
                       SingleLimit limit, Exact exact, void *out)
{
  if (WidePassesRun())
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

// A step run on each convolved row before it is committed: source is the
// image's row and row the convolved one, count samples each.
using RowFinish = std::function<void(const Quantum *source, Quantum *row, std::size_t count)>;

// ConvolveImage's work for a kernel (normalised, width x width) that is close
// enough to a product of a column and a row: two one-dimensional passes per
// row, the exact double sum wherever a sample lies near a rounding edge, and
// finish (when set) run on every row. False, with nothing written, when the
// kernel does not qualify; otherwise true with how the rows ended (they stop
// early on a failed read, write or a stop answer, as the plain loop stops).
// The result's cache is opened for overwriting: unless the rows all ended
// well, the caller destroys the result.
bool ConvolveSeparableRows(const Image *image, Image *result, std::size_t width,
                           const double *kernel, const RowFinish &finish, RowsEnd *end,
                           ExceptionInfo *exception);

// BlurImage's kernel as singles and the limit their sums keep.
struct BlurSingles
{
  std::vector<float> weights;
  SingleLimit limit;
  bool fold = false; // the weights are symmetric
};

// The weights of BlurImage's kernel (normalised, odd width) as singles, or
// false when the processor lacks AVX2 and fused multiply-add, a weight is not
// finite, or single sums would too often come near a rounding edge: then the
// plain loops do the work.
bool PrepareBlurSingles(const std::vector<double> &kernel, BlurSingles *singles);

// The singles a line of BlurRowSingle needs for a kernel of width taps.
std::size_t BlurLineRoom(std::size_t width);

// BlurImage's row pass: source row p (columns pixels) blurred into out, which
// has room for a pass block past the row; line has BlurLineRoom singles. Each
// sample is the one the plain row pass gives.
void BlurRowSingle(const std::vector<double> &kernel, const BlurSingles &singles,
                   const PixelPacket *p, long columns, float *line, Quantum *out);

// BlurImage's column pass for output row y of rows: window[i] is row
// max(0, y - width / 2) + i of the row-blurred rows, count samples each
// (readable a pass block further). Each sample is the one the plain column
// pass gives.
void BlurColumnsSingle(const std::vector<double> &kernel, const BlurSingles &singles,
                       const std::vector<const Quantum *> &window, long y, long rows,
                       std::size_t count, PixelPacket *q);

// The unsharp mask's rule for a source sample s and its blurred sample b,
// s + (s - b) amount where |2 (s - b)| reaches limit, else s, rounded to a
// sample, taken as s plus a whole offset of d = s - b: offset(d) is
// floor(d amount + 0.5) in single precision where |d| reaches reach, else 0,
// and the sum is clamped to 0..255.
struct SharpenOffsets
{
  float amount = 0.0f;
  int reach = 0;
};

// The offsets of amount and limit, or false unless they give the rule's
// result for every pair of samples.
bool PrepareSharpenOffsets(double amount, double limit, SharpenOffsets *offsets);

// One output row of ConvolveImage in single precision: p holds the width rows
// of stride pixels of the window, lines room for them as singles, singles
// and weights the kernel as singles and as doubles. A sample whose single sum
// lies within bound of a rounding edge, and the last few pixels, take the
// double sum of the plain loop. For processors with AVX2 and fused
// multiply-add.
void ConvolveRowSingle(const PixelPacket *p, std::size_t stride, std::size_t width,
                       const float *singles, const double *weights, float bound, float *lines,
                       std::size_t columns, PixelPacket *q);

// UnsharpMaskImage's rule on count samples: blurred[i] becomes source[i] plus
// amount times its difference d from the blur where |2 d| reaches limit, else
// source[i], rounded as RoundToQuantum rounds; the same results as the scalar
// rule. For processors with AVX-512 F.
void SharpenSamplesWide(const Quantum *source, Quantum *blurred, std::size_t count, double amount,
                        double limit);

// Whether SharpenRowWide runs here (AVX-512 F, BW and VL).
inline bool SharpenRowWideRuns()
{
  const cpu::CpuFeatures &features = cpu::CpuFeaturesInUse();
  return features.avx512f && features.avx512bw && features.avx512vl;
}

// blurred[i] becomes the rule's result for source[i] and blurred[i], i < count.
void SharpenRowWide(const Quantum *source, Quantum *blurred, std::size_t count,
                    const SharpenOffsets &offsets);
#endif
} // namespace detail

#endif
