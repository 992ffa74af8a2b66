// BlurImage's passes in single precision: the row pass and the column
// passes (one row at a time, or a batch of rows whose windows the image holds
// whole), each sample proven against the double sum of the plain loops.
// BlurRowFilter (convolve_blur_kernels.cpp) runs them.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quarle/convolve_kernels.h"
#include "quarle/convolve_kernels_shared.h"
#include "quarle/convolve_kernels_vector.h"
#include "quarle/cpu.h"

#ifdef QUARLE_X86_KERNELS
#include <immintrin.h>
#endif

namespace convolve
{
using detail::TruncateToQuantum;

#ifdef QUARLE_X86_KERNELS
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
  const std::size_t stretch = WidePassesRun() ? kBlurStretch : kBlurStretchNarrow;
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

// The row pass in segments, for a symmetric kernel of H pairs on a row
// whose fourth samples are all one value, with a middle of at least
// kSegmentedBlurMiddle pixels, on eight lanes: the middle's outputs are cut
// into eight segments that lie side by side, lane l of vector m the output
// l * segment + m, and each of the first three samples of the pixels goes
// into a plane of singles of its own, where every tap of a vector of
// outputs is a whole vector read at its alignment. The row is first copied,
// so that it is read from memory in order. On four samples the pixels'
// own pass is faster.
constexpr std::size_t kSegmentedBlurHalf = 4;
constexpr long kSegmentedBlurMiddle = 64;

// The shape of a row pass in segments of a middle of count outputs and a
// kernel of width taps, and the singles its line needs.
struct BlurSegments
{
  std::size_t segment, vectors;
  BlurSegments(std::size_t count, std::size_t width)
      : segment(((count + 7) / 8 + 7) / 8 * 8), vectors((segment + width + 7) / 8 * 8)
  {
  }
  // Three planes of vectors singles, three of 8 * segment bytes, the row
  // of pixels and room to align them.
  std::size_t Room(std::size_t columns) const
  {
    return 3 * 8 * vectors + 6 * segment + columns + 16;
  }
};

// False, with nothing done, where the fourth samples are not all one value.
template <std::size_t H>
QUARLE_TARGET_AVX2_FMA bool BlurRowSegmented(const std::vector<double> &kernel,
                                             const BlurSingles &singles, const PixelPacket *p,
                                             long columns, float *line, Quantum *out)
{
  constexpr std::size_t kTaps = 2 * H + 1;
  const std::size_t count = static_cast<std::size_t>(columns) - 2 * H;
  const BlurSegments shape(count, kTaps);
  const std::size_t segment = shape.segment;
  float *planes = Aligned32(line);
  Quantum *bytes = reinterpret_cast<Quantum *>(planes + 3 * 8 * shape.vectors);
  Quantum *row = bytes + 3 * 8 * segment;
  const std::size_t samples = 4 * static_cast<std::size_t>(columns);
  const int fourth =
      EvenFourth(reinterpret_cast<const Quantum *>(p), static_cast<std::size_t>(columns));
  if (fourth < 0)
    return false;
  std::memcpy(row, p, samples);
  // Images held in memory keep their rows one after another: the next row
  // is fetched for the next call as this one is split, 256 bytes a block (a
  // hint only, never read here).
  const std::uintptr_t after = reinterpret_cast<std::uintptr_t>(p) + samples;
  // The planes: vector m of plane c, lane l, is sample c of pixel
  // l * segment + m, or 0 past the row.
  const __m256i byte = _mm256_set1_epi32(0xFF);
  for (std::size_t m = 0; m < shape.vectors; m += 8)
  {
    for (std::size_t k = 0; k < 4; k++)
      _mm_prefetch(reinterpret_cast<const char *>(after + 32 * m + 64 * k), _MM_HINT_T0);
    __m256i v[8];
    for (std::size_t l = 0; l < 8; l++)
    {
      const std::size_t x = l * segment + m;
      if (x + 8 <= static_cast<std::size_t>(columns))
        v[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + 4 * x));
      else
      {
        alignas(32) Quantum last[32] = {};
        if (x < static_cast<std::size_t>(columns))
          std::memcpy(last, row + 4 * x, 4 * (static_cast<std::size_t>(columns) - x));
        v[l] = _mm256_load_si256(reinterpret_cast<const __m256i *>(last));
      }
    }
    TransposeEight(v);
    for (std::size_t k = 0; k < 8; k++)
      for (std::size_t c = 0; c < 3; c++)
        _mm256_store_ps(planes + c * 8 * shape.vectors + 8 * (m + k),
                        _mm256_cvtepi32_ps(_mm256_and_si256(
                            _mm256_srli_epi32(v[k], static_cast<int>(8 * c)), byte)));
  }
  // Each plane along the row, rounded into bytes: in each 128-bit lane,
  // lanes 0-3 (then 4-7) of vectors m..m + 3, and of m + 4..m + 8 in the
  // next thirty-two. A sample near a rounding edge takes its double sum
  // there.
  const float *weights = singles.weights.data();
  const __m256 scale = _mm256_set1_ps(singles.limit.scale);
  const __m256 edge = _mm256_set1_ps(NearScaledEdge(singles.limit));
  for (std::size_t c = 0; c < 3; c++)
    for (std::size_t m = 0; m < segment; m += 8)
    {
      const float *at = planes + c * 8 * shape.vectors + 8 * m;
      __m256 sum[8];
      SumFourVectors<true, H>(weights, kTaps, at, sum);
      SumFourVectors<true, H>(weights, kTaps, at + 32, sum + 4);
      Quantum *q = bytes + c * 8 * segment + 8 * m;
      // Bit 8k + l: lane l of vector m + k, output l * segment + m + k.
      for (std::uint64_t lanes = RoundSegmentBlock(sum, scale, edge, q), bit = 0; lanes != 0;
           bit++, lanes >>= 1)
        if ((lanes & 1) != 0)
        {
          const std::size_t k = bit / 8, l = bit % 8, t = l * segment + m + k;
          if (t < count)
            q[SegmentBytePlace(k, l)] = BlurExact(kernel, row + 4 * t + c, 4);
        }
    }
  // The fourth samples: the sum over that value, as the plain pass makes it.
  const __m256i fourths = _mm256_set1_epi8(static_cast<char>(BlurExact(kernel, &row[3], 0)));
  Quantum *middle = out + 4 * H;
  for (std::size_t m = 0; m < segment; m += 8)
  {
    // Eight outputs of each lane in order.
    __m256i pixels[8];
    JoinSegmentBlock(bytes + 8 * m, 8 * segment, fourths, pixels);
    for (std::size_t l = 0; l < 8; l++)
    {
      const std::size_t t = l * segment + m;
      if (t + 8 <= count)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(middle + 4 * t), pixels[l]);
      else if (t < count)
      {
        alignas(32) Quantum last[32];
        _mm256_store_si256(reinterpret_cast<__m256i *>(last), pixels[l]);
        std::memcpy(middle + 4 * t, last, 4 * (count - t));
      }
    }
  }
  for (long x = 0; x < columns; x++)
  {
    if (x == static_cast<long>(H))
      x = columns - static_cast<long>(H);
    BlurClippedPixel(kernel, row, x, columns, out + 4 * static_cast<std::size_t>(x));
  }
  return true;
}

// BlurRowSegmented for the half H fixed at compile time, if it is one of
// kSegmentedBlurHalf..kFixedHalves: whether it ran.
template <std::size_t H = kSegmentedBlurHalf>
bool BlurRowSegmentedFixed(const std::vector<double> &kernel, const BlurSingles &singles,
                           const PixelPacket *p, long columns, float *line, Quantum *out)
{
  if constexpr (H > kFixedHalves)
    return false;
  else
  {
    if (kernel.size() / 2 != H)
      return BlurRowSegmentedFixed<H + 1>(kernel, singles, p, columns, line, out);
    return BlurRowSegmented<H>(kernel, singles, p, columns, line, out);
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

std::size_t BlurLineRoom(std::size_t width, std::size_t columns)
{
  const std::size_t room = std::max(kBlurStretch, kBlurStretchNarrow) + kPassBlock + 4 * width;
  if (columns < width)
    return room;
  return std::max(room, BlurSegments(columns - width + 1, width).Room(columns));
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
  if (singles.fold && !WidePassesRun() && kernel.size() / 2 >= kSegmentedBlurHalf &&
      columns - static_cast<long>(kernel.size()) + 1 >= kSegmentedBlurMiddle &&
      BlurRowSegmentedFixed(kernel, singles, p, columns, line, out))
    return;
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
  // A run of sixty-four pixels at a time, so that a row of other fourth
  // samples is given up soon.
  for (; x + 8 <= count; x += 8)
  {
    same = _mm256_and_si256(
        same,
        _mm256_cmpeq_epi32(
            _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 4 * x)), fill),
            want));
    if (x % 64 == 56 && _mm256_movemask_epi8(same) != -1)
      return -1;
  }
  bool even = _mm256_movemask_epi8(same) == -1;
  for (; x < count && even; x++)
    even = p[4 * x + 3] == fourth;
  return even ? fourth : -1;
}
#endif
} // namespace convolve
