// Convolution with a square kernel and the kernel filters built on it: the
// blurs, sharpening, edges and embossing.
#include "quarle/effect.h"

#include <algorithm>
#include <climits>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "quarle/cache.h"
#include "quarle/convolve_kernels.h"
#include "quarle/cpu.h"
#include "quarle/effect_frame.h"
#include "quarle/enhance.h"
#include "quarle/error.h"
#include "quarle/geometry.h"
#include "quarle/log.h"
#include "quarle/monitor.h"
#include "quarle/rowloop.h"
#include "quarle/utility.h"

namespace
{
// The row kernel of MultiplyAdd, built once per instruction set. It has a
// single definition in the library: the clones' resolver is an external
// symbol, so a second kernel of the same name, even file-local, collides at
// link time.
QUARLE_VECTOR_CLONES void MultiplyAddRow(double *acc, const double *s, double k, std::size_t n)
{
  for (std::size_t x = 0; x < n; x++)
    acc[x] += k * s[x];
}
} // namespace

void detail::MultiplyAdd(double *acc, const double *s, double k, std::size_t n)
{
  MultiplyAddRow(acc, s, k, n);
}

namespace
{
using detail::CloneResultImage;
using detail::CommitResultRow;
using detail::ImageOwner;
using detail::MultiplyAdd;
using detail::OpenResultForOverwrite;
using detail::ResultRow;
using detail::RowsEnd;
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

#ifdef QUARLE_X86_KERNELS
// UnsharpMaskImage's work in one pass where the blur takes the separable
// convolution and the rule its whole offsets: each row is sharpened as soon
// as it is blurred, while its source row is still at hand. done stays false
// (nothing recorded) when the plain steps must do it.
Image *SharpenWhileBlurring(const Image *image, double radius, double sigma, double amount,
                            double limit, bool *done, ExceptionInfo *exception)
{
  detail::SharpenOffsets offsets;
  const long width = GetOptimalKernelWidth2D(
      radius, sigma,
      static_cast<long>(std::min<unsigned long>(std::min(image->columns, image->rows), LONG_MAX)));
  if (!detail::SharpenRowWideRuns() || IsEventLogged(TransformEvent) || width <= 0 ||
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

// Columns handled per pass of the convolution's inner loop, so the sums and
// the source stretch stay in the first-level cache across the kernel's taps.
constexpr std::size_t kConvolveBlock = 512;

} // namespace

// ---------------------------------------------------------------------------
// Kernel filters.

Image *ConvolveImage(const Image *image, unsigned int order, const double *kernel,
                     ExceptionInfo *exception)
{
  if ((order % 2) == 0)
  {
    ThrowException(exception, OptionError, "UnableToConvolveImage", "KernelWidthMustBeAnOddNumber");
    return nullptr;
  }
  if (image->columns < order || image->rows < order)
  {
    ThrowException(exception, OptionError, "UnableToConvolveImage", "ImageSmallerThanKernelWidth");
    return nullptr;
  }
  ImageOwner result(CloneResultImage(image, exception));
  if (result == nullptr)
    return nullptr;
  const std::size_t width = order;
  std::size_t taps;
  std::unique_ptr<double[]> working;
  if (CheckedMultiply(width, width, &taps))
    working = TryAllocate<double>(taps);
  if (working == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToConvolveImage");
    return nullptr;
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < taps; i++)
    sum += kernel[i];
  if (std::fabs(sum) <= 1.0e-12)
    sum = 1.0;
  const double normalize = 1.0 / sum;
  for (std::size_t i = 0; i < taps; i++)
    working[i] = normalize * kernel[i];
  if (LogEvent(TransformEvent, "quarle/effect", "unknown", __LINE__,
               "  ConvolveImage with %ldx%ld kernel:", static_cast<long>(order),
               static_cast<long>(order)))
  {
    for (std::size_t v = 0; v < width; v++)
    {
      char number[64];
      std::snprintf(number, sizeof(number), "%ld: ", static_cast<long>(v));
      std::string line = number;
      for (std::size_t u = 0; u < width; u++)
      {
        std::snprintf(number, sizeof(number), "%g ", kernel[v * width + u]);
        line += number;
      }
      LogEvent(TransformEvent, "quarle/effect", "unknown", __LINE__, "%s", line.c_str());
    }
  }
#ifdef QUARLE_X86_KERNELS
  // A kernel that is a column times a row (Gaussian, box) takes two passes.
  detail::RowsEnd separable_end = detail::RowsEnd::Done;
  if (detail::ConvolveSeparableRows(image, result.get(), width, working.get(), nullptr,
                                    &separable_end, exception))
    return separable_end == detail::RowsEnd::Done
               ? result.release()
               : detail::AbandonResult(result, separable_end, "UnableToConvolveImage", exception);
#endif
  // Sums below 0 or above 255 only arise with weights of 0 or less; the store
  // below clamps, which leaves sums of an all-positive kernel as they are.
  const std::size_t columns = image->columns, stride = columns + width;
  std::vector<double> planes, acc;
  try
  {
    planes.resize(4 * width * stride);
    acc.resize(columns);
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToConvolveImage");
    return nullptr;
  }
  const long half = static_cast<long>(order / 2);
#ifdef QUARLE_X86_KERNELS
  // Single precision where every weight is finite and the bound leaves room.
  double magnitude = 0.0;
  for (std::size_t i = 0; i < taps; i++)
    magnitude += std::fabs(working[i]);
  const double bound = detail::SingleBound(taps, magnitude);
  const cpu::CpuFeatures &features = cpu::CpuFeaturesInUse();
  if (features.avx2 && features.fma && std::isfinite(magnitude) && bound < 0.25)
  {
    std::vector<float> singles(working.get(), working.get() + taps);
    std::vector<float> lines;
    try
    {
      lines.resize(4 * width * stride);
    }
    catch (const std::bad_alloc &)
    {
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                     "UnableToConvolveImage");
      return nullptr;
    }
    const detail::RowsEnd end = detail::WriteResultRows(
        result.get(), "Convolve/Image", exception,
        [&](long y, PixelPacket *q)
        {
          const PixelPacket *p =
              AcquireImagePixels(image, -half, y - half, stride, order, exception);
          if (p == nullptr)
            return false;
          detail::ConvolveRowSingle(p, stride, width, singles.data(), working.get(),
                                    static_cast<float>(bound), lines.data(), columns, q);
          return true;
        });
    return end == detail::RowsEnd::Done
               ? result.release()
               : detail::AbandonResult(result, end, "UnableToConvolveImage", exception);
  }
#endif
  const detail::RowsEnd end = detail::WriteResultRows(
      result.get(), "Convolve/Image", exception,
      [&](long y, PixelPacket *q)
      {
        const PixelPacket *p = AcquireImagePixels(image, -half, y - half, stride, order, exception);
        if (p == nullptr)
          return false;
        // Plane c of strip row v starts at planes[(c * width + v) * stride].
        for (std::size_t v = 0; v < width; v++)
        {
          double *r = &planes[(0 * width + v) * stride], *g = &planes[(1 * width + v) * stride];
          double *b = &planes[(2 * width + v) * stride], *o = &planes[(3 * width + v) * stride];
          const PixelPacket *row = p + v * stride;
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
                MultiplyAddRow(a, plane + v * stride + start + u, working[v * width + u], n);
          }
          for (std::size_t x = 0; x < columns; x++)
          {
            detail::StoreSample(q[x], c, TruncateToQuantum(acc[x] + 0.5));
          }
        }
        return true;
      });
  return end == detail::RowsEnd::Done
             ? result.release()
             : detail::AbandonResult(result, end, "UnableToConvolveImage", exception);
}

Image *GaussianBlurImage(const Image *image, double radius, double sigma, ExceptionInfo *exception)
{
  if (sigma == 0.0)
  {
    ThrowException(exception, OptionError, "UnableToBlurImage", "ZeroSigmaNotPermitted");
    return nullptr;
  }
  // A kernel wider than the image is refused, so the search stops there.
  const long width = GetOptimalKernelWidth2D(
      radius, sigma,
      static_cast<long>(std::min<unsigned long>(std::min(image->columns, image->rows), LONG_MAX)));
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
#ifdef QUARLE_X86_KERNELS
  detail::BlurSingles singles;
  if (detail::PrepareBlurSingles(kernel, &singles))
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
      singles_line.resize(detail::BlurLineRoom(kernel.size()));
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
        detail::BlurRowSingle(kernel, singles, p, columns, singles_line.data(), out);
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
      detail::BlurColumnsSingle(kernel, singles, window, y, rows, samples, q);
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
#ifdef QUARLE_X86_KERNELS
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
#ifdef QUARLE_X86_KERNELS
  if (detail::WidePassesRun())
    return sharpen_rows(
        [&](const PixelPacket *p, PixelPacket *q)
        {
          detail::SharpenSamplesWide(reinterpret_cast<const Quantum *>(p),
                                     reinterpret_cast<Quantum *>(q),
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
