// Kernel filters, neighbourhood and noise filters, and thresholds. The kernel
// filters that take a square kernel hand it to ConvolveImage (quarle/fx).
#include "quarle/effect.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "quarle/cache.h"
#include "quarle/convolve_kernels.h"
#include "quarle/effect_frame.h"
#include "quarle/enhance.h"
#include "quarle/error.h"
#include "quarle/fx.h"
#include "quarle/geometry.h"
#include "quarle/log.h"
#include "quarle/monitor.h"
#include "quarle/random.h"
#include "quarle/rowloop.h"
#include "quarle/segment.h"
#include "quarle/threshold_row.h"
#include "quarle/utility.h"

namespace
{
using detail::CloneResultImage;
using detail::CommitResultRow;
using detail::ImageOwner;
using detail::MultiplyAdd;
using detail::OpenResultForOverwrite;
using detail::ResultRow;
using detail::RowsEnd;
using detail::SampleOf;
using detail::StoreSample;
using detail::TruncateToQuantum;
using detail::TryAllocate;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kSqrtTwoPi = 2.5066282746310002;
constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr const char *kBlurTag = "  Blur image...  ";

// The widest kernel the radius-0 searches of BlurImage and MotionBlurImage may
// reach. The separable blur's search ends by itself near 257 taps (its edge
// weight is at most 1/width), but the directional blur's ends only when the
// last weight underflows to 0, some 38 sigma out: large sigmas would build
// kernels of millions of taps, each search step costing a full rebuild.
constexpr long kMaxSearchWidth = 4097;

long SearchWidthLimit(const Image *image)
{
  const long side = static_cast<long>(std::min<unsigned long>(
      std::max(image->columns, image->rows), static_cast<unsigned long>(kMaxSearchWidth)));
  return std::min(kMaxSearchWidth, std::max(257L, 2 * side + 1));
}

// ---------------------------------------------------------------------------
// Kernels.

// Three samples per tap at one-third-pixel spacing, normalised to sum 1.
std::vector<double> BuildBlurKernel(long width, double sigma)
{
  if (width <= 0)
    width = 3;
  std::vector<double> kernel;
  try
  {
    kernel.assign(static_cast<std::size_t>(width), 0.0);
  }
  catch (const std::bad_alloc &)
  {
    return {};
  }
  const long bias = (3 * width) / 2;
  for (long i = -bias; i <= bias; i++)
    kernel[static_cast<std::size_t>((i + bias) / 3)] +=
        std::exp(-(static_cast<double>(i) * i) / (18.0 * sigma * sigma)) / (sigma * kSqrtTwoPi);
  double sum = 0.0;
  for (double k : kernel)
    sum += k;
  for (double &k : kernel)
    k /= sum;
  return kernel;
}

// One-sided: the weight falls from index 0 outward; normalised to sum 1.
std::vector<double> BuildMotionBlurKernel(long width, double sigma)
{
  if (width < 1)
    width = 3;
  std::vector<double> kernel;
  try
  {
    kernel.assign(static_cast<std::size_t>(width), 0.0);
  }
  catch (const std::bad_alloc &)
  {
    return {};
  }
  for (long i = 0; i < 3 * width; i++)
    kernel[static_cast<std::size_t>(i / 3)] +=
        std::exp(-(static_cast<double>(i) * i) / (18.0 * sigma * sigma)) / (sigma * kSqrtTwoPi);
  double sum = 0.0;
  for (double k : kernel)
    sum += k;
  for (double &k : kernel)
    k /= sum;
  return kernel;
}

// The kernel of a radius, or for radius 0 the widest one whose edge weight
// (first or last by keep_growing) still counts. Empty with the reason in
// exception.
template <typename Build, typename KeepGrowing>
std::vector<double> SearchKernel(const Image *image, double radius, double sigma, Build build,
                                 KeepGrowing keep_growing, ExceptionInfo *exception)
{
  if (radius > 0.0)
  {
    const double width = 2.0 * std::ceil(radius) + 1.0;
    if (!(width <= static_cast<double>(1L << 30)))
    {
      ThrowException(exception, OptionError, "UnableToBlurImage", "KernelRadiusIsTooLarge");
      return {};
    }
    return build(static_cast<long>(width), sigma);
  }
  const long limit = SearchWidthLimit(image);
  std::vector<double> kernel = build(3, sigma);
  std::vector<double> last;
  while (!kernel.empty() && keep_growing(kernel))
  {
    const long width = static_cast<long>(kernel.size()) + 2;
    if (width > limit)
    {
      ThrowException(exception, OptionError, "UnableToBlurImage", "KernelRadiusIsTooLarge");
      return {};
    }
    last = std::move(kernel);
    kernel = build(width, sigma);
  }
  if (!last.empty())
    return last;
  return kernel;
}

// The two-dimensional Gaussian over width x width taps; returns the sum of
// the values in the order they were written.
double FillGaussianKernel(double *kernel, long width, double sigma)
{
  long i = 0;
  double sum = 0.0;
  for (long v = -width / 2; v <= width / 2; v++)
    for (long u = -width / 2; u <= width / 2; u++)
    {
      kernel[i] = std::exp(-(static_cast<double>(u) * u + static_cast<double>(v) * v) /
                           (2.0 * sigma * sigma)) /
                  (kTwoPi * sigma * sigma);
      sum += kernel[i++];
    }
  return sum;
}

// A square kernel of width x width, or null (with the 400 error recorded).
std::unique_ptr<double[]> AllocateSquareKernel(long width, const char *description,
                                               ExceptionInfo *exception)
{
  std::size_t count;
  std::unique_ptr<double[]> kernel;
  if (CheckedMultiply(static_cast<std::size_t>(width), static_cast<std::size_t>(width), &count))
    kernel = TryAllocate<double>(count);
  if (kernel == nullptr)
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", description);
  return kernel;
}

// The blur's progress after output row y of its column pass, which runs row
// by row: the steps run from rows to rows + columns - 1 as the rows go by.
std::int64_t ColumnPassStep(const Image *image, long y)
{
  return static_cast<std::int64_t>(image->rows + (static_cast<std::uint64_t>(y) + 1) *
                                                     image->columns / image->rows) -
         1;
}

// ---------------------------------------------------------------------------
// The separable blur. A line is held as four planes of doubles (red, green,
// blue, opacity); each output sample sums kernel times source in kernel order,
// so the vector loops give the same sums as a pixel-by-pixel loop.

struct Planes
{
  std::vector<double> sample[4];
  void Resize(std::size_t n)
  {
    for (auto &s : sample)
      s.resize(n);
  }
};

void LoadPlanes(const PixelPacket *p, std::size_t n, Planes &planes)
{
  double *r = planes.sample[0].data(), *g = planes.sample[1].data(), *b = planes.sample[2].data(),
         *o = planes.sample[3].data();
  for (std::size_t i = 0; i < n; i++)
  {
    r[i] = p[i].red;
    g[i] = p[i].green;
    b[i] = p[i].blue;
    o[i] = p[i].opacity;
  }
}

// A position whose window is cut by the line's ends: the sum over the taps
// that fall inside, divided (after adding 0.5) by the sum of their weights.
double ClippedTap(const std::vector<double> &kernel, const double *s, long x, long length)
{
  const long h = static_cast<long>(kernel.size()) / 2;
  const long first = std::max(0L, x - h), last = std::min(length - 1, x + h);
  double sum = 0.0, scale = 0.0;
  for (long i = first; i <= last; i++)
  {
    sum += kernel[static_cast<std::size_t>(i - x + h)] * s[i];
    scale += kernel[static_cast<std::size_t>(i - x + h)];
  }
  return (sum + 0.5) / scale;
}

// Blurs one row (as planes) into q[0..length).
void BlurRow(const std::vector<double> &kernel, const Planes &planes, long length, PixelPacket *q,
             std::vector<double> &acc)
{
  const long width = static_cast<long>(kernel.size()), h = width / 2;
  const long middle_begin = width > length ? length : h;
  const long middle_end = width > length ? length : length - h;
  for (int c = 0; c < 4; c++)
  {
    const double *s = planes.sample[c].data();
    for (long x = 0; x < middle_begin; x++)
      StoreSample(q[x], c, TruncateToQuantum(ClippedTap(kernel, s, x, length)));
    if (middle_end > middle_begin)
    {
      const std::size_t n = static_cast<std::size_t>(middle_end - middle_begin);
      std::fill(acc.begin(), acc.begin() + static_cast<long>(n), 0.0);
      for (long j = 0; j < width; j++)
        MultiplyAdd(acc.data(), s + j, kernel[static_cast<std::size_t>(j)], n);
      for (std::size_t i = 0; i < n; i++)
        StoreSample(q[middle_begin + static_cast<long>(i)], c, TruncateToQuantum(acc[i] + 0.5));
    }
    for (long x = std::max(middle_end, middle_begin); x < length; x++)
      StoreSample(q[x], c, TruncateToQuantum(ClippedTap(kernel, s, x, length)));
  }
}

// The column pass over rows as planes: rows[i] holds the row-blurred row i of
// the window needed for output row y (a ring of the last rows).
void BlurColumnsOfRow(const std::vector<double> &kernel, const std::vector<const Planes *> &rows,
                      long y, long length, unsigned long columns, PixelPacket *q,
                      std::vector<double> &acc)
{
  const long width = static_cast<long>(kernel.size()), h = width / 2;
  const long first = std::max(0L, y - h), last = std::min(length - 1, y + h);
  const bool clipped = first != y - h || last != y + h;
  for (int c = 0; c < 4; c++)
  {
    std::fill(acc.begin(), acc.begin() + static_cast<long>(columns), 0.0);
    double scale = 0.0;
    for (long i = first; i <= last; i++)
    {
      const double k = kernel[static_cast<std::size_t>(i - y + h)];
      MultiplyAdd(acc.data(), rows[static_cast<std::size_t>(i - first)]->sample[c].data(), k,
                  columns);
      scale += k;
    }
    for (unsigned long x = 0; x < columns; x++)
      StoreSample(q[x], c, TruncateToQuantum(clipped ? (acc[x] + 0.5) / scale : acc[x] + 0.5));
  }
}

#ifdef QUARLE_FILTER_SINGLE
// The separable blur in single precision. Lines stay samples (bytes) with
// their four samples side by side, the row-blurred lines too; a sample
// whose single sum lies within the limit of a rounding edge, and every
// sample whose window is cut by an end, takes the double sum of the plain
// loops above, in the same order.

// The weights as singles and the limit their sums keep.
struct BlurSingles
{
  std::vector<float> weights;
  detail::SingleLimit limit;
  bool fold = false; // the weights are symmetric
};

// The double sum of the taps of one sample at s[j * step] (j < width),
// rounded as BlurRow rounds the middle. Out of line, so no fused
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

// Eight samples as doubles.
__attribute__((target("avx512f"))) inline __m512d WidenEight(const Quantum *p)
{
  return _mm512_mask_cvtepi32_pd(
      _mm512_setzero_pd(), 0xFF,
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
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
// samples as ClippedTap sums each.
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
// BlurColumnsOfRow sums it.
__attribute__((noinline)) Quantum BlurColumnExact(const std::vector<double> &kernel,
                                                  const Quantum *const *window, std::size_t s)
{
  double sum = 0.0;
  for (std::size_t j = 0; j < kernel.size(); j++)
    sum += kernel[j] * window[j][s];
  return TruncateToQuantum(sum + 0.5);
}

// An output row y of rows whose window the top or the bottom cuts, as
// BlurColumnsOfRow sums it: window[i] is row max(0, y - h) + i.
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

// The room a line of singles of the row pass needs for a kernel of width taps.
std::size_t BlurLineRoom(std::size_t width)
{
  return kBlurStretch + detail::kPassBlock + 4 * width;
}

// The row pass: source row p (columns pixels) into out, which has room for
// a pass block past the row; line has BlurLineRoom singles.
template <bool Fold>
__attribute__((target("avx2,fma"))) void
BlurRowSingle(const std::vector<double> &kernel, const BlurSingles &singles, const PixelPacket *p,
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
        (count + detail::kPassBlock - 1) / detail::kPassBlock * detail::kPassBlock +
        4 * (kernel.size() - 1);
    // The next stretch's source is fetched while this one is filtered.
    for (std::size_t ahead = first + reach; ahead < std::min(first + reach + kBlurStretch, samples);
         ahead += 64)
      _mm_prefetch(reinterpret_cast<const char *>(source + ahead), _MM_HINT_T0);
    detail::SamplesToSingles(source + first, std::min(reach, samples - first), line);
    detail::FilterPass<Fold, detail::PassOutput::Bytes>(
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
BlurColumnsSingle(const std::vector<double> &kernel, const BlurSingles &singles,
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
  detail::FilterPass<Fold, detail::PassOutput::Bytes>(
      singles.weights.data(), kernel.size(), count, [&window](std::size_t j) { return window[j]; },
      singles.limit, [&](std::size_t s) { return BlurColumnExact(kernel, window.data(), s); }, out);
}

// The weights as singles, or false when single sums would too often come
// near an edge (or the kernel is not finite).
bool PrepareBlurSingles(const std::vector<double> &kernel, BlurSingles *singles)
{
  if (!detail::HaveSingleKernels())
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
  singles->limit =
      detail::LimitOf(detail::PassRoundings(width, singles->fold) + 1, magnitude, positive,
                      detail::DoubleSumSlack(static_cast<double>(width), magnitude));
  return singles->limit.floor + 256.0f * singles->limit.scale < 0.05f;
}
#endif

#ifdef QUARLE_FILTER_SINGLE
// UnsharpMaskImage's work in one pass where the blur takes the separable
// convolution and the rule its whole offsets: each row is sharpened as soon
// as it is blurred, while its source row is still at hand. done stays false
// (nothing recorded) when the plain steps must do it.
Image *SharpenWhileBlurring(const Image *image, double radius, double sigma, double amount,
                            double limit, bool *done, ExceptionInfo *exception)
{
  detail::SharpenOffsets offsets;
  const long width = GetOptimalKernelWidth2D(radius, sigma);
  if (!detail::HaveSharpenRowWide() || IsEventLogged(TransformEvent) || width <= 0 ||
      static_cast<long>(image->columns) < width || static_cast<long>(image->rows) < width ||
      !detail::PrepareSharpenOffsets(amount, limit, &offsets))
    return nullptr;
  const std::size_t taps = static_cast<std::size_t>(width) * static_cast<std::size_t>(width);
  std::vector<double> kernel;
  try
  {
    kernel.resize(taps);
  }
  catch (const std::bad_alloc &)
  {
    return nullptr;
  }
  FillGaussianKernel(kernel.data(), width, sigma);
  // Normalised as ConvolveImage normalises.
  double sum = 0.0;
  for (double k : kernel)
    sum += k;
  if (std::fabs(sum) <= 1.0e-12)
    sum = 1.0;
  const double normalize = 1.0 / sum;
  for (double &k : kernel)
    k = normalize * k;
  ImageOwner result(CloneResultImage(image, exception));
  if (result == nullptr)
  {
    *done = true;
    return nullptr;
  }
  RowsEnd end = RowsEnd::Done;
  if (!detail::ConvolveSeparableRows(
          image, result.get(), static_cast<std::size_t>(width), kernel.data(),
          [&offsets](const Quantum *source, Quantum *row, std::size_t count)
          { detail::SharpenRowWide(source, row, count, offsets); },
          &end, exception))
    return nullptr;
  *done = true;
  if (end != RowsEnd::Done)
    return AbandonResult(result, end, "UnableToSharpenImage", exception);
  // The sharpening's own progress, as the steps one after the other report it.
  for (long y = 0; y < static_cast<long>(image->rows); y++)
    if (QuantumTick(y, image->rows) && !ReportProgress("Sharpen/Image", y, image->rows, exception))
      return AbandonResult(result, RowsEnd::Stopped, "UnableToSharpenImage", exception);
  return result.release();
}
#endif

// ---------------------------------------------------------------------------
// Median and noise filters: one 256-bin histogram per sample slides along the
// row. The median is the value at rank center (from 0) of the window; the
// running count of values below it moves the median by the few bins the
// window's change requires.

struct SampleHistogram
{
  std::array<unsigned int, 256> count{};
  int median = 0;
  unsigned long below = 0; // values in the window smaller than median

  void Add(int v)
  {
    count[static_cast<std::size_t>(v)]++;
    if (v < median)
      below++;
  }
  void Remove(int v)
  {
    count[static_cast<std::size_t>(v)]--;
    if (v < median)
      below--;
  }
  // Moves median to the value of rank center.
  void Settle(unsigned long center)
  {
    while (below > center)
    {
      median--;
      below -= count[static_cast<std::size_t>(median)];
    }
    while (below + count[static_cast<std::size_t>(median)] <= center)
    {
      below += count[static_cast<std::size_t>(median)];
      median++;
    }
  }
  // The median, or its neighbour value when it is the smallest (or largest)
  // distinct value of a window that holds more than one distinct value.
  int Nonpeak(unsigned long total) const
  {
    const bool has_previous = below > 0;
    const bool has_next = below + count[static_cast<std::size_t>(median)] < total;
    if (!has_previous && has_next)
    {
      int v = median + 1;
      while (count[static_cast<std::size_t>(v)] == 0)
        v++;
      return v;
    }
    if (has_previous && !has_next)
    {
      int v = median - 1;
      while (count[static_cast<std::size_t>(v)] == 0)
        v--;
      return v;
    }
    return median;
  }
};

// Selection networks for the median of 9 and of 25 values: a sorting network
// for 16 (or 32) inputs with the padding inputs (as large as any value)
// folded away and every exchange that cannot reach the middle output dropped.
// Each was checked on every input of zeros and ones, which for a network of
// minimum and maximum operations proves it picks the middle value of any
// input. Wire i starts as window sample i (row-major).
enum ExchangeKeep : unsigned char
{
  kBoth, // low wire gets the minimum, high wire the maximum
  kLow,  // only the minimum is used later
  kHigh  // only the maximum is used later
};

struct Exchange
{
  unsigned char low, high;
  ExchangeKeep keep;
};

constexpr Exchange kMedianOf9[] = {
    {0, 1, kBoth}, {2, 3, kBoth}, {4, 5, kBoth}, {6, 7, kBoth}, {0, 2, kBoth}, {1, 3, kBoth},
    {4, 6, kBoth}, {5, 7, kBoth}, {1, 2, kBoth}, {5, 6, kBoth}, {0, 4, kBoth}, {1, 5, kBoth},
    {2, 6, kBoth}, {3, 7, kLow},  {2, 4, kBoth}, {3, 5, kBoth}, {1, 2, kHigh}, {3, 4, kBoth},
    {5, 6, kLow},  {0, 8, kHigh}, {4, 8, kLow},  {2, 4, kHigh}, {3, 5, kLow},  {3, 4, kHigh}};
constexpr int kMedianOf9Wire = 4;
constexpr Exchange kMedianOf25[] = {
    {0, 1, kBoth},   {2, 3, kBoth},   {4, 5, kBoth},   {6, 7, kBoth},   {8, 9, kBoth},
    {10, 11, kBoth}, {12, 13, kBoth}, {14, 15, kBoth}, {16, 17, kBoth}, {18, 19, kBoth},
    {20, 21, kBoth}, {22, 23, kBoth}, {0, 2, kBoth},   {1, 3, kBoth},   {4, 6, kBoth},
    {5, 7, kBoth},   {8, 10, kBoth},  {9, 11, kBoth},  {12, 14, kBoth}, {13, 15, kBoth},
    {16, 18, kBoth}, {17, 19, kBoth}, {20, 22, kBoth}, {21, 23, kBoth}, {1, 2, kBoth},
    {5, 6, kBoth},   {9, 10, kBoth},  {13, 14, kBoth}, {17, 18, kBoth}, {21, 22, kBoth},
    {0, 4, kBoth},   {1, 5, kBoth},   {2, 6, kBoth},   {3, 7, kBoth},   {8, 12, kBoth},
    {9, 13, kBoth},  {10, 14, kBoth}, {11, 15, kBoth}, {16, 20, kBoth}, {17, 21, kBoth},
    {18, 22, kBoth}, {19, 23, kBoth}, {2, 4, kBoth},   {3, 5, kBoth},   {10, 12, kBoth},
    {11, 13, kBoth}, {18, 20, kBoth}, {19, 21, kBoth}, {1, 2, kBoth},   {3, 4, kBoth},
    {5, 6, kBoth},   {9, 10, kBoth},  {11, 12, kBoth}, {13, 14, kBoth}, {17, 18, kBoth},
    {19, 20, kBoth}, {21, 22, kBoth}, {0, 8, kBoth},   {1, 9, kBoth},   {2, 10, kBoth},
    {3, 11, kBoth},  {4, 12, kBoth},  {5, 13, kBoth},  {6, 14, kBoth},  {7, 15, kLow},
    {16, 24, kBoth}, {4, 8, kBoth},   {5, 9, kBoth},   {6, 10, kBoth},  {7, 11, kBoth},
    {20, 24, kBoth}, {2, 4, kBoth},   {3, 5, kBoth},   {6, 8, kBoth},   {7, 9, kBoth},
    {10, 12, kBoth}, {11, 13, kBoth}, {18, 20, kBoth}, {19, 21, kBoth}, {22, 24, kBoth},
    {1, 2, kBoth},   {3, 4, kBoth},   {5, 6, kBoth},   {7, 8, kBoth},   {9, 10, kBoth},
    {11, 12, kBoth}, {13, 14, kLow},  {17, 18, kBoth}, {19, 20, kBoth}, {21, 22, kBoth},
    {23, 24, kBoth}, {0, 16, kHigh},  {1, 17, kHigh},  {2, 18, kHigh},  {3, 19, kHigh},
    {4, 20, kHigh},  {5, 21, kHigh},  {6, 22, kLow},   {7, 23, kLow},   {8, 24, kLow},
    {8, 16, kHigh},  {9, 17, kHigh},  {10, 18, kLow},  {11, 19, kLow},  {12, 20, kLow},
    {13, 21, kLow},  {6, 10, kHigh},  {7, 11, kHigh},  {12, 16, kLow},  {13, 17, kLow},
    {10, 12, kHigh}, {11, 13, kLow},  {11, 12, kHigh}};
constexpr int kMedianOf25Wire = 12;

#if defined(__x86_64__) && defined(__GNUC__)
#define QUARLE_MEDIAN_NETWORK 1
static_assert(sizeof(PixelPacket) == 4, "the median network works on four samples per pixel");

// Runs a network over the window's vectors; the compiler unrolls it so the
// wires stay in registers.
template <std::size_t N> inline void RunNetwork(__m128i *wire, const Exchange (&network)[N])
{
#pragma GCC unroll 128
  for (std::size_t i = 0; i < N; i++)
  {
    const Exchange &e = network[i];
    const __m128i low = _mm_min_epu8(wire[e.low], wire[e.high]);
    if (e.keep != kLow)
      wire[e.high] = _mm_max_epu8(wire[e.low], wire[e.high]);
    if (e.keep != kHigh)
      wire[e.low] = low;
  }
}

template <std::size_t N>
__attribute__((target("avx2"))) inline void RunNetwork(__m256i *wire, const Exchange (&network)[N])
{
#pragma GCC unroll 128
  for (std::size_t i = 0; i < N; i++)
  {
    const Exchange &e = network[i];
    const __m256i low = _mm256_min_epu8(wire[e.low], wire[e.high]);
    if (e.keep != kLow)
      wire[e.high] = _mm256_max_epu8(wire[e.low], wire[e.high]);
    if (e.keep != kHigh)
      wire[e.low] = low;
  }
}

// The medians of every sample of pixels x .. x + 3 of the output row; strip
// holds the Width rows of stride pixels around it, starting Width / 2 pixels
// to its left. The samples of a pixel lie side by side, so each byte lane
// meets only samples of its own channel.
template <int Width>
inline __m128i MedianOfFour(const PixelPacket *strip, std::size_t stride, std::size_t x)
{
  __m128i wire[Width * Width];
  for (int v = 0; v < Width; v++)
    for (int u = 0; u < Width; u++)
      wire[v * Width + u] =
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(strip + v * stride + x + u));
  if constexpr (Width == 3)
  {
    RunNetwork(wire, kMedianOf9);
    return wire[kMedianOf9Wire];
  }
  else
  {
    RunNetwork(wire, kMedianOf25);
    return wire[kMedianOf25Wire];
  }
}

// As MedianOfFour for eight pixels, with AVX2.
template <int Width>
__attribute__((target("avx2"))) inline void
MedianOfEight(const PixelPacket *strip, std::size_t stride, std::size_t x, PixelPacket *q)
{
  __m256i wire[Width * Width];
  for (int v = 0; v < Width; v++)
    for (int u = 0; u < Width; u++)
      wire[v * Width + u] =
          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(strip + v * stride + x + u));
  if constexpr (Width == 3)
  {
    RunNetwork(wire, kMedianOf9);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + x), wire[kMedianOf9Wire]);
  }
  else
  {
    RunNetwork(wire, kMedianOf25);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + x), wire[kMedianOf25Wire]);
  }
}

// Eight pixels at a time while eight remain; answers how many were done.
template <int Width>
__attribute__((target("avx2"))) std::size_t
MedianRowAvx2(const PixelPacket *strip, std::size_t stride, std::size_t columns, PixelPacket *q)
{
  std::size_t x = 0;
  for (; x + 8 <= columns; x += 8)
    MedianOfEight<Width>(strip, stride, x, q);
  return x;
}

bool HaveAvx2()
{
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// One output row of the median of a Width x Width window (3 or 5): the
// networks take whole vectors of pixels, the last few pixels are sorted one
// by one.
template <int Width>
void MedianRowNetwork(const PixelPacket *strip, std::size_t stride, std::size_t columns,
                      PixelPacket *q)
{
  std::size_t x = 0;
  if (HaveAvx2())
    x = MedianRowAvx2<Width>(strip, stride, columns, q);
  for (; x + 4 <= columns; x += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(q + x), MedianOfFour<Width>(strip, stride, x));
  for (; x < columns; x++)
    for (int c = 0; c < 4; c++)
    {
      int values[Width * Width];
      for (int v = 0; v < Width; v++)
        for (int u = 0; u < Width; u++)
          values[v * Width + u] = SampleOf(strip[static_cast<std::size_t>(v) * stride + x + u], c);
      std::nth_element(values, values + Width * Width / 2, values + Width * Width);
      StoreSample(q[x], c, static_cast<Quantum>(values[Width * Width / 2]));
    }
}
#endif

Image *RankFilter(const Image *image, double radius, bool nonpeak, ExceptionInfo *exception)
{
  const long width = GetOptimalKernelWidth(radius, 0.5);
  if (width <= 0 || static_cast<long>(image->columns) < width ||
      static_cast<long>(image->rows) < width)
  {
    ThrowException(exception, OptionError, "UnableToFilterImage", "ImageSmallerThanKernelRadius");
    return nullptr;
  }
  ImageOwner result(CloneResultImage(image, exception));
  if (result == nullptr)
    return nullptr;
  const char *tag = nonpeak ? "ReduceNoiseImage" : "MedianFilterImage";
  const unsigned long center = static_cast<unsigned long>(width) * width / 2;
  const unsigned long total = static_cast<unsigned long>(width) * width;
  const long columns = static_cast<long>(image->columns), rows = static_cast<long>(image->rows);
  const long stride = columns + width;
  for (long y = 0; y < rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, -(width / 2), y - width / 2, static_cast<unsigned long>(stride),
                           static_cast<unsigned long>(width), exception);
    PixelPacket *q = SetImagePixels(result.get(), 0, y, image->columns, 1);
    if (p == nullptr || q == nullptr)
      break;
    // Windows of 3 x 3 and 5 x 5 go through the selection networks.
    bool network = false;
#ifdef QUARLE_MEDIAN_NETWORK
    network = !nonpeak && (width == 3 || width == 5);
    if (width == 3 && network)
      MedianRowNetwork<3>(p, static_cast<std::size_t>(stride), image->columns, q);
    else if (network)
      MedianRowNetwork<5>(p, static_cast<std::size_t>(stride), image->columns, q);
#endif
    if (!network)
    {
      SampleHistogram histogram[4];
      for (long v = 0; v < width; v++)
        for (long u = 0; u < width; u++)
          for (int c = 0; c < 4; c++)
            histogram[c].Add(SampleOf(p[v * stride + u], c));
      for (long x = 0; x < columns; x++)
      {
        if (x > 0)
          for (long v = 0; v < width; v++)
          {
            const PixelPacket &out = p[v * stride + x - 1];
            const PixelPacket &in = p[v * stride + x + width - 1];
            for (int c = 0; c < 4; c++)
            {
              histogram[c].Remove(SampleOf(out, c));
              histogram[c].Add(SampleOf(in, c));
            }
          }
        for (int c = 0; c < 4; c++)
        {
          histogram[c].Settle(center);
          const int value = nonpeak ? histogram[c].Nonpeak(total) : histogram[c].median;
          StoreSample(q[x], c, static_cast<Quantum>(value));
        }
      }
    }
    if (!SyncImagePixels(result.get()))
      break;
    if (QuantumTick(y, image->rows) && !ReportProgress(tag, y, image->rows, exception))
      break;
  }
  return result.release();
}

// ---------------------------------------------------------------------------
// Threshold levels.

struct Levels
{
  double red = 0.0, green = 0.0, blue = 0.0, opacity = 0.0;
  unsigned int flags = 0;
  bool SameColor() const { return red == green && green == blue; }
};

Levels ParseLevels(const char *text)
{
  GeometryInfo info;
  SetGeometryInfo(&info);
  Levels levels;
  levels.flags = ParseGeometry(text, &info);
  levels.red = info.rho;
  levels.green = (levels.flags & HeightValue) ? info.sigma : info.rho;
  levels.blue = (levels.flags & YValue) ? info.xi : info.rho;
  levels.opacity = (levels.flags & XValue) ? info.psi : 0.0;
  if (std::strchr(text, '%') != nullptr)
  {
    levels.red *= 2.55;
    levels.green *= 2.55;
    levels.blue *= 2.55;
    levels.opacity *= 2.55;
  }
  return levels;
}

// The intensity of the thresholds: an 8-bit value.
inline unsigned int Intensity(const PixelPacket &p)
{
  return PixelIntensityToQuantum(p) & 0xff;
}

// Black (dark true) or white thresholds.
bool ExtremeThreshold(Image *image, const char *text, bool dark)
{
  if (text == nullptr)
    return true;
  if (!detail::MakeDirectClass(image))
    return true;
  const Levels levels = ParseLevels(text);
  const Quantum extreme = dark ? 0 : 255;
  auto beyond = [dark](double sample, double level)
  { return dark ? sample < level : sample > level; };
  const bool same = levels.SameColor();
  detail::ModifyImageRows(image, "Threshold/Image",
                          [&](PixelPacket *q, IndexPacket *, unsigned long columns)
                          {
                            for (unsigned long x = 0; x < columns; x++)
                            {
                              if (same)
                              {
                                if (beyond(Intensity(q[x]), levels.red))
                                  q[x].red = q[x].green = q[x].blue = extreme;
                                continue;
                              }
                              if (beyond(q[x].red, levels.red))
                                q[x].red = extreme;
                              if (beyond(q[x].green, levels.green))
                                q[x].green = extreme;
                              if (beyond(q[x].blue, levels.blue))
                                q[x].blue = extreme;
                              if (beyond(q[x].opacity, levels.opacity))
                                q[x].opacity = extreme;
                            }
                          });
  return true;
}

// The ordered dither matrices of RandomChannelThresholdImage.
struct DitherMatrix
{
  int order;
  const double *values;
  double At(unsigned long row, unsigned long k) const
  {
    return values[(row % static_cast<unsigned long>(order)) * static_cast<unsigned long>(order) +
                  k % static_cast<unsigned long>(order)];
  }
};
constexpr double kDither2[] = {0.2, 0.6, 0.8, 0.4};
constexpr double kDither3[] = {0.1, 0.6, 0.3, 0.7, 0.5, 0.8, 0.4, 0.9, 0.2};
constexpr double kDither4[] = {0.1, 0.7, 1.1, 0.3, 1.0, 0.5, 1.5, 0.8,
                               1.4, 1.6, 0.6, 1.2, 0.4, 0.9, 1.3, 0.2};
} // namespace

// ---------------------------------------------------------------------------
// Kernel filters.

Image *GaussianBlurImage(const Image *image, double radius, double sigma, ExceptionInfo *exception)
{
  if (sigma == 0.0)
  {
    ThrowException(exception, OptionError, "UnableToBlurImage", "ZeroSigmaNotPermitted");
    return nullptr;
  }
  const long width = GetOptimalKernelWidth2D(radius, sigma);
  if (width <= 0 || static_cast<long>(image->columns) < width ||
      static_cast<long>(image->rows) < width)
  {
    ThrowException(exception, OptionError, "UnableToBlurImage", "ImageSmallerThanRadius");
    return nullptr;
  }
  std::unique_ptr<double[]> kernel = AllocateSquareKernel(width, "UnableToBlurImage", exception);
  if (kernel == nullptr)
    return nullptr;
  FillGaussianKernel(kernel.get(), width, sigma);
  return ConvolveImage(image, static_cast<unsigned int>(width), kernel.get(), exception);
}

Image *SharpenImage(const Image *image, double radius, double sigma, ExceptionInfo *exception)
{
  if (sigma == 0.0)
  {
    ThrowException(exception, OptionError, "UnableToSharpenImage", "ZeroSigmaNotPermitted");
    return nullptr;
  }
  const long width = GetOptimalKernelWidth(radius, sigma);
  if (width <= 0 || static_cast<long>(image->columns) < width ||
      static_cast<long>(image->rows) < width)
  {
    ThrowException(exception, OptionError, "UnableToSharpenImage", "ImageSmallerThanRadius");
    return nullptr;
  }
  std::unique_ptr<double[]> kernel = AllocateSquareKernel(width, "UnableToSharpenImage", exception);
  if (kernel == nullptr)
    return nullptr;
  kernel[width * width / 2] = -2.0 * FillGaussianKernel(kernel.get(), width, sigma);
  return ConvolveImage(image, static_cast<unsigned int>(width), kernel.get(), exception);
}

Image *EdgeImage(const Image *image, double radius, ExceptionInfo *exception)
{
  const long width = GetOptimalKernelWidth(radius, 0.5);
  if (width <= 0 || static_cast<long>(image->columns) < width ||
      static_cast<long>(image->rows) < width)
  {
    ThrowException(exception, OptionError, "UnableToEdgeImage", "ImageSmallerThanRadius");
    return nullptr;
  }
  std::unique_ptr<double[]> kernel = AllocateSquareKernel(width, "UnableToEdgeImage", exception);
  if (kernel == nullptr)
    return nullptr;
  for (long i = 0; i < width * width; i++)
    kernel[i] = -1.0;
  kernel[width * width / 2] = static_cast<double>(width) * width - 1.0;
  return ConvolveImage(image, static_cast<unsigned int>(width), kernel.get(), exception);
}

Image *EmbossImage(const Image *image, double radius, double sigma, ExceptionInfo *exception)
{
  if (sigma == 0.0)
  {
    ThrowException(exception, OptionError, "UnableToEmbossImage", "ZeroSigmaNotPermitted");
    return nullptr;
  }
  const long width = GetOptimalKernelWidth(radius, sigma);
  if (width <= 0 || static_cast<long>(image->columns) < width ||
      static_cast<long>(image->rows) < width)
  {
    // The kernel could not be used on this image: the convolution's own
    // error, without allocating a kernel of the whole image first.
    ThrowException(exception, OptionError, "UnableToConvolveImage", "ImageSmallerThanKernelWidth");
    return nullptr;
  }
  std::unique_ptr<double[]> kernel = AllocateSquareKernel(width, "UnableToEmbossImage", exception);
  if (kernel == nullptr)
    return nullptr;
  long i = 0;
  for (long v = -width / 2; v <= width / 2; v++)
    for (long u = -width / 2; u <= width / 2; u++)
    {
      const double s = (u < 0 || v < 0) ? -8.0 : 8.0;
      kernel[i++] = u == -v
                        ? 0.0
                        : s *
                              std::exp(-(static_cast<double>(u) * u + static_cast<double>(v) * v) /
                                       (2.0 * sigma * sigma)) /
                              (kTwoPi * sigma * sigma);
    }
  Image *result = ConvolveImage(image, static_cast<unsigned int>(width), kernel.get(), exception);
  if (result != nullptr && !EqualizeImage(result))
  {
    ThrowException(exception, result->exception.severity, result->exception.reason,
                   result->exception.description);
    DestroyImage(result);
    return nullptr;
  }
  return result;
}

Image *BlurImage(const Image *image, double radius, double sigma, ExceptionInfo *exception)
{
  if (sigma == 0.0)
  {
    ThrowException(exception, OptionError, "UnableToBlurImage", "ZeroSigmaNotPermitted");
    return nullptr;
  }
  const ExceptionType before = exception->severity;
  const std::vector<double> kernel = SearchKernel(
      image, radius, sigma, BuildBlurKernel,
      [](const std::vector<double> &k) { return k[0] * 255.0 >= 1.0; }, exception);
  if (kernel.size() < 3)
  {
    if (exception->severity == before)
      ThrowException(exception, OptionError, "UnableToBlurImage", "KernelRadiusIsTooSmall");
    return nullptr;
  }
  ImageOwner result(CloneResultImage(image, exception));
  if (result == nullptr)
    return nullptr;
  const long width = static_cast<long>(kernel.size());
  const long columns = static_cast<long>(image->columns), rows = static_cast<long>(image->rows);
  const long ring_size = std::min(width, rows);
  const std::uint64_t span = image->rows + image->columns;
  const long h = width / 2;
#ifdef QUARLE_FILTER_SINGLE
  BlurSingles singles;
  if (PrepareBlurSingles(kernel, &singles))
  {
    const std::size_t samples = 4 * static_cast<std::size_t>(columns);
    // Rows have room for the passes' last blocks.
    const std::size_t row_samples =
        (samples + detail::kPassBlock - 1) / detail::kPassBlock * detail::kPassBlock +
        detail::kPassBlock;
    std::vector<Quantum> rings;
    std::vector<float> singles_line;
    std::vector<const Quantum *> window(static_cast<std::size_t>(ring_size));
    try
    {
      rings.resize(static_cast<std::size_t>(ring_size) * row_samples);
      singles_line.resize(BlurLineRoom(kernel.size()));
    }
    catch (const std::bad_alloc &)
    {
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", "UnableToBlurImage");
      return nullptr;
    }
    // Every row is written before the result is handed back, and a failure
    // part way destroys it: its cache need not be cleared first.
    PixelPacket *direct = OpenResultForOverwrite(result.get());
    long next = 0;
    for (long y = 0; y < rows; y++)
    {
      const long needed = std::min(rows - 1, y + h);
      for (; next <= needed; next++)
      {
        const PixelPacket *p = AcquireImagePixels(image, 0, next, image->columns, 1, exception);
        if (p == nullptr)
          return AbandonResult(result, RowsEnd::Read, "UnableToBlurImage", exception);
        Quantum *out = rings.data() + static_cast<std::size_t>(next % ring_size) * row_samples;
        if (singles.fold)
          BlurRowSingle<true>(kernel, singles, p, columns, singles_line.data(), out);
        else
          BlurRowSingle<false>(kernel, singles, p, columns, singles_line.data(), out);
        if (QuantumTick(next, image->rows) && !ReportProgress(kBlurTag, next, span, exception))
          return AbandonResult(result, RowsEnd::Stopped, "UnableToBlurImage", exception);
      }
      const long first = std::max(0L, y - h);
      for (long i = first; i <= needed; i++)
        window[static_cast<std::size_t>(i - first)] =
            rings.data() + static_cast<std::size_t>(i % ring_size) * row_samples;
      PixelPacket *q = ResultRow(result.get(), direct, y);
      if (q == nullptr)
        return AbandonResult(result, RowsEnd::Write, "UnableToBlurImage", exception);
      if (singles.fold)
        BlurColumnsSingle<true>(kernel, singles, window, y, rows, samples, q);
      else
        BlurColumnsSingle<false>(kernel, singles, window, y, rows, samples, q);
      if (!CommitResultRow(result.get(), direct, y))
        return AbandonResult(result, RowsEnd::Write, "UnableToBlurImage", exception);
      if (QuantumTick(y, image->rows) &&
          !ReportProgress(kBlurTag, ColumnPassStep(image, y), span, exception))
        return AbandonResult(result, RowsEnd::Stopped, "UnableToBlurImage", exception);
    }
    return result.release();
  }
#endif
  std::vector<Planes> ring;
  std::vector<double> acc;
  Planes line;
  try
  {
    ring.resize(static_cast<std::size_t>(ring_size));
    for (Planes &planes : ring)
      planes.Resize(image->columns);
    acc.resize(std::max(image->columns, static_cast<unsigned long>(1)));
    line.Resize(image->columns);
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", "UnableToBlurImage");
    return nullptr;
  }
  std::vector<PixelPacket> blurred(image->columns);
  long next = 0; // the next source row to blur along its length
  std::vector<const Planes *> window(static_cast<std::size_t>(std::min(width, rows)));
  for (long y = 0; y < rows; y++)
  {
    const long needed = std::min(rows - 1, y + h);
    for (; next <= needed; next++)
    {
      const PixelPacket *p = AcquireImagePixels(image, 0, next, image->columns, 1, exception);
      if (p == nullptr)
        return AbandonResult(result, RowsEnd::Read, "UnableToBlurImage", exception);
      LoadPlanes(p, image->columns, line);
      BlurRow(kernel, line, columns, blurred.data(), acc);
      LoadPlanes(blurred.data(), image->columns, ring[static_cast<std::size_t>(next % ring_size)]);
      if (QuantumTick(next, image->rows) && !ReportProgress(kBlurTag, next, span, exception))
        return AbandonResult(result, RowsEnd::Stopped, "UnableToBlurImage", exception);
    }
    const long first = std::max(0L, y - h);
    for (long i = first; i <= needed; i++)
      window[static_cast<std::size_t>(i - first)] = &ring[static_cast<std::size_t>(i % ring_size)];
    PixelPacket *q = SetImagePixels(result.get(), 0, y, image->columns, 1);
    if (q == nullptr)
      return AbandonResult(result, RowsEnd::Write, "UnableToBlurImage", exception);
    BlurColumnsOfRow(kernel, window, y, rows, image->columns, q, acc);
    if (!SyncImagePixels(result.get()))
      return AbandonResult(result, RowsEnd::Write, "UnableToBlurImage", exception);
    if (QuantumTick(y, image->rows) &&
        !ReportProgress(kBlurTag, ColumnPassStep(image, y), span, exception))
      return AbandonResult(result, RowsEnd::Stopped, "UnableToBlurImage", exception);
  }
  return result.release();
}

Image *UnsharpMaskImage(const Image *image, double radius, double sigma, double amount,
                        double threshold, ExceptionInfo *exception)
{
  if (sigma == 0.0)
  {
    ThrowException(exception, OptionError, "UnableToSharpenImage", "ZeroSigmaNotPermitted");
    return nullptr;
  }
  const double limit = threshold * 255.0;
#ifdef QUARLE_FILTER_SINGLE
  {
    bool done = false;
    Image *sharpened = SharpenWhileBlurring(image, radius, sigma, amount, limit, &done, exception);
    if (done)
      return sharpened;
  }
#endif
  ImageOwner result(GaussianBlurImage(image, radius, sigma, exception));
  if (result == nullptr)
    return nullptr;
  // Sharpens each blurred row against its source row with sharpen_row(p, q).
  auto sharpen_rows = [&](auto &&sharpen_row) -> Image *
  {
    for (long y = 0; y < static_cast<long>(image->rows); y++)
    {
      const PixelPacket *p = AcquireImagePixels(image, 0, y, image->columns, 1, exception);
      if (p == nullptr)
        return AbandonResult(result, RowsEnd::Read, "UnableToSharpenImage", exception);
      PixelPacket *q = GetImagePixels(result.get(), 0, y, result->columns, 1);
      if (q == nullptr)
        return AbandonResult(result, RowsEnd::Write, "UnableToSharpenImage", exception);
      sharpen_row(p, q);
      if (!SyncImagePixels(result.get()))
        return AbandonResult(result, RowsEnd::Write, "UnableToSharpenImage", exception);
      if (QuantumTick(y, image->rows) &&
          !ReportProgress("Sharpen/Image", y, image->rows, exception))
        return AbandonResult(result, RowsEnd::Stopped, "UnableToSharpenImage", exception);
    }
    return result.release();
  };
#ifdef QUARLE_FILTER_SINGLE
  if (detail::HaveWideKernels())
    return sharpen_rows(
        [&](const PixelPacket *p, PixelPacket *q)
        {
          SharpenSamplesWide(reinterpret_cast<const Quantum *>(p), reinterpret_cast<Quantum *>(q),
                             4 * static_cast<std::size_t>(image->columns), amount, limit);
        });
#endif
  auto sharpen = [amount, limit](Quantum source, Quantum blurred) -> Quantum
  {
    const double d = static_cast<double>(source) - blurred;
    const double value = std::fabs(2.0 * d) >= limit ? source + d * amount : source;
    return RoundToQuantum(value);
  };
  // Every pair of source and blurred samples, worked out once.
  std::vector<Quantum> sharpened;
  try
  {
    sharpened.resize(256 * 256);
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", "UnableToSharpenImage");
    return nullptr;
  }
  for (int source = 0; source < 256; source++)
    for (int blurred = 0; blurred < 256; blurred++)
      sharpened[static_cast<std::size_t>(source * 256 + blurred)] =
          sharpen(static_cast<Quantum>(source), static_cast<Quantum>(blurred));
  auto pair = [&sharpened](Quantum source, Quantum blurred)
  { return sharpened[static_cast<std::size_t>(source) * 256 + blurred]; };
  return sharpen_rows(
      [&](const PixelPacket *p, PixelPacket *q)
      {
        for (unsigned long x = 0; x < image->columns; x++)
        {
          q[x].red = pair(p[x].red, q[x].red);
          q[x].green = pair(p[x].green, q[x].green);
          q[x].blue = pair(p[x].blue, q[x].blue);
          q[x].opacity = pair(p[x].opacity, q[x].opacity);
        }
      });
}

Image *MotionBlurImage(const Image *image, double radius, double sigma, double angle,
                       ExceptionInfo *exception)
{
  if (sigma == 0.0)
  {
    ThrowException(exception, OptionError, "UnableToBlurImage", "ZeroSigmaNotPermitted");
    return nullptr;
  }
  const ExceptionType before = exception->severity;
  const std::vector<double> kernel = SearchKernel(
      image, radius, sigma, BuildMotionBlurKernel,
      [](const std::vector<double> &k) { return k.back() * 255.0 > 0.0; }, exception);
  if (kernel.size() < 3)
  {
    if (exception->severity == before)
      ThrowException(exception, OptionError, "UnableToBlurimage", "KernelRadiusIsTooSmall");
    return nullptr;
  }
  const long width = static_cast<long>(kernel.size());
  std::vector<long> dx, dy;
  try
  {
    dx.resize(kernel.size());
    dy.resize(kernel.size());
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToMotionBlurImage");
    return nullptr;
  }
  ImageOwner result(CloneResultImage(image, exception));
  if (result == nullptr)
    return nullptr;
  const double theta = std::isfinite(angle) ? angle * kDegreesToRadians : 0.0;
  const long x_step = static_cast<long>(width * std::sin(theta));
  const long y_step = static_cast<long>(width * std::cos(theta));
  const double d =
      std::sqrt(static_cast<double>(x_step) * x_step + static_cast<double>(y_step) * y_step);
  long low = 0, high = 0;
  for (long i = 0; i < width; i++)
  {
    dx[static_cast<std::size_t>(i)] = static_cast<long>(i * x_step / d);
    dy[static_cast<std::size_t>(i)] = static_cast<long>(i * y_step / d);
    low = std::min(low, dy[static_cast<std::size_t>(i)]);
    high = std::max(high, dy[static_cast<std::size_t>(i)]);
  }
  const long columns = static_cast<long>(image->columns), rows = static_cast<long>(image->rows);
  for (long y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(result.get(), 0, y, image->columns, 1);
    if (q == nullptr)
      return AbandonResult(result, RowsEnd::Write, "UnableToBlurImage", exception);
    // The rows the kernel reaches, read as one band clipped to the image.
    const long top = std::max(0L, y + low), bottom = std::min(rows - 1, y + high);
    const PixelPacket *band = AcquireImagePixels(
        image, 0, top, image->columns, static_cast<unsigned long>(bottom - top + 1), exception);
    if (band == nullptr)
      return AbandonResult(result, RowsEnd::Read, "UnableToBlurImage", exception);
    for (long x = 0; x < columns; x++)
    {
      double red = 0.0, green = 0.0, blue = 0.0, opacity = 0.0;
      for (long i = 0; i < width; i++)
      {
        const long u = x + dx[static_cast<std::size_t>(i)];
        const long v = y + dy[static_cast<std::size_t>(i)];
        if (u < 0 || u >= columns || v < 0 || v >= rows)
          continue;
        const PixelPacket &p = band[(v - top) * columns + u];
        const double k = kernel[static_cast<std::size_t>(i)];
        red += k * p.red;
        green += k * p.green;
        blue += k * p.blue;
        opacity += k * p.opacity;
      }
      q[x].red = TruncateToQuantum(red);
      q[x].green = TruncateToQuantum(green);
      q[x].blue = TruncateToQuantum(blue);
      q[x].opacity = TruncateToQuantum(opacity);
    }
    if (!SyncImagePixels(result.get()))
      return AbandonResult(result, RowsEnd::Write, "UnableToBlurImage", exception);
    if (QuantumTick(y, image->rows) && !ReportProgress(kBlurTag, y, image->rows, exception))
      return AbandonResult(result, RowsEnd::Stopped, "UnableToBlurImage", exception);
  }
  return result.release();
}

// ---------------------------------------------------------------------------
// Neighbourhood and noise filters.

Image *DespeckleImage(const Image *image, ExceptionInfo *exception)
{
  ImageOwner result(CloneImage(image, 0, 0, true, exception));
  if (result == nullptr)
    return nullptr;
  result->storage_class = DirectClass;
  std::size_t length;
  std::unique_ptr<Quantum[]> plane, work;
  if (CheckedMultiply(image->columns + 2, image->rows + 2, &length))
  {
    plane = TryAllocate<Quantum>(length);
    work = TryAllocate<Quantum>(length);
  }
  if (plane == nullptr || work == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToDespeckleImage");
    return nullptr;
  }
  static constexpr long kX[] = {0, 1, 1, -1};
  static constexpr long kY[] = {1, 0, 1, 1};
  const unsigned long columns = image->columns, rows = image->rows;
  const std::size_t stride = columns + 2;
  for (int c = 0; c < 4; c++)
  {
    std::memset(plane.get(), 0, length);
    for (unsigned long y = 0; y < rows; y++)
    {
      const PixelPacket *p =
          AcquireImagePixels(image, 0, static_cast<long>(y), columns, 1, exception);
      if (p == nullptr)
        break;
      Quantum *row = plane.get() + stride * (y + 1) + 1;
      for (unsigned long x = 0; x < columns; x++)
        row[x] = static_cast<Quantum>(SampleOf(p[x], c));
    }
    std::memset(work.get(), 0, length);
    for (int k = 0; k < 4; k++)
    {
      if (!ReportProgress("Despeckle/Image", 4 * c + k, 15, exception))
        break;
      DespeckleHull(kX[k], kY[k], columns, rows, plane.get(), work.get(), 1);
      DespeckleHull(-kX[k], -kY[k], columns, rows, plane.get(), work.get(), 1);
      DespeckleHull(-kX[k], -kY[k], columns, rows, plane.get(), work.get(), -1);
      DespeckleHull(kX[k], kY[k], columns, rows, plane.get(), work.get(), -1);
    }
    for (unsigned long y = 0; y < rows; y++)
    {
      PixelPacket *q = GetImagePixels(result.get(), 0, static_cast<long>(y), columns, 1);
      if (q == nullptr)
        break;
      const Quantum *row = plane.get() + stride * (y + 1) + 1;
      for (unsigned long x = 0; x < columns; x++)
        StoreSample(q[x], c, row[x]);
      if (!SyncImagePixels(result.get()))
        break;
    }
  }
  return result.release();
}

Image *EnhanceImage(const Image *image, ExceptionInfo *exception)
{
  if (image->columns < 5 || image->rows < 5)
    return nullptr;
  ImageOwner result(CloneResultImage(image, exception));
  if (result == nullptr)
    return nullptr;
  static constexpr double kWeights[5][5] = {{5, 8, 10, 8, 5},
                                            {8, 20, 40, 20, 8},
                                            {10, 40, 80, 40, 10},
                                            {8, 20, 40, 20, 8},
                                            {5, 8, 10, 8, 5}};
  const long columns = static_cast<long>(image->columns), rows = static_cast<long>(image->rows);
  for (long y = 0; y < rows; y++)
  {
    const PixelPacket *p = AcquireImagePixels(image, 0, y - 2, image->columns, 5, exception);
    PixelPacket *q = SetImagePixels(result.get(), 0, y, image->columns, 1);
    if (p == nullptr || q == nullptr)
      break;
    const PixelPacket *row = p + 2 * columns;
    q[0] = row[0];
    q[1] = row[1];
    q[columns - 2] = row[columns - 2];
    q[columns - 1] = row[columns - 1];
    for (long x = 2; x < columns - 2; x++)
    {
      const PixelPacket &c = row[x];
      double red = 0.0, green = 0.0, blue = 0.0, opacity = 0.0, total = 0.0;
      for (long v = 0; v < 5; v++)
        for (long u = 0; u < 5; u++)
        {
          const PixelPacket &n = p[v * columns + x - 2 + u];
          const double mean_red = (static_cast<double>(n.red) + c.red) / 2.0;
          const double mean_blue = (static_cast<double>(n.blue) + c.blue) / 2.0;
          const double mean_opacity = (static_cast<double>(n.opacity) + c.opacity) / 2.0;
          const double d_red = static_cast<double>(n.red) - c.red;
          const double d_green = static_cast<double>(n.green) - c.green;
          const double d_blue = static_cast<double>(n.blue) - c.blue;
          const double d_opacity = static_cast<double>(n.opacity) - c.opacity;
          const double distance = (512.0 + mean_red) * d_red * d_red / 255.0 +
                                  4.0 * d_green * d_green +
                                  (767.0 - mean_blue) * d_blue * d_blue / 255.0 +
                                  (767.0 - mean_opacity) * d_opacity * d_opacity / 255.0;
          if (distance < 2601.0)
          {
            const double weight = kWeights[v][u];
            red += weight * n.red;
            green += weight * n.green;
            blue += weight * n.blue;
            opacity += weight * n.opacity;
            total += weight;
          }
        }
      q[x].red = TruncateToQuantum((red + total / 2.0 - 1.0) / total);
      q[x].green = TruncateToQuantum((green + total / 2.0 - 1.0) / total);
      q[x].blue = TruncateToQuantum((blue + total / 2.0 - 1.0) / total);
      q[x].opacity = TruncateToQuantum((opacity + total / 2.0 - 1.0) / total);
    }
    if (!SyncImagePixels(result.get()))
      break;
    if (QuantumTick(y, image->rows) &&
        !ReportProgress("  Enhance image...  ", y, image->rows - 2, exception))
      break;
  }
  return result.release();
}

Image *MedianFilterImage(const Image *image, double radius, ExceptionInfo *exception)
{
  return RankFilter(image, radius, false, exception);
}

Image *ReduceNoiseImage(const Image *image, double radius, ExceptionInfo *exception)
{
  return RankFilter(image, radius, true, exception);
}

Image *SpreadImage(const Image *image, unsigned int amount, ExceptionInfo *exception)
{
  if (image->columns < 3 || image->rows < 3)
    return nullptr;
  ImageOwner result(CloneResultImage(image, exception));
  if (result == nullptr)
    return nullptr;
  const long width = 2 * static_cast<long>(amount) + 1;
  const long stride = static_cast<long>(image->columns) + width;
  detail::WriteResultRows(
      result.get(), "SpreadImage", exception,
      [&](long y, PixelPacket *q)
      {
        const PixelPacket *p = AcquireImagePixels(image, -(width / 2), y - width / 2,
                                                  static_cast<unsigned long>(stride),
                                                  static_cast<unsigned long>(width), exception);
        if (p == nullptr)
          return false;
        for (long x = 0; x < static_cast<long>(image->columns); x++)
        {
          // The generator's maximum would give an offset of width, one past the
          // window: offsets stop at its last row and column.
          const long column =
              std::min(width - 1, static_cast<long>(static_cast<double>(width) * QuarleRandom() /
                                                    QuarleRandomMax));
          const long row = std::min(width - 1, static_cast<long>(static_cast<double>(width) *
                                                                 QuarleRandom() / QuarleRandomMax));
          q[x] = p[row * stride + x + column];
        }
        return true;
      });
  return result.release();
}

Image *ShadeImage(const Image *image, bool gray, double azimuth, double elevation,
                  ExceptionInfo *exception)
{
  ImageOwner result(CloneResultImage(image, exception));
  if (result == nullptr)
    return nullptr;
  const double a = azimuth * kDegreesToRadians, e = elevation * kDegreesToRadians;
  const double light_x = 255.0 * std::cos(a) * std::cos(e);
  const double light_y = 255.0 * std::sin(a) * std::cos(e);
  const double light_z = 255.0 * std::sin(e);
  const long columns = static_cast<long>(image->columns);
  const long stride = columns + 2;
  detail::WriteResultRows(
      result.get(), "ShadeImage", exception,
      [&](long y, PixelPacket *q)
      {
        const PixelPacket *p =
            AcquireImagePixels(image, -1, y - 1, static_cast<unsigned long>(stride), 3, exception);
        if (p == nullptr)
          return false;
        const PixelPacket *above = p, *at = p + stride, *below = p + 2 * stride;
        for (long x = 0; x < columns; x++)
        {
          auto I = [](const PixelPacket &pixel) { return static_cast<long>(Intensity(pixel)); };
          const long nx = I(above[x]) + I(at[x]) + I(below[x]) - I(above[x + 2]) - I(at[x + 2]) -
                          I(below[x + 2]);
          const long ny = I(below[x]) + I(below[x + 1]) + I(below[x + 2]) - I(above[x]) -
                          I(above[x + 1]) - I(above[x + 2]);
          double shade;
          if (nx == 0 && ny == 0)
            shade = light_z;
          else
          {
            shade = 0.0;
            const double distance = nx * light_x + ny * light_y + 510.0 * light_z;
            const double normal =
                static_cast<double>(nx) * nx + static_cast<double>(ny) * ny + 260100.0;
            if (distance > 1.0e-12 && normal > 1.0e-24)
              shade = distance / std::sqrt(normal);
          }
          const PixelPacket &source = at[x + 1];
          if (gray)
            q[x].red = q[x].green = q[x].blue = TruncateToQuantum(shade);
          else
          {
            q[x].red = TruncateToQuantum(shade * source.red / 255.0 + 0.5);
            q[x].green = TruncateToQuantum(shade * source.green / 255.0 + 0.5);
            q[x].blue = TruncateToQuantum(shade * source.blue / 255.0 + 0.5);
          }
          q[x].opacity = source.opacity;
        }
        return true;
      });
  return result.release();
}

Image *AddNoiseImage(const Image *image, NoiseType noise_type, ExceptionInfo *exception)
{
  ImageOwner result(CloneResultImage(image, exception));
  if (result == nullptr)
    return nullptr;
  detail::WriteResultRows(result.get(), "AddNoise/Image", exception,
                          [&](long y, PixelPacket *q)
                          {
                            const PixelPacket *p =
                                AcquireImagePixels(image, 0, y, image->columns, 1, exception);
                            if (p == nullptr)
                              return false;
                            for (unsigned long x = 0; x < image->columns; x++)
                            {
                              q[x].red = GenerateNoise(p[x].red, noise_type);
                              q[x].green = GenerateNoise(p[x].green, noise_type);
                              q[x].blue = GenerateNoise(p[x].blue, noise_type);
                              q[x].opacity = p[x].opacity;
                            }
                            return true;
                          });
  return result.release();
}

// ---------------------------------------------------------------------------
// Thresholds.

bool ThresholdImage(Image *image, double threshold)
{
  if (!AllocateImageColormap(image, 2))
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         "UnableToThresholdImage");
  const PixelPacket *colormap = image->colormap;
  detail::ModifyImageRows(image, "Threshold/Image",
                          [&](PixelPacket *q, IndexPacket *indexes, unsigned long columns)
                          {
                            for (unsigned long x = 0; x < columns; x++)
                            {
                              const int index = Intensity(q[x]) > threshold ? 1 : 0;
                              if (indexes != nullptr)
                                indexes[x] = static_cast<IndexPacket>(index);
                              q[x].red = colormap[index].red;
                              q[x].green = colormap[index].green;
                              q[x].blue = colormap[index].blue;
                            }
                          });
  return true;
}

bool ChannelThresholdImage(Image *image, const char *levels_text)
{
  if (levels_text == nullptr)
    return true;
  if (!detail::MakeDirectClass(image))
    return true;
  Levels levels = ParseLevels(levels_text);
  const bool one_number = (levels.flags & (HeightValue | XValue | YValue)) == 0;
  if (one_number && levels.red == 0.0)
  {
    double thresholds[4] = {0.0, 0.0, 0.0, 0.0};
    GetSegmentThresholds(image, 2.0, 2.0, thresholds, &image->exception);
    levels.red = thresholds[0];
    levels.green = thresholds[1];
    levels.blue = thresholds[2];
    levels.opacity = thresholds[3];
  }
  // The two-entry colormap is made whenever the intensity rule will write
  // indexes (also for "50,50"); the per-sample rule keeps a DirectClass image.
  const bool same = levels.SameColor();
  if (same && !AllocateImageColormap(image, 2))
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         "UnableToThresholdImage");
  const PixelPacket *colormap = image->colormap;
  detail::ModifyImageRows(image, "Threshold/Image",
                          [&](PixelPacket *q, IndexPacket *indexes, unsigned long columns)
                          {
                            for (unsigned long x = 0; x < columns; x++)
                            {
                              if (!same)
                              {
                                q[x].red = q[x].red > levels.red ? 255 : 0;
                                q[x].green = q[x].green > levels.green ? 255 : 0;
                                q[x].blue = q[x].blue > levels.blue ? 255 : 0;
                                q[x].opacity = q[x].opacity > levels.opacity ? 255 : 0;
                                continue;
                              }
                              const int index = Intensity(q[x]) > levels.red ? 1 : 0;
                              if (indexes != nullptr)
                                indexes[x] = static_cast<IndexPacket>(index);
                              q[x].red = colormap[index].red;
                              q[x].green = colormap[index].green;
                              q[x].blue = colormap[index].blue;
                            }
                          });
  return true;
}

bool BlackThresholdImage(Image *image, const char *levels)
{
  return ExtremeThreshold(image, levels, true);
}

bool WhiteThresholdImage(Image *image, const char *levels)
{
  return ExtremeThreshold(image, levels, false);
}

namespace
{
// The adaptive threshold of a source held in memory, with a window of at most
// 256 samples whose rule is window < area * sample - bias: column sums modulo
// 2^16 (exact, as no window sum reaches 2^16). The rows inside the image are
// read where they lie; only the pixels left and right of them (and whole
// rows above and below the image) come from the virtual pixels, kept while
// their row is in the window. Null, with nothing written, when the source is
// not in memory or the buffers cannot be had; otherwise result, its rows up
// to a failure written.
Image *AdaptiveThresholdInMemory(const Image *image, Image *result, unsigned long width,
                                 unsigned long height, std::int64_t bias, ExceptionInfo *exception)
{
  const CacheInfo *cache = image->cache;
  if (cache == nullptr || cache->pixels == nullptr || cache->type == DiskCache)
    return nullptr;
  const PixelPacket *pixels =
      AcquireImagePixels(image, 0, 0, image->columns, image->rows, exception);
  if (pixels == nullptr || pixels != cache->pixels)
    return nullptr;
  const std::size_t w = width, h = height, columns = image->columns;
  const long rows = static_cast<long>(image->rows);
  // Pixel u of the column sums is column u - before of the source.
  const std::size_t before = w / 2, after = w - 1 - before, stride = columns + w - 1;
  // The pixels left and right of the rows inside are read kBlock rows at a
  // time (few calls to the cache) into a ring that also keeps those of the
  // rows in the window: row r's at slot r mod (kBlock + h).
  constexpr std::size_t kBlock = 64;
  const std::size_t slots = kBlock + h;
  std::vector<std::uint16_t> sums;
  std::vector<PixelPacket> margins, outside;
  try
  {
    sums.assign(4 * (1 + stride + 8), 0);
    margins.resize(slots * (w - 1) + 1);
    outside.resize((h - 1) * stride + 1);
  }
  catch (const std::bad_alloc &)
  {
    return nullptr;
  }
  const long up = static_cast<long>(h / 2);
  // A row above or below the image, whole: those above first, then those
  // below (h - 1 at most in all).
  auto outside_row = [&](long r)
  { return outside.data() + static_cast<std::size_t>(r < 0 ? r + up : up + (r - rows)) * stride; };
  // Source row r as its pixels left of, inside and right of the image.
  struct Parts
  {
    const PixelPacket *left, *inside, *right;
  };
  auto parts = [&](long r) -> Parts
  {
    if (r < 0 || r >= rows)
    {
      const PixelPacket *row = outside_row(r);
      return {row, row + before, row + before + columns};
    }
    const PixelPacket *margin = margins.data() + (static_cast<std::size_t>(r) % slots) * (w - 1);
    return {margin, pixels + static_cast<std::size_t>(r) * columns, margin + before};
  };
  auto quanta = [](const PixelPacket *p) { return reinterpret_cast<const Quantum *>(p); };
  // Adds row r to the column sums, taking row r - h out unless first.
  auto enter = [&](long r, bool first)
  {
    Parts in;
    if (r < 0 || r >= rows)
    {
      const PixelPacket *p =
          AcquireImagePixels(image, -static_cast<long>(before), r, stride, 1, exception);
      if (p == nullptr)
        return false;
      std::copy(p, p + stride, outside_row(r));
      in = parts(r);
    }
    else
    {
      if (r % static_cast<long>(kBlock) == 0 && w > 1)
      {
        const std::size_t count = std::min<std::size_t>(kBlock, static_cast<std::size_t>(rows - r));
        auto fetch = [&](long x, std::size_t span, std::size_t into)
        {
          const PixelPacket *p = AcquireImagePixels(image, x, r, span, count, exception);
          if (p == nullptr)
            return false;
          for (std::size_t k = 0; k < count; k++)
            std::copy(p + k * span, p + (k + 1) * span,
                      margins.data() + ((static_cast<std::size_t>(r) + k) % slots) * (w - 1) +
                          into);
          return true;
        };
        if ((before > 0 && !fetch(-static_cast<long>(before), before, 0)) ||
            (after > 0 && !fetch(static_cast<long>(columns), after, before)))
          return false;
      }
      in = parts(r);
    }
    const Parts out = first ? Parts{nullptr, nullptr, nullptr} : parts(r - static_cast<long>(h));
    std::uint16_t *at = sums.data() + 4;
    detail::SlideColumnSums16(at, quanta(in.left), first ? nullptr : quanta(out.left), 4 * before);
    detail::SlideColumnSums16(at + 4 * before, quanta(in.inside),
                              first ? nullptr : quanta(out.inside), 4 * columns);
    detail::SlideColumnSums16(at + 4 * (before + columns), quanta(in.right),
                              first ? nullptr : quanta(out.right), 4 * after);
    return true;
  };
  const std::int64_t area = static_cast<std::int64_t>(width) * static_cast<std::int64_t>(height);
  const auto raise = static_cast<std::uint16_t>(std::clamp<std::int64_t>(bias, 0, 65535));
  const auto lower = static_cast<std::uint16_t>(std::clamp<std::int64_t>(-bias, 0, 65535));
  detail::OverwriteResultRows(
      result, "Threshold/Image", exception,
      [&](long y, PixelPacket *q)
      {
        if (y == 0)
        {
          for (long r = -up; r < static_cast<long>(h) - up; r++)
            if (!enter(r, true))
              return false;
        }
        else if (!enter(y - up + static_cast<long>(h) - 1, false))
          return false;
        detail::ThresholdRow16(
            sums.data(), w, columns, quanta(pixels + static_cast<std::size_t>(y) * columns),
            static_cast<std::uint16_t>(area), raise, lower, reinterpret_cast<Quantum *>(q));
        return true;
      });
  return result;
}

// The adaptive threshold of a window whose sums fit in 31 bits. The window's
// rows are kept in a ring, so each row is read once; the column sums of the
// window move down a row at a time and the window sums along the row (whole
// numbers, exact in any order). A sample s is set where its window sum lies
// below limit[s]; when limit[s] is area * (s - offset) held in 0..largest + 1
// for every s, that bound is worked out in the compare itself.
Image *AdaptiveThresholdRows(const Image *image, Image *thresholded, unsigned long width,
                             unsigned long height, long offset,
                             const std::array<std::uint64_t, 256> &limit, ExceptionInfo *exception)
{
  ImageOwner result(thresholded);
  const std::size_t w = width, h = height, columns = image->columns, stride = columns + w;
  const std::uint64_t area = static_cast<std::uint64_t>(width) * height;
  const std::uint64_t largest = area * 255;
  bool linear = offset > -(1L << 22) && offset < (1L << 22);
  for (int s = 0; linear && s < 256; s++)
  {
    const std::int64_t bound = static_cast<std::int64_t>(area) * (s - offset);
    const std::int64_t held =
        std::clamp<std::int64_t>(bound, 0, static_cast<std::int64_t>(largest) + 1);
    linear = static_cast<std::uint64_t>(held) == limit[static_cast<std::size_t>(s)];
  }
  // The compare's products must stay in 31 bits as well.
  const std::int64_t bias = static_cast<std::int64_t>(area) * offset;
  if (linear && area <= 256 && detail::HaveWideThresholdRows())
  {
    Image *done = AdaptiveThresholdInMemory(image, result.get(), width, height, bias, exception);
    if (done != nullptr)
    {
      result.release();
      return done;
    }
  }
  linear = linear &&
           largest + static_cast<std::uint64_t>(bias < 0 ? -bias : bias) < (std::uint64_t{1} << 31);
  std::vector<PixelPacket> ring;
  std::vector<std::uint32_t> sums, window;
  try
  {
    ring.resize(h * stride);
    sums.assign(4 * stride, 0);
    window.resize(4 * columns);
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToThresholdImage");
    return nullptr;
  }
  const long left = -static_cast<long>(w / 2), up = static_cast<long>(h / 2);
  // Row r of the source sits in ring slot (r + up) mod h.
  auto slot = [&](long r) { return ring.data() + (static_cast<std::size_t>(r + up) % h) * stride; };
  detail::OverwriteResultRows(
      result.get(), "Threshold/Image", exception,
      [&](long y, PixelPacket *q)
      {
        if (y == 0)
        {
          const PixelPacket *p = AcquireImagePixels(image, left, -up, stride, height, exception);
          if (p == nullptr)
            return false;
          std::copy(p, p + h * stride, ring.begin());
          for (std::size_t v = 0; v < h; v++)
            detail::AddColumnSums(sums.data(), reinterpret_cast<const Quantum *>(p + v * stride),
                                  4 * stride);
        }
        else
        {
          const long entering = y - up + static_cast<long>(h) - 1;
          const PixelPacket *p = AcquireImagePixels(image, left, entering, stride, 1, exception);
          if (p == nullptr)
            return false;
          PixelPacket *leaving = slot(entering);
          detail::SlideColumnSums(sums.data(), reinterpret_cast<const Quantum *>(p),
                                  reinterpret_cast<const Quantum *>(leaving), 4 * stride);
          std::copy(p, p + stride, leaving);
        }
        detail::WindowSums(sums.data(), w, columns, window.data());
        const Quantum *row = reinterpret_cast<const Quantum *>(slot(y) + w / 2);
        Quantum *out = reinterpret_cast<Quantum *>(q);
        if (linear)
          detail::CompareWindowSums(window.data(), row, static_cast<std::int32_t>(area),
                                    static_cast<std::int32_t>(bias), 4 * columns, out);
        else
          for (std::size_t i = 0; i < 4 * columns; i++)
            out[i] = window[i] < limit[row[i]] ? 255 : 0;
        return true;
      });
  return result.release();
}
} // namespace

Image *AdaptiveThresholdImage(const Image *image, unsigned long width, unsigned long height,
                              long offset, ExceptionInfo *exception)
{
  if (width == 0 || height == 0 || image->columns < width || image->rows < height)
  {
    ThrowException(exception, OptionError, "UnableToThresholdImage", "ImageSmallerThanRadius");
    return nullptr;
  }
  ImageOwner result(CloneResultImage(image, exception));
  if (result == nullptr)
    return nullptr;
  const long w = static_cast<long>(width), h = static_cast<long>(height);
  const long columns = static_cast<long>(image->columns);
  const long stride = columns + w;
  const double area = static_cast<double>(width) * static_cast<double>(height);
  // Column sums of the window's rows, kept from row to row: the row that
  // leaves is subtracted and the row that enters added (whole numbers, so the
  // sums are exact in any order).
  // A sample s is set where s > sum / area + offset. That mean never falls
  // as the window's sum grows, so for each s the rule holds exactly for the
  // sums below limit[s], found once by bisection on the same expression.
  std::array<std::uint64_t, 256> limit;
  const std::uint64_t largest = static_cast<std::uint64_t>(width) * height * 255;
  for (int sample = 0; sample < 256; sample++)
  {
    auto set = [&](std::uint64_t sum) { return sample > static_cast<double>(sum) / area + offset; };
    std::uint64_t low = 0, high = largest + 1; // the first sum not set lies in [low, high]
    while (low < high)
    {
      const std::uint64_t middle = low + (high - low) / 2;
      if (set(middle))
        low = middle + 1;
      else
        high = middle;
    }
    limit[static_cast<std::size_t>(sample)] = low;
  }
  if (largest < (std::uint64_t{1} << 31))
    return AdaptiveThresholdRows(image, result.release(), width, height, offset, limit, exception);
  std::vector<std::array<std::uint64_t, 4>> sums;
  std::vector<PixelPacket> leaving;
  try
  {
    sums.assign(static_cast<std::size_t>(stride), {0, 0, 0, 0});
    leaving.resize(static_cast<std::size_t>(stride));
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToThresholdImage");
    return nullptr;
  }
  detail::WriteResultRows(
      result.get(), "Threshold/Image", exception,
      [&](long y, PixelPacket *q)
      {
        const PixelPacket *p = AcquireImagePixels(
            image, -(w / 2), y - h / 2, static_cast<unsigned long>(stride), height, exception);
        if (p == nullptr)
          return false;
        if (y == 0)
        {
          for (long v = 0; v < h; v++)
            for (long u = 0; u < stride; u++)
              for (int c = 0; c < 4; c++)
                sums[static_cast<std::size_t>(u)][static_cast<std::size_t>(c)] +=
                    static_cast<std::uint64_t>(SampleOf(p[v * stride + u], c));
        }
        else
        {
          const PixelPacket *entering = p + (h - 1) * stride;
          for (long u = 0; u < stride; u++)
            for (int c = 0; c < 4; c++)
              sums[static_cast<std::size_t>(u)][static_cast<std::size_t>(c)] +=
                  static_cast<std::uint64_t>(SampleOf(entering[u], c)) -
                  static_cast<std::uint64_t>(SampleOf(leaving[static_cast<std::size_t>(u)], c));
        }
        std::copy(p, p + stride, leaving.begin());
        std::array<std::uint64_t, 4> window{0, 0, 0, 0};
        for (long u = 0; u < w; u++)
          for (std::size_t c = 0; c < 4; c++)
            window[c] += sums[static_cast<std::size_t>(u)][c];
        const PixelPacket *row = p + (h / 2) * stride + w / 2;
        for (long x = 0; x < columns; x++)
        {
          if (x > 0)
            for (std::size_t c = 0; c < 4; c++)
              window[c] += sums[static_cast<std::size_t>(x + w - 1)][c] -
                           sums[static_cast<std::size_t>(x - 1)][c];
          q[x].red = window[0] < limit[row[x].red] ? 255 : 0;
          q[x].green = window[1] < limit[row[x].green] ? 255 : 0;
          q[x].blue = window[2] < limit[row[x].blue] ? 255 : 0;
          q[x].opacity = window[3] < limit[row[x].opacity] ? 255 : 0;
        }
        return true;
      });
  return result.release();
}

bool RandomChannelThresholdImage(Image *image, const char *channel, const char *thresholds,
                                 ExceptionInfo *exception)
{
  if (thresholds == nullptr)
    return true;
  DitherMatrix matrix{0, nullptr};
  if (LocaleCompare(thresholds, "2x2") == 0)
    matrix = {2, kDither2};
  else if (LocaleCompare(thresholds, "3x3") == 0)
    matrix = {3, kDither3};
  else if (LocaleCompare(thresholds, "4x4") == 0)
    matrix = {4, kDither4};
  double lower = 0.0, upper = 0.0;
  if (matrix.order == 0)
  {
    const int count = std::sscanf(thresholds, "%lf[/x%%]%lf", &lower, &upper);
    if (std::strchr(thresholds, '%') != nullptr)
    {
      lower *= 2.5500000000000003;
      upper *= 2.5500000000000003;
    }
    if (count == 1)
      upper = 255.0 - lower;
  }
  const char *word = channel != nullptr ? channel : "";
  LogEvent(TransformEvent, "quarle/effect", "unknown", __LINE__,
           "  RandomChannelThresholdImage: channel type=%s", word);
  if (IsEventLogged(TransformEvent))
    LogEvent(TransformEvent, "quarle/effect", "unknown", __LINE__, "    Thresholds: %s (%fx%f)",
             thresholds, lower, upper);
  const bool all = LocaleCompare(word, "all") == 0;
  const bool intensity = all || LocaleCompare(word, "intensity") == 0;
  const bool opacity =
      all || LocaleCompare(word, "opacity") == 0 || LocaleCompare(word, "matte") == 0;
  if (!intensity && !opacity)
  {
    ThrowException(&image->exception, OptionError, "UnableToThresholdimage",
                   "UnrecognizedChannelType");
    return false;
  }
  if (intensity && !AllocateImageColormap(image, 2))
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToThresholdImage");
    return false;
  }
  const bool dither_opacity = opacity && image->matte != 0;
  auto level = [&](unsigned int sample, unsigned long row, unsigned long k, double scale)
  {
    if (matrix.order != 0)
      return scale * matrix.At(row, k);
    if (sample < lower)
      return lower;
    if (sample > upper)
      return upper;
    return 255.0 * QuarleRandom() / QuarleRandomMax;
  };
  const long rows = static_cast<long>(image->rows);
  for (long y = 0; y < rows; y++)
  {
    PixelPacket *q = GetImagePixels(image, 0, y, image->columns, 1);
    if (q == nullptr)
      break;
    IndexPacket *indexes = GetIndexes(image);
    for (unsigned long x = 0; x < image->columns; x++)
    {
      const unsigned long k = image->columns - x;
      if (intensity)
      {
        const unsigned int value = Intensity(q[x]);
        const int index = level(value, static_cast<unsigned long>(y), k, 255.0) < value ? 1 : 0;
        if (indexes != nullptr)
          indexes[x] = static_cast<IndexPacket>(index);
        q[x].red = q[x].green = q[x].blue = image->colormap[index].red;
      }
      if (dither_opacity)
      {
        const double scale = matrix.order == 4 ? 150.0 : 255.0;
        q[x].opacity =
            level(q[x].opacity, static_cast<unsigned long>(y), k, scale) < q[x].opacity ? 255 : 0;
      }
    }
    if (!SyncImagePixels(image))
      break;
    if (QuantumTick(y, image->rows) &&
        !ReportProgress("  RandomChannelThreshold image...  ", y, image->rows, exception))
      break;
  }
  return true;
}
