// The convolution of an image with a kernel that is the product of a column
// and a row: two single-precision passes, proven sample by sample against
// the plain loop's double sum.
#include "quarle/convolve_kernels.h"

#include <cmath>
#include <cstring>
#include <new>

#include "quarle/cache.h"

namespace detail
{
#ifdef QUARLE_FILTER_SINGLE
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
void RunSeparable(const Image *image, Image *result, const KernelFactors &factors,
                  SeparableRings &rings, SingleLimit limit, const double *kernel,
                  ExceptionInfo *exception)
{
  const long half = static_cast<long>(rings.width / 2);
  const std::size_t width = rings.width;
  long next = -half; // the next source row to read
  WriteResultRows(
      result, "Convolve/Image", exception,
      [&](long y, PixelPacket *q)
      {
        for (; next <= y + half; next++)
        {
          const PixelPacket *p = AcquireImagePixels(image, -half, next, rings.stride, 1, exception);
          if (p == nullptr)
            return false;
          const std::size_t slot = static_cast<std::size_t>(next + half) % width;
          std::memcpy(rings.source.data() + slot * rings.row_samples, p, 4 * rings.stride);
        }
        for (std::size_t v = 0; v < width; v++)
          rings.window[v] =
              rings.source.data() + (static_cast<std::size_t>(y) + v) % width * rings.row_samples;
        ConvolveRow<Fold>(factors, rings, limit, kernel, q);
        return true;
      });
}
} // namespace

bool ConvolveSeparable(const Image *image, Image *result, std::size_t width, const double *kernel,
                       ExceptionInfo *exception)
{
  if (!HaveSingleKernels())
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
  if (factors.fold)
    RunSeparable<true>(image, result, factors, rings, limit, kernel, exception);
  else
    RunSeparable<false>(image, result, factors, rings, limit, kernel, exception);
  return true;
}
#endif
} // namespace detail
