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
using detail::AbandonResult;
using detail::CloneResultImage;
using detail::ImageOwner;
using detail::TruncateToQuantum;
using detail::TryAllocate;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kSqrtTwoPi = 2.5066282746310002;
constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr const char *kBlurTag = "  Blur image...  ";

// ConvolveImage's row loop: each row of result made by filter from the rows
// of image around it, read once each as the rows go down.
RowsEnd ConvolveResultRows(const Image *image, Image *result, std::size_t width,
                           convolve::ConvolveRowFilter &filter, ExceptionInfo *exception)
{
  const long half = static_cast<long>(width / 2);
  const long rows = static_cast<long>(image->rows);
  long next = -half; // the next source row to read
  // A row inside the image is read where it lies; only the pixels beyond
  // its ends are made, and kept here while the row itself is read.
  const std::unique_ptr<PixelPacket[]> ends =
      TryAllocate<PixelPacket>(2 * static_cast<std::size_t>(half) + 1);
  if (ends == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToConvolveImage");
    return RowsEnd::Aborted;
  }
  auto take = [&](long v)
  {
    if (v < 0 || v >= rows || half == 0)
    {
      const PixelPacket *p =
          AcquireImagePixels(image, -half, v, filter.SourceColumns(), 1, exception);
      if (p == nullptr)
        return false;
      filter.TakeRow(v, p);
      return true;
    }
    const PixelPacket *p =
        AcquireImagePixels(image, -half, v, static_cast<unsigned long>(half), 1, exception);
    if (p == nullptr)
      return false;
    std::copy(p, p + half, ends.get());
    p = AcquireImagePixels(image, static_cast<long>(image->columns), v,
                           static_cast<unsigned long>(half), 1, exception);
    if (p == nullptr)
      return false;
    std::copy(p, p + half, ends.get() + half);
    p = AcquireImagePixels(image, 0, v, image->columns, 1, exception);
    if (p == nullptr)
      return false;
    filter.TakeRow(v, ends.get(), p, ends.get() + half);
    return true;
  };
  // Every row is written unless the rows end early, when the caller destroys
  // the result: its cache need not be cleared first.
  return FillResultRows(result, RowRoute::DirectPixels, "Convolve/Image", exception,
                        [&](long y, PixelPacket *q)
                        {
                          for (; next <= y + half; next++)
                            if (!take(next))
                              return false;
                          filter.Row(y, q);
                          return true;
                        });
}

// The blur's progress after output row y of its column pass, which runs row
// by row: the steps run from rows to rows + columns - 1 as the rows go by.
std::int64_t ColumnPassStep(const Image *image, long y)
{
  return static_cast<std::int64_t>(image->rows + (static_cast<std::uint64_t>(y) + 1) *
                                                     image->columns / image->rows) -
         1;
}

// BlurImage's row loop: each source row blurred along its length once, each
// row of result down the columns of the blurred rows around it, reporting
// progress under tag over both passes.
RowsEnd BlurResultRows(const Image *image, Image *result, std::size_t width,
                       convolve::BlurRowFilter &filter, const char *tag, ExceptionInfo *exception)
{
  const long rows = static_cast<long>(image->rows), h = static_cast<long>(width / 2);
  const std::uint64_t span = image->rows + image->columns;
  // Every row is written before the result is handed back, and a failure
  // part way destroys it: its cache need not be cleared first.
  RowWriter writer(result, RowRoute::DirectPixels);
  long next = 0; // the next source row to blur along its length
  const long band = filter.BandRows();
  for (long y = 0; y < rows;)
  {
    const long count = std::min(band, rows - y);
    const long needed = std::min(rows - 1, y + count - 1 + h);
    for (; next <= needed; next++)
    {
      const PixelPacket *p = AcquireImagePixels(image, 0, next, image->columns, 1, exception);
      if (p == nullptr)
        return RowsEnd::Aborted;
      filter.TakeRow(next, p);
      if (QuantumTick(next, image->rows) && !ReportProgress(tag, next, span, exception))
        return RowsEnd::Cancelled;
    }
    PixelPacket *q = writer.Begin(static_cast<unsigned long>(y), static_cast<unsigned long>(count));
    if (q == nullptr)
      return RowsEnd::Refused;
    filter.Rows(y, count, q);
    if (!writer.End())
      return RowsEnd::Refused;
    for (const long last = y + count; y < last; y++)
      if (QuantumTick(y, image->rows) &&
          !ReportProgress(tag, ColumnPassStep(image, y), span, exception))
        return RowsEnd::Cancelled;
  }
  return RowsEnd::Done;
}

// UnsharpMaskImage's second step: each row of blurred sharpened against its
// source row by rule.
RowsEnd SharpenBlurredRows(const Image *image, Image *blurred,
                           const convolve::SharpenPixelRule &rule, ExceptionInfo *exception)
{
  for (long y = 0; y < static_cast<long>(image->rows); y++)
  {
    const PixelPacket *p = AcquireImagePixels(image, 0, y, image->columns, 1, exception);
    if (p == nullptr)
      return RowsEnd::Aborted;
    PixelPacket *q = GetImagePixels(blurred, 0, y, blurred->columns, 1);
    if (q == nullptr)
      return RowsEnd::Refused;
    rule.Row(p, q, image->columns);
    if (!SyncImagePixels(blurred))
      return RowsEnd::Refused;
    if (QuantumTick(y, image->rows) && !ReportProgress("Sharpen/Image", y, image->rows, exception))
      return RowsEnd::Cancelled;
  }
  return RowsEnd::Done;
}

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

// UnsharpMaskImage's work in one pass where the blur takes the separable
// convolution and the rule its whole offsets: each row is sharpened as soon
// as it is blurred, while its source row is still at hand. done stays false
// (nothing recorded) when the plain steps must do it.
Image *SharpenWhileBlurring(const Image *image, double radius, double sigma, double amount,
                            double limit, bool *done, ExceptionInfo *exception)
{
  convolve::SharpenOffsets offsets;
  const long width = GetOptimalKernelWidth2D(
      radius, sigma,
      static_cast<long>(std::min<unsigned long>(std::min(image->columns, image->rows), LONG_MAX)));
  if (IsEventLogged(TransformEvent) || width <= 0 || static_cast<long>(image->columns) < width ||
      static_cast<long>(image->rows) < width ||
      !convolve::PrepareSharpenOffsets(amount, limit, &offsets))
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
  convolve::ConvolveRowFilter filter;
  if (!filter.PrepareSharpening(kernel.data(), static_cast<std::size_t>(width), image->columns,
                                offsets))
    return nullptr;
  *done = true;
  const RowsEnd end =
      ConvolveResultRows(image, result.get(), static_cast<std::size_t>(width), filter, exception);
  if (end != RowsEnd::Done)
    return AbandonResult(result, end, "UnableToSharpenImage", exception);
  // The sharpening's own progress, as the steps one after the other report it.
  for (long y = 0; y < static_cast<long>(image->rows); y++)
    if (QuantumTick(y, image->rows) && !ReportProgress("Sharpen/Image", y, image->rows, exception))
      return AbandonResult(result, RowsEnd::Cancelled, "UnableToSharpenImage", exception);
  return result.release();
}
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
  convolve::ConvolveRowFilter filter;
  if (!filter.Prepare(working.get(), width, image->columns))
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToConvolveImage");
    return nullptr;
  }
  const RowsEnd end = ConvolveResultRows(image, result.get(), width, filter, exception);
  return end == RowsEnd::Done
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
  convolve::BlurRowFilter filter;
  if (!filter.Prepare(kernel, image->columns, image->rows))
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", "UnableToBlurImage");
    return nullptr;
  }
  const RowsEnd end =
      BlurResultRows(image, result.get(), kernel.size(), filter, kBlurTag, exception);
  return end == RowsEnd::Done ? result.release()
                              : AbandonResult(result, end, "UnableToBlurImage", exception);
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
  {
    bool done = false;
    Image *sharpened = SharpenWhileBlurring(image, radius, sigma, amount, limit, &done, exception);
    if (done)
      return sharpened;
  }
  ImageOwner result(GaussianBlurImage(image, radius, sigma, exception));
  if (result == nullptr)
    return nullptr;
  convolve::SharpenPixelRule rule;
  if (!rule.Prepare(amount, limit))
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", "UnableToSharpenImage");
    return nullptr;
  }
  const RowsEnd end = SharpenBlurredRows(image, result.get(), rule, exception);
  return end == RowsEnd::Done ? result.release()
                              : AbandonResult(result, end, "UnableToSharpenImage", exception);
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
      return AbandonResult(result, RowsEnd::Refused, "UnableToBlurImage", exception);
    // The rows the kernel reaches, read as one band clipped to the image.
    const long top = std::max(0L, y + low), bottom = std::min(rows - 1, y + high);
    const PixelPacket *band = AcquireImagePixels(
        image, 0, top, image->columns, static_cast<unsigned long>(bottom - top + 1), exception);
    if (band == nullptr)
      return AbandonResult(result, RowsEnd::Aborted, "UnableToBlurImage", exception);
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
      return AbandonResult(result, RowsEnd::Refused, "UnableToBlurImage", exception);
    if (QuantumTick(y, image->rows) && !ReportProgress(kBlurTag, y, image->rows, exception))
      return AbandonResult(result, RowsEnd::Cancelled, "UnableToBlurImage", exception);
  }
  return result.release();
}
