// ConvolveImage's rows: in single precision, as two single-precision passes
// for a kernel that is the product of a column and a row (on the pixels, or on
// three planes where the fourth sample is one value), each sample proven
// against the plain loop's double sum, and the plain loop. The passes
// themselves are in convolve_kernels_vector.h, BlurImage's in
// convolve_blur_pass_kernels.cpp and its filter object in
// convolve_blur_kernels.cpp, the unsharp mask's rule in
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
#include "quarle/convolve_kernels_vector.h"

#ifdef QUARLE_X86_KERNELS
#include <immintrin.h>
#endif

namespace convolve
{
using detail::StoreSample;
using detail::TruncateToQuantum;

#ifdef QUARLE_X86_KERNELS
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
// sixteen at a time before widening them; the unpacks that widen sixteen
// words work within 128-bit lanes, so each run of sixteen holds its words in
// the order they give them. A plane lies in one of two ways:
// - in order, for kernels of fewer than kSegmentedHalf pairs: in each run
//   of sixteen the words of samples 4-7 and 8-11 trade places, so the
//   unpacks give samples 0-7 and 8-15;
// - in segments: the row is cut into eight segments that lie side by side,
//   lane l of vector m holding the sample at l * segment + m, and each
//   segment runs on past its end by the kernel's width. Every tap of a
//   vector of outputs is then a whole vector of its own, read at its
//   alignment, where the row pass in order reads many taps across two
//   cache lines. Vectors m and m + 1 (m even) share a run of sixteen: lanes
//   0-3 of both, then lanes 4-7 of both. The row's pixels are gathered into
//   one run first, and the output row is made apart and copied out, so that
//   memory is read and written in order: below kSegmentedHalf pairs that
//   costs more than the shifted loads save.
constexpr std::size_t kSegmentedHalf = 4;

// Where sample x of a plane in order (of a multiple of sixteen samples)
// lies.
constexpr std::size_t InOrderPlace(std::size_t x)
{
  return (x & ~std::size_t{12}) | ((x & 4) << 1) | ((x & 8) >> 1);
}

// Where lane l of vector m of a plane in segments lies.
constexpr std::size_t SegmentPlace(std::size_t m, std::size_t l)
{
  return 16 * (m / 2) + 8 * (l / 4) + 4 * (m % 2) + l % 4;
}

// The shape of the planes for rows of columns outputs and a kernel of
// width: the outputs of a segment (a multiple of eight; 0 in order) and the
// vectors of eight samples of a plane (a multiple of eight).
struct PlaneShape
{
  std::size_t segment = 0, vectors = 0;

  PlaneShape() = default;
  PlaneShape(std::size_t columns, std::size_t width)
  {
    if (width / 2 >= kSegmentedHalf)
    {
      segment = ((columns + 7) / 8 + 7) / 8 * 8;
      vectors = (segment + width + 7) / 8 * 8;
    }
    else
      vectors = (columns + width + kPassBlock - 1) / kPassBlock * kPassBlock / 8;
  }
  bool Segmented() const { return segment != 0; }
  // Where pixel x of a source row (x < columns + width) lies in a plane.
  std::size_t Place(std::size_t x) const
  {
    if (!Segmented())
      return InOrderPlace(x);
    const std::size_t lane = std::min<std::size_t>(x / segment, 7);
    return SegmentPlace(x - lane * segment, lane);
  }
  // Where tap u of output x lies in a plane.
  std::size_t TapPlace(std::size_t x, std::size_t u) const
  {
    return Segmented() ? SegmentPlace(x % segment + u, x / segment) : InOrderPlace(x + u);
  }
};

// Sixteen samples from bytes to words at their places.
QUARLE_TARGET_AVX2 inline void StoreWords(__m128i bytes, std::uint16_t *q)
{
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(q),
                      _mm256_permute4x64_epi64(_mm256_cvtepu8_epi16(bytes), 0xD8));
}

// Pixels first..first + count of a row, at p, into three planes of words in
// order, pstride apart from plane, the first three samples of each pixel; the
// answer is whether every fourth sample equals fourth.
QUARLE_TARGET_AVX2 bool SplitPlanesInOrder(const Quantum *p, std::size_t first, std::size_t count,
                                           std::size_t pstride, std::uint16_t *plane,
                                           Quantum fourth)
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
      plane[c * pstride + InOrderPlace(x)] = p[4 * x + c];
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
      plane[c * pstride + InOrderPlace(x)] = p[4 * x + c];
    even = even && p[4 * x + 3] == fourth;
  }
  return even;
}

// The count pixels of a row at p (then pixels of (0, 0, 0, fourth)) into
// three planes of words in segments of shape, pstride apart from plane, the
// first three samples of each pixel; the answer is whether every fourth
// sample of the row equals fourth. The memory from next on (unless null),
// where the next row is likely to lie, is asked for as the row goes, 256
// bytes a block (a hint only, never read here).
QUARLE_TARGET_AVX2 bool SplitPlanesSegmented(const Quantum *p, std::size_t count, PlaneShape shape,
                                             std::size_t pstride, std::uint16_t *plane,
                                             Quantum fourth, const Quantum *next)
{
  // Each 128-bit lane gathers the samples of its four pixels by place.
  const __m256i gather = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0,
                                          4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m256i value = _mm256_set1_epi8(static_cast<char>(fourth));
  const __m256i pad = _mm256_set1_epi32(static_cast<int>(static_cast<unsigned>(fourth) << 24));
  __m256i same = _mm256_set1_epi8(-1);
  for (std::size_t m = 0; m < shape.vectors; m += 8)
  {
    for (std::size_t k = 0; k < 4 && next != nullptr; k++)
      _mm_prefetch(reinterpret_cast<const char *>(next) + 256 * (m / 8) + 64 * k, _MM_HINT_T0);
    __m256i v[8];
    for (std::size_t l = 0; l < 8; l++)
    {
      const std::size_t x = l * shape.segment + m;
      if (x + 8 <= count)
        v[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 4 * x));
      else
      {
        alignas(32) Quantum last[32];
        _mm256_store_si256(reinterpret_cast<__m256i *>(last), pad);
        if (x < count)
          std::memcpy(last, p + 4 * x, 4 * (count - x));
        v[l] = _mm256_load_si256(reinterpret_cast<const __m256i *>(last));
      }
    }
    // Vector m + k of pixels, lane l the pixel at l * segment + m + k.
    TransposeEight(v);
    std::uint16_t *q = plane + 8 * m;
    for (int k = 0; k < 8; k += 2)
    {
      // Each 128-bit lane: the first samples of its four pixels, then the
      // second, the third and the fourth.
      const __m256i x = _mm256_shuffle_epi8(v[k], gather);
      const __m256i y = _mm256_shuffle_epi8(v[k + 1], gather);
      // The first and second samples of both vectors, then the third and
      // the fourth, each as one run of sixteen bytes in the words' order.
      const __m256i one = _mm256_permute4x64_epi64(_mm256_unpacklo_epi32(x, y), 0xD8);
      const __m256i two = _mm256_permute4x64_epi64(_mm256_unpackhi_epi32(x, y), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + 8 * k),
                          _mm256_cvtepu8_epi16(_mm256_castsi256_si128(one)));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + pstride + 8 * k),
                          _mm256_cvtepu8_epi16(_mm256_extracti128_si256(one, 1)));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + 2 * pstride + 8 * k),
                          _mm256_cvtepu8_epi16(_mm256_castsi256_si128(two)));
      same = _mm256_and_si256(same, _mm256_cmpeq_epi8(two, value));
    }
  }
  // Only the fourth samples (the top sixteen bytes) count; those past the
  // row are fourth itself.
  return (static_cast<std::uint32_t>(_mm256_movemask_epi8(same)) >> 16) == 0xFFFF;
}

// Sixteen words at their places as singles: the first eight and the next.
QUARLE_TARGET_AVX2 inline void WidenWords(__m256i words, __m256 &low, __m256 &high)
{
  const __m256i zero = _mm256_setzero_si256();
  low = _mm256_cvtepi32_ps(_mm256_unpacklo_epi16(words, zero));
  high = _mm256_cvtepi32_ps(_mm256_unpackhi_epi16(words, zero));
}

// The column sums of three planes of words (count samples, a multiple of
// sixty-four) over the lines line(0..taps), in the order FilterPass sums
// them: the centre tap's product first, then the taps in order, the pairs
// added first (exactly) when Fold. The sums come out eight by eight, the
// words' places undone.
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

// Pixels q[0..count) from three planes of words of shape, pstride apart,
// each with fourth as its fourth sample: the row SplitPlanes took apart.
inline void JoinRow(const std::uint16_t *plane, PlaneShape shape, std::size_t pstride,
                    Quantum fourth, std::size_t count, Quantum *q)
{
  for (std::size_t x = 0; x < count; x++)
  {
    const std::size_t at = shape.Place(x);
    for (std::size_t c = 0; c < 3; c++)
      q[4 * x + c] = static_cast<Quantum>(plane[c * pstride + at]);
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
template <bool Fold, std::size_t H>
QUARLE_TARGET_AVX2_FMA __attribute__((always_inline)) inline void
SumSixtyFour(const float *weights, std::size_t taps, const float *at, __m256 (&sum)[8])
{
  // A half fixed at compile time (H, else 0) unrolls the pairs whole.
  if constexpr (H != 0)
    taps = 2 * H + 1;
  const std::size_t h = taps / 2;
  {
    const __m256 w = _mm256_set1_ps(weights[h]);
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++)
      sum[k] = _mm256_mul_ps(w, _mm256_loadu_ps(at + h + 8 * k));
  }
  if constexpr (Fold)
#pragma GCC unroll 16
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

// SumSixtyFour's sums for outputs 0..32 (into sum[0..4]) with the half
// fixed at H (at most eight). The second half of pair j at output k + 8 is the first half of
// pair 2H - 8 - j at output k (and the other way round), so such partners
// go together and each vector of samples they read is loaded once. The
// limit counts roundings, not their order, so the same outputs come out.
template <std::size_t H>
QUARLE_TARGET_AVX2_FMA __attribute__((always_inline)) inline void
SumThirtyTwo(const float *weights, const float *at, __m256 *sum)
{
  static_assert(H >= 1 && H <= 8, "partners lie within eight samples");
  {
    const __m256 w = _mm256_set1_ps(weights[H]);
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++)
      sum[k] = _mm256_mul_ps(w, _mm256_loadu_ps(at + H + 8 * k));
  }
#pragma GCC unroll 8
  for (std::size_t j = 0; j < H; j++)
  {
    const long partner = 2 * static_cast<long>(H) - 8 - static_cast<long>(j);
    const __m256 w = _mm256_set1_ps(weights[j]);
    if (partner < 0 || partner >= static_cast<long>(H))
    {
#pragma GCC unroll 4
      for (int k = 0; k < 4; k++)
        sum[k] = _mm256_fmadd_ps(
            w,
            _mm256_add_ps(_mm256_loadu_ps(at + j + 8 * k), _mm256_loadu_ps(at + 2 * H - j + 8 * k)),
            sum[k]);
      continue;
    }
    const std::size_t p = static_cast<std::size_t>(partner);
    if (p < j)
      continue; // taken with its partner
    __m256 x[5], y[5];
#pragma GCC unroll 5
    for (int k = 0; k < 5; k++)
      x[k] = _mm256_loadu_ps(at + j + 8 * k);
    if (p == j)
    {
#pragma GCC unroll 4
      for (int k = 0; k < 4; k++)
        sum[k] = _mm256_fmadd_ps(w, _mm256_add_ps(x[k], x[k + 1]), sum[k]);
      continue;
    }
#pragma GCC unroll 5
    for (int k = 0; k < 5; k++)
      y[k] = _mm256_loadu_ps(at + p + 8 * k);
    const __m256 v = _mm256_set1_ps(weights[p]);
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++)
    {
      sum[k] = _mm256_fmadd_ps(w, _mm256_add_ps(x[k], y[k + 1]), sum[k]);
      sum[k] = _mm256_fmadd_ps(v, _mm256_add_ps(y[k], x[k + 1]), sum[k]);
    }
  }
}

// The row pass over three planes of column sums in order (pstride apart) into count
// pixels at q, whose fourth samples all take fourth: for each place, output
// i as SumSixtyFour makes it from the sums from i on. A sum that may lie
// within limit of a rounding edge, at its own value, goes into close as its
// sample's offset in q. Lines are read up to count rounded up to 64 plus
// taps - 1.
template <bool Fold, std::size_t H>
QUARLE_TARGET_AVX2_FMA void
PlaneRowPassInOrder(const float *weights, std::size_t taps, std::size_t count, const float *sums,
                    std::size_t pstride, SingleLimit limit, Quantum fourth,
                    std::vector<std::size_t> &close, Quantum *q)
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
      if constexpr (Fold && H >= 1 && H <= 8)
      {
        SumThirtyTwo<H>(weights, sums + c * pstride + i, sum);
        SumThirtyTwo<H>(weights, sums + c * pstride + i + 32, sum + 4);
      }
      else
        SumSixtyFour<Fold, H>(weights, taps, sums + c * pstride + i, sum);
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

// The row pass over three planes of column sums in segments of shape
// (pstride apart, 32-byte aligned) into count pixels at q, whose fourth samples all take
// fourth. A sum that may lie within limit of a rounding edge, at its own
// value, goes into close as its sample's offset in q. Each plane is summed
// along the whole row on its own, into bytes (8 * segment of each), and the
// planes are then joined into pixels, in row (8 * segment pixels, 32-byte
// aligned), which is then copied to q.
template <bool Fold, std::size_t H>
QUARLE_TARGET_AVX2_FMA void
PlaneRowPassSegmented(const float *weights, std::size_t taps, std::size_t count, const float *sums,
                      PlaneShape shape, std::size_t pstride, SingleLimit limit, Quantum fourth,
                      std::vector<std::size_t> &close, Quantum *bytes, Quantum *row, Quantum *q)
{
  const __m256 near = _mm256_set1_ps(NearScaledEdge(limit));
  const __m256 scale = _mm256_set1_ps(limit.scale);
  const std::size_t segment = shape.segment;
  for (std::size_t c = 0; c < 3; c++)
    for (std::size_t m = 0; m < segment; m += 8)
    {
      const float *at = sums + c * pstride + 8 * m;
      __m256 sum[8];
      SumFourVectors<Fold, H>(weights, taps, at, sum);
      SumFourVectors<Fold, H>(weights, taps, at + 32, sum + 4);
      const std::uint64_t near_lanes =
          RoundSegmentBlock(sum, scale, near, bytes + c * 8 * segment + 8 * m);
      // Bit 8k + l: lane l of vector m + k, the pixel at l * segment + m + k.
      for (std::uint64_t lanes = near_lanes, bit = 0; lanes != 0; bit++, lanes >>= 1)
        if ((lanes & 1) != 0)
        {
          const std::size_t x = (bit % 8) * segment + m + bit / 8;
          if (x < count)
            close.push_back(4 * x + c);
        }
    }
  const __m256i fourths = _mm256_set1_epi8(static_cast<char>(fourth));
  for (std::size_t m = 0; m < segment; m += 8)
  {
    // Eight pixels of each lane in order.
    __m256i pixels[8];
    JoinSegmentBlock(bytes + 8 * m, 8 * segment, fourths, pixels);
    for (std::size_t l = 0; l < 8; l++)
      _mm256_store_si256(reinterpret_cast<__m256i *>(row + 4 * (l * segment + m)), pixels[l]);
    // Rows of a result held in memory follow each other: the next row's
    // lines are asked for while this one is made (a hint only).
    for (std::size_t k = 0; k < 4; k++)
      __builtin_prefetch(q + 4 * count + 256 * (m / 8) + 64 * k, 1, 3);
  }
  // The row goes out in order, a whole cache line at a time.
  std::memcpy(q, row, 4 * count);
}

// The first element of buffer at a 32-byte boundary (buffers keep 32 bytes
// of room for it).
template <typename T> T *AlignedData(std::vector<T> &buffer)
{
  return Aligned32(buffer.data());
}

// The buffers of the passes on three planes: the source rows of the ring
// as planes, whether each ring row's fourth samples are all one value (that
// value, or -1), and the column sums of one output row.
struct PlaneRings
{
  bool used = false;                 // prepared (the sixteen-lane passes go without)
  PlaneShape shape;                  // of every plane
  std::size_t pstride = 0;           // the samples of one plane
  std::size_t row_words = 0;         // a ring row: three planes, and room
  std::vector<std::uint16_t> source; // ring rows of row_words, and room to align them
  std::vector<Quantum> pixels;       // in segments: a source row as one run
  std::vector<int> fourth;           // per ring row
  std::vector<char> joined;          // per ring row: whether the ring of pixels holds it too
  std::vector<const std::uint16_t *> window;
  std::vector<float> sums;        // three planes of column sums, and room to align them
  std::vector<Quantum> bytes;     // in segments: the row pass's three planes of samples
  std::vector<Quantum> row;       // in segments: the row pass's pixels
  std::vector<std::size_t> close; // the output samples the exact sums decide
  std::vector<std::size_t> table; // the places of eight samples' taps in the planes
  int last_value = -1;            // the last fourth sample worked out, and its output
  Quantum last_output = 0;

  // Ring row slot, its loads aligned.
  std::uint16_t *Row(std::size_t slot) { return AlignedData(source) + slot * row_words; }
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
  const PlaneShape shape = rings.shape;
  const std::uint16_t *const *planes = rings.window.data();
  float *sums = AlignedData(rings.sums);
  SumWordColumns<Fold>(
      factors.column.data(), width, 3 * pstride, [planes](std::size_t j) { return planes[j]; },
      sums);
  std::vector<std::size_t> &close = rings.close;
  close.clear();
  Quantum *out = reinterpret_cast<Quantum *>(q);
  const float *weights = factors.row.data();
  const auto pass = [&](auto fixed)
  {
    constexpr std::size_t kHalf = decltype(fixed)::value;
    if (shape.Segmented())
      PlaneRowPassSegmented<Fold, kHalf>(weights, width, columns, sums, shape, pstride, limit,
                                         output, close, AlignedData(rings.bytes),
                                         AlignedData(rings.row), out);
    else
      PlaneRowPassInOrder<Fold, kHalf>(weights, width, columns, sums, pstride, limit, output, close,
                                       out);
  };
  if constexpr (Fold)
    WithFixedHalf(width / 2, pass);
  else
    pass(std::integral_constant<std::size_t, 0>());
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
        table[8 * u + m] = place * pstride + shape.TapPlace(x, u);
    }
    Quantum eight[8];
    ConvolveEightFromWords(planes, table, width, kernel, eight);
    for (int j = 0; j < 8; j++)
      out[close[k + j]] = eight[j];
  }
}
} // namespace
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
#ifdef QUARLE_X86_KERNELS
  return WidePassesRun();
#else
  return false;
#endif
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
  planes.used = !WidePassesRun();
  planes.shape = PlaneShape(state.columns, width);
  planes.pstride = 8 * planes.shape.vectors;
  planes.row_words = 3 * planes.pstride + kPassBlock;
  if (planes.used)
    try
    {
      planes.source.resize(width * planes.row_words + 16);
      planes.fourth.assign(width, -1);
      planes.joined.assign(width, 1);
      planes.window.resize(width);
      // The row pass in order reads a block and the kernel's width past the
      // last plane.
      planes.sums.resize(3 * planes.pstride + width + 2 * kPassBlock + 8);
      if (planes.shape.Segmented())
      {
        planes.pixels.resize(4 * state.stride);
        planes.bytes.resize(3 * 8 * planes.shape.segment + 32);
        planes.row.resize(4 * 8 * planes.shape.segment + 32);
      }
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
    std::uint16_t *plane = planes.Row(slot);
    bool even = true;
    if (planes.shape.Segmented())
    {
      // The pieces as one run, read in order.
      Quantum *run = planes.pixels.data();
      std::size_t count = 0;
      for (const RowPiece &piece : pieces)
      {
        std::memcpy(run + 4 * count, piece.pixels, 4 * piece.count);
        count += piece.count;
      }
      // Images held in memory keep their rows one after another: the next
      // row of the image likely starts where this one's ends.
      const Quantum *next =
          pieces.size() == 3 ? reinterpret_cast<const Quantum *>(pieces[1].pixels + pieces[1].count)
                             : nullptr;
      even = SplitPlanesSegmented(run, count, planes.shape, planes.pstride, plane, fourth, next);
    }
    else
    {
      std::size_t x = 0;
      for (const RowPiece &piece : pieces)
      {
        even = SplitPlanesInOrder(reinterpret_cast<const Quantum *>(piece.pixels), x, piece.count,
                                  planes.pstride, plane, fourth) &&
               even;
        x += piece.count;
      }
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
      planes.window[v] = planes.Row(slot);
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
          JoinRow(planes.Row(slot), planes.shape, planes.pstride,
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
