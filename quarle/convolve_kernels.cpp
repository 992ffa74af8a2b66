// The vector kernels of the kernel filters: ConvolveImage's rows in single
// precision, the convolution with a kernel that is the product of a column
// and a row in two single-precision passes (each proven sample by sample
// against the plain loop's double sum), BlurImage's row and column passes
// proven the same way, and the unsharp mask's rule.
#include "quarle/convolve_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "quarle/cache.h"

namespace detail
{
#ifdef QUARLE_X86_KERNELS
namespace
{
// The convolution of one sample as the plain loop sums it: strip points at
// the sample in the window's first row and first column, rows row_samples
// apart, pixels four samples apart. Kept out of line so no fused
// multiply-add enters it.
__attribute__((noinline)) Quantum ConvolveExact(const Quantum *strip, std::size_t row_samples,
                                                std::size_t width, const double *weights)
{
  double sum = 0.0;
  for (std::size_t v = 0; v < width; v++)
    for (std::size_t u = 0; u < width; u++)
      sum += weights[v * width + u] * strip[v * row_samples + 4 * u];
  return TruncateToQuantum(sum + 0.5);
}

// Eight samples as doubles.
__attribute__((target("avx512f"))) inline __m512d WidenEight(const Quantum *p)
{
  return _mm512_mask_cvtepi32_pd(
      _mm512_setzero_pd(), 0xFF,
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
}
} // namespace

// One output row of the convolution in single precision: p holds the width
// rows of stride pixels of the window, lines room for them as singles. Eight
// pixels (four vectors of two) share each weight; a sample whose single sum
// lies within bound of a rounding edge, and the last few pixels, take the
// exact sum.
__attribute__((target("avx2,fma"))) void ConvolveRowSingle(const PixelPacket *p, std::size_t stride,
                                                           std::size_t width, const float *singles,
                                                           const double *weights, float bound,
                                                           float *lines, std::size_t columns,
                                                           PixelPacket *q)
{
  const std::size_t row_samples = 4 * stride;
  const Quantum *samples = reinterpret_cast<const Quantum *>(p);
  Quantum *out = reinterpret_cast<Quantum *>(q);
  for (std::size_t v = 0; v < width; v++)
    detail::SamplesToSingles(samples + v * row_samples, row_samples, lines + v * row_samples);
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
      const __m128i bytes = detail::RoundSingles(sum[k], limit, &close);
      const std::size_t first = 4 * x + 8 * k;
      _mm_storel_epi64(reinterpret_cast<__m128i *>(out + first), bytes);
      for (std::size_t lane = 0; close != 0; lane++, close >>= 1)
        if ((close & 1) != 0)
          out[first + lane] = ConvolveExact(samples + first + lane, row_samples, width, weights);
    }
  }
  for (std::size_t i = 4 * x; i < 4 * columns; i++)
    out[i] = ConvolveExact(samples + i, row_samples, width, weights);
}

// The unsharp mask of count samples, eight at a time in double as
// UnsharpMaskImage's scalar rule works: blurred[i] becomes the source sample
// plus amount times its difference d from the blur where |2 d| reaches
// limit, else the source sample, rounded as RoundToQuantum rounds.
__attribute__((target("avx512f"))) void SharpenSamplesWide(const Quantum *source, Quantum *blurred,
                                                           std::size_t count, double amount,
                                                           double limit)
{
  const __m512d factor = _mm512_set1_pd(amount), reach = _mm512_set1_pd(limit);
  const __m512d zero = _mm512_setzero_pd(), half = _mm512_set1_pd(0.5);
  const __m512d top = _mm512_set1_pd(255.0), two = _mm512_set1_pd(2.0);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8)
  {
    const __m512d s = WidenEight(source + i);
    const __m512d d = _mm512_sub_pd(s, WidenEight(blurred + i));
    const __mmask8 sharpen =
        _mm512_cmp_pd_mask(_mm512_abs_pd(_mm512_mul_pd(two, d)), reach, _CMP_GE_OQ);
    __m512d product = _mm512_mul_pd(d, factor);
    // The product rounds on its own, as in the scalar rule: no fused
    // multiply-add may take it into the sum.
    __asm__("" : "+v"(product));
    const __m512d value = _mm512_mask_add_pd(s, sharpen, s, product);
    const __mmask8 positive = _mm512_cmp_pd_mask(value, zero, _CMP_GT_OQ);
    const __mmask8 full = _mm512_cmp_pd_mask(value, top, _CMP_GE_OQ);
    const __m512d rounded =
        _mm512_mask_mov_pd(_mm512_maskz_add_pd(positive, value, half), full, top);
    const __m256i words = _mm512_mask_cvttpd_epi32(_mm256_setzero_si256(), 0xFF, rounded);
    const __m128i shorts =
        _mm_packus_epi32(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(blurred + i), _mm_packus_epi16(shorts, shorts));
  }
  for (; i < count; i++)
  {
    const double s = source[i];
    const double d = s - blurred[i];
    double product = d * amount;
    __asm__("" : "+v"(product));
    blurred[i] = RoundToQuantum(std::fabs(2.0 * d) >= limit ? s + product : s);
  }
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
__attribute__((target("avx2,fma"))) void ConvolveRow(const KernelFactors &factors,
                                                     SeparableRings &rings, SingleLimit limit,
                                                     const double *kernel, PixelPacket *q)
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

template <bool Fold>
RowsEnd RunSeparable(const Image *image, Image *result, const KernelFactors &factors,
                     SeparableRings &rings, SingleLimit limit, const double *kernel,
                     const RowFinish &finish, ExceptionInfo *exception)
{
  const long half = static_cast<long>(rings.width / 2);
  const std::size_t width = rings.width;
  long next = -half; // the next source row to read
  // Every row is written unless the rows end early, when the caller destroys
  // the result: its cache need not be cleared first.
  PixelPacket *direct = OpenResultForOverwrite(result);
  for (long y = 0; y < static_cast<long>(result->rows); y++)
  {
    PixelPacket *q = ResultRow(result, direct, y);
    if (q == nullptr)
      return RowsEnd::Write;
    for (; next <= y + half; next++)
    {
      const PixelPacket *p = AcquireImagePixels(image, -half, next, rings.stride, 1, exception);
      if (p == nullptr)
        return RowsEnd::Read;
      const std::size_t slot = static_cast<std::size_t>(next + half) % width;
      std::memcpy(rings.source.data() + slot * rings.row_samples, p, 4 * rings.stride);
    }
    for (std::size_t v = 0; v < width; v++)
      rings.window[v] =
          rings.source.data() + (static_cast<std::size_t>(y) + v) % width * rings.row_samples;
    ConvolveRow<Fold>(factors, rings, limit, kernel, q);
    if (finish)
      finish(rings.window[width / 2] + 4 * static_cast<std::size_t>(half),
             reinterpret_cast<Quantum *>(q), rings.count);
    if (!CommitResultRow(result, direct, y))
      return RowsEnd::Write;
    if (QuantumTick(y, result->rows) &&
        !ReportProgress("Convolve/Image", y, result->rows, exception))
      return RowsEnd::Stopped;
  }
  return RowsEnd::Done;
}

// The rule and the offsets' way of working one pair out (single steps kept
// apart, as the vector steps are).
Quantum SharpenRule(int source, int blurred, double amount, double limit)
{
  const double s = source, d = s - blurred;
  double product = d * amount;
  __asm__("" : "+x"(product));
  return RoundToQuantum(std::fabs(2.0 * d) >= limit ? s + product : s);
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void
SharpenRowWideKernel(const Quantum *source, Quantum *blurred, std::size_t count,
                     const SharpenOffsets &offsets)
{
  // Masked forms with every lane on, as in the passes above.
  const __mmask16 all = 0xFFFF;
  const __m512 amount = _mm512_set1_ps(offsets.amount), half = _mm512_set1_ps(0.5f);
  const __m512i reach = _mm512_set1_epi32(offsets.reach);
  const __m512i zero = _mm512_setzero_si512(), top = _mm512_set1_epi32(255);
  for (std::size_t i = 0; i < count; i += 16)
  {
    const __mmask16 lanes = i + 16 <= count ? all : static_cast<__mmask16>((1u << (count - i)) - 1);
    const __m512i s = _mm512_mask_cvtepu8_epi32(zero, all, _mm_maskz_loadu_epi8(lanes, source + i));
    const __m512i b =
        _mm512_mask_cvtepu8_epi32(zero, all, _mm_maskz_loadu_epi8(lanes, blurred + i));
    const __m512i d = _mm512_sub_epi32(s, b);
    __m512 t = _mm512_mul_ps(_mm512_mask_cvtepi32_ps(_mm512_setzero_ps(), all, d), amount);
    // The product rounds on its own, as PrepareSharpenOffsets works it out.
    __asm__("" : "+v"(t));
    t = _mm512_add_ps(t, half);
    const __m512 f =
        _mm512_mask_roundscale_ps(t, all, t, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512i offset = _mm512_mask_cvttps_epi32(zero, all, f);
    const __mmask16 sharpen = _mm512_cmpge_epi32_mask(_mm512_mask_abs_epi32(zero, all, d), reach);
    const __m512i value = _mm512_mask_min_epi32(
        zero, all,
        _mm512_mask_max_epi32(zero, all, _mm512_mask_add_epi32(s, sharpen, s, offset), zero), top);
    _mm512_mask_cvtepi32_storeu_epi8(blurred + i, lanes, value);
  }
}
} // namespace

bool PrepareSharpenOffsets(double amount, double limit, SharpenOffsets *offsets)
{
  offsets->amount = static_cast<float>(amount);
  offsets->reach = 256;
  for (int d = 0; d < 256; d++)
    if (std::fabs(2.0 * d) >= limit)
    {
      offsets->reach = d;
      break;
    }
  int offset[511];
  for (int d = -255; d <= 255; d++)
  {
    float t = static_cast<float>(d) * offsets->amount;
    __asm__("" : "+x"(t));
    t = t + 0.5f;
    const float f = std::floor(t);
    if (!(std::fabs(f) <= 1024.0f))
      return false;
    offset[d + 255] = std::abs(d) >= offsets->reach ? static_cast<int>(f) : 0;
  }
  for (int s = 0; s < 256; s++)
    for (int b = 0; b < 256; b++)
    {
      const int value = std::clamp(s + offset[s - b + 255], 0, 255);
      if (value != SharpenRule(s, b, amount, limit))
        return false;
    }
  return true;
}

void SharpenRowWide(const Quantum *source, Quantum *blurred, std::size_t count,
                    const SharpenOffsets &offsets)
{
  SharpenRowWideKernel(source, blurred, count, offsets);
}

bool ConvolveSeparableRows(const Image *image, Image *result, std::size_t width,
                           const double *kernel, const RowFinish &finish, RowsEnd *end,
                           ExceptionInfo *exception)
{
  const cpu::CpuFeatures &features = cpu::CpuFeaturesInUse();
  if (!features.avx2 || !features.fma)
    return false;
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
  SeparableRings rings;
  rings.width = width;
  rings.stride = image->columns + width;
  rings.count = 4 * static_cast<std::size_t>(image->columns);
  // The column pass runs in blocks past the strip's end, and the row pass
  // reads 4 * (width - 1) samples past its last output.
  rings.row_samples = (4 * rings.stride + kPassBlock - 1) / kPassBlock * kPassBlock;
  try
  {
    rings.source.resize(width * rings.row_samples);
    rings.sums.resize(rings.row_samples + kPassBlock);
    rings.close.reserve(rings.count + 4);
    rings.window.resize(width);
  }
  catch (const std::bad_alloc &)
  {
    return false;
  }
  *end = factors.fold
             ? RunSeparable<true>(image, result, factors, rings, limit, kernel, finish, exception)
             : RunSeparable<false>(image, result, factors, rings, limit, kernel, finish, exception);
  return true;
}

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
__attribute__((target("avx2"))) inline __m256d AddTapFour(__m256d sum, double k, const Quantum *s)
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
__attribute__((target("avx2"))) inline void StoreClippedFour(__m256d sum, double scale,
                                                             Quantum *out)
{
  alignas(32) double value[4];
  _mm256_store_pd(value,
                  _mm256_div_pd(_mm256_add_pd(sum, _mm256_set1_pd(0.5)), _mm256_set1_pd(scale)));
  for (int c = 0; c < 4; c++)
    out[c] = TruncateToQuantum(value[c]);
}

// Pixel x of a row of length pixels whose window the ends cut, its four
// samples as the plain row pass sums each at the ends.
__attribute__((target("avx2"))) void BlurClippedPixel(const std::vector<double> &kernel,
                                                      const Quantum *s, long x, long length,
                                                      Quantum *out)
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
__attribute__((target("avx2"))) void BlurColumnsClipped(const std::vector<double> &kernel,
                                                        const std::vector<const Quantum *> &window,
                                                        long y, long rows, std::size_t count,
                                                        Quantum *out)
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

// The row pass: source row p (columns pixels) into out, which has room for
// a pass block past the row; line has BlurLineRoom singles.
template <bool Fold>
__attribute__((target("avx2,fma"))) void
BlurRowPass(const std::vector<double> &kernel, const BlurSingles &singles, const PixelPacket *p,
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
  for (std::size_t first = 0; first < middle; first += kBlurStretch)
  {
    const std::size_t count = std::min(kBlurStretch, middle - first);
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
__attribute__((target("avx2,fma"))) void
BlurColumnsPass(const std::vector<double> &kernel, const BlurSingles &singles,
                const std::vector<const Quantum *> &window, long y, long rows, std::size_t count,
                PixelPacket *q)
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
} // namespace

std::size_t BlurLineRoom(std::size_t width)
{
  return kBlurStretch + kPassBlock + 4 * width;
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
#endif
} // namespace detail
