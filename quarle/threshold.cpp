// Thresholds: the global, per-channel, black and white, adaptive and ordered
// random thresholds.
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

#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/effect_frame.h"
#include "quarle/error.h"
#include "quarle/geometry.h"
#include "quarle/log.h"
#include "quarle/monitor.h"
#include "quarle/random.h"
#include "quarle/rowloop.h"
#include "quarle/segment.h"
#include "quarle/threshold_kernels.h"
#include "quarle/utility.h"

namespace
{
using detail::CloneResultImage;
using detail::ImageOwner;
using detail::Intensity;
using detail::SampleOf;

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

namespace
{
// The adaptive threshold of a source held in memory, with a window of at most
// 256 samples whose rule is window < area * sample - bias, into result (a
// fresh clone of the source's size): column sums modulo 2^16 (exact, as no
// window sum reaches 2^16). The rows inside the image are read where they
// lie; only the pixels left and right of them (and whole rows above and
// below the image) come from the virtual pixels, kept while their row is in
// the window. It runs where the wide sixteen-bit row kernels run. Null,
// with nothing written, where it does not run, when the source is not in
// memory or the buffers cannot be had (the caller's own rows then do the
// work); otherwise result, its rows up to a failure written.
Image *ThresholdRowsInMemory(const Image *image, Image *result, unsigned long width,
                             unsigned long height, std::int64_t bias, ExceptionInfo *exception)
{
  // The sixteen-bit sums gain nothing without the wide forms: the caller's
  // own rows then do the work.
  if (!threshold::ThresholdRow16VectorRuns())
    return nullptr;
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
    threshold::SlideColumnSums16(at, quanta(in.left), first ? nullptr : quanta(out.left),
                                 4 * before);
    threshold::SlideColumnSums16(at + 4 * before, quanta(in.inside),
                                 first ? nullptr : quanta(out.inside), 4 * columns);
    threshold::SlideColumnSums16(at + 4 * (before + columns), quanta(in.right),
                                 first ? nullptr : quanta(out.right), 4 * after);
    return true;
  };
  const std::int64_t area = static_cast<std::int64_t>(width) * static_cast<std::int64_t>(height);
  const auto raise = static_cast<std::uint16_t>(std::clamp<std::int64_t>(bias, 0, 65535));
  const auto lower = static_cast<std::uint16_t>(std::clamp<std::int64_t>(-bias, 0, 65535));
  FillResultRows(result, RowRoute::DirectPixels, "Threshold/Image", exception,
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
                   threshold::ThresholdRow16(sums.data(), w, columns,
                                             quanta(pixels + static_cast<std::size_t>(y) * columns),
                                             static_cast<std::uint16_t>(area), raise, lower,
                                             reinterpret_cast<Quantum *>(q));
                   return true;
                 });
  return result;
}
} // namespace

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
  if (linear && area <= 256)
  {
    Image *done = ThresholdRowsInMemory(image, result.get(), width, height, bias, exception);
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
  FillResultRows(
      result.get(), RowRoute::DirectPixels, "Threshold/Image", exception,
      [&](long y, PixelPacket *q)
      {
        if (y == 0)
        {
          const PixelPacket *p = AcquireImagePixels(image, left, -up, stride, height, exception);
          if (p == nullptr)
            return false;
          std::copy(p, p + h * stride, ring.begin());
          for (std::size_t v = 0; v < h; v++)
            threshold::AddColumnSums(sums.data(), reinterpret_cast<const Quantum *>(p + v * stride),
                                     4 * stride);
        }
        else
        {
          const long entering = y - up + static_cast<long>(h) - 1;
          const PixelPacket *p = AcquireImagePixels(image, left, entering, stride, 1, exception);
          if (p == nullptr)
            return false;
          PixelPacket *leaving = slot(entering);
          threshold::SlideColumnSums(sums.data(), reinterpret_cast<const Quantum *>(p),
                                     reinterpret_cast<const Quantum *>(leaving), 4 * stride);
          std::copy(p, p + stride, leaving);
        }
        threshold::WindowSums(sums.data(), w, columns, window.data());
        const Quantum *row = reinterpret_cast<const Quantum *>(slot(y) + w / 2);
        Quantum *out = reinterpret_cast<Quantum *>(q);
        if (linear)
          threshold::CompareWindowSums(window.data(), row, static_cast<std::int32_t>(area),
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
  FillResultRows(
      result.get(), RowRoute::PixelMethods, "Threshold/Image", exception,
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
