// Neighbourhood and noise filters: despeckle, enhance, the median and noise
// reduction filters, spread, shade and added noise.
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
#include "quarle/cpu.h"
#include "quarle/effect_frame.h"
#include "quarle/error.h"
#include "quarle/monitor.h"
#include "quarle/neighbourhood_kernels.h"
#include "quarle/random.h"
#include "quarle/rowloop.h"

namespace
{
using detail::CloneResultImage;
using detail::ImageOwner;
using detail::Intensity;
using detail::SampleOf;
using detail::StoreSample;
using detail::TruncateToQuantum;
using detail::TryAllocate;

// ShadeImage takes its azimuth and elevation in degrees, while std::cos and std::sin expect
// radians.
constexpr double kDegreesToRadians = 0.017453292519943295;

// ---------------------------------------------------------------------------
// Median and noise filters: one 256-bin histogram per sample slides along the
// row. The median is the value at rank center (from 0) of the window; the
// running count of values below it moves the median by the few bins the
// window's change requires.

struct SampleHistogram
{
  // One bin per sample value, so Add and Remove take values from 0 to 255 only; any other v would
  // index outside the array.
  std::array<unsigned int, 256> count{};
  // Starts at 0 with nothing below it, which is consistent for an empty histogram. After Add or
  // Remove it may be out of date until Settle runs; below still counts against this old value.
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
    // v must be in the window already: the counts are unsigned and would wrap below zero.
    count[static_cast<std::size_t>(v)]--;
    if (v < median)
      below--;
  }
  // Moves median to the value of rank center.
  void Settle(unsigned long center)
  {
    // Each step down takes the values of the new median out of below, since they are no longer
    // smaller than it. It ends by 0 at the latest, where nothing can be below.
    while (below > center)
    {
      median--;
      below -= count[static_cast<std::size_t>(median)];
    }
    // Steps up while the rank still lies beyond the median's own bin. With three 10s and six 20s
    // and center 4, the bins up to 10 give 3 <= 4, so below becomes 3; at 20, 3 + 6 > 4 stops the
    // loop. The window must hold more than center values, or the loop would run past the last bin.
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
    // Relies on Settle having run since the last change of the window, and on total being the
    // number of values in it.
    const bool has_previous = below > 0;
    const bool has_next = below + count[static_cast<std::size_t>(median)] < total;
    // Five 10s, two 20s and two 30s have the median 10 with nothing below it, so 20 is returned.
    // The scan needs no bound, because has_next says that a filled bin lies above.
    if (!has_previous && has_next)
    {
      int v = median + 1;
      while (count[static_cast<std::size_t>(v)] == 0)
        v++;
      return v;
    }
    // The mirror case: four 10s and five 20s have the median 20 with nothing above it, and the
    // answer is 10. A window of one single value takes neither branch and keeps its median.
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

Image *RankFilter(const Image *image, double radius, bool nonpeak, ExceptionInfo *exception)
{
  const long width = GetOptimalKernelWidth(radius, 0.5);
  // An image exactly as wide or high as the window is still accepted.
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
  // The rank counts from 0 and the division drops the half: width 3 gives 4 and width 5 gives 12,
  // with as many ranks before it as after it.
  const unsigned long center = static_cast<unsigned long>(width) * width / 2;
  const unsigned long total = static_cast<unsigned long>(width) * width;
  const long columns = static_cast<long>(image->columns);
  // The last pixel's window ends at strip column columns + width - 2, so each strip row has one
  // column more than the windows need. MedianRow gets the same stride, which must match the width
  // acquired below.
  const long stride = columns + width;
  // Rows go straight into the result's fresh cache, which is not cleared
  // first; the rows after an early stop are cleared, as a cleared cache would
  // hold them.
  static_cast<void>(FillResultRows(
      result.get(), RowRoute::DirectPixels, tag, exception,
      [&](unsigned long y)
      {
        // The strip starts width / 2 pixels left of and above the output row, so pixel x has its
        // window in strip columns x to x + width - 1 and its own sample in the middle. At the
        // image's edges this asks for positions outside the image.
        return AcquireImagePixels(image, -(width / 2), static_cast<long>(y) - width / 2,
                                  static_cast<unsigned long>(stride),
                                  static_cast<unsigned long>(width), exception);
      },
      [&](long, const PixelPacket *p, PixelPacket *q)
      {
        // Windows of 3 x 3 and 5 x 5 go through the selection networks.
        if (!nonpeak && (width == 3 || width == 5))
          neighbourhood::MedianRow(p, static_cast<std::size_t>(stride), image->columns,
                                   static_cast<int>(width), q);
        else
        {
          // Noise reduction at every width, and the median at widths other than 3 and 5, come
          // here. The histograms are filled anew for each row, so a row depends on nothing but its
          // own strip.
          SampleHistogram histogram[4];
          for (long v = 0; v < width; v++)
            for (long u = 0; u < width; u++)
              for (int c = 0; c < 4; c++)
                histogram[c].Add(SampleOf(p[v * stride + u], c));
          for (long x = 0; x < columns; x++)
          {
            // The first window is already filled. Each later step changes only one column: with
            // width 7, moving to x = 1 removes strip column 0 and adds column 7, which is 14
            // updates per sample instead of 49.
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
              // Settle is also needed at x = 0, where the median still stands at its initial 0.
              // Later it starts from the previous pixel's median, so similar windows need few
              // steps.
              histogram[c].Settle(center);
              const int value = nonpeak ? histogram[c].Nonpeak(total) : histogram[c].median;
              StoreSample(q[x], c, static_cast<Quantum>(value));
            }
          }
        }
        return true;
      }));
  // The answer of FillResultRows is dropped, so an early stop also hands the image to the caller,
  // who owns it from here.
  return result.release();
}
} // namespace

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
  // The planes have a border of one sample on each side, so a 4 x 3 image needs 6 * 5 = 30
  // samples. If the product overflows, both pointers stay null and the failure is reported as for
  // a failed allocation.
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
  // Four directions as x and y offsets. Together with their negations in the calls below they
  // cover all eight neighbours, and none reaches further than the border of one sample.
  static constexpr long kX[] = {0, 1, 1, -1};
  static constexpr long kY[] = {1, 0, 1, 1};
  const unsigned long columns = image->columns, rows = image->rows;
  const std::size_t stride = columns + 2;
  // Each channel is filtered on its own: its samples are copied to plane, worked on there with
  // work as the second buffer, and stored back before the next channel reuses both.
  for (int c = 0; c < 4; c++)
  {
    // Clears the border as well as the image area. length counts samples and memset counts bytes,
    // which agree as long as a Quantum is one byte.
    std::memset(plane.get(), 0, length);
    for (unsigned long y = 0; y < rows; y++)
    {
      const PixelPacket *p =
          AcquireImagePixels(image, 0, static_cast<long>(y), columns, 1, exception);
      if (p == nullptr)
        break;
      // Skips the border row and the border column: with 4 columns the stride is 6, so row 0
      // starts at index 7 and row 1 at 13.
      Quantum *row = plane.get() + stride * (y + 1) + 1;
      for (unsigned long x = 0; x < columns; x++)
        row[x] = static_cast<Quantum>(SampleOf(p[x], c));
    }
    std::memset(work.get(), 0, length);
    for (int k = 0; k < 4; k++)
    {
      // The step number runs from 0 to 15 over all channels and directions: channel 2 with
      // direction 3 is step 11.
      if (!ReportProgress("Despeckle/Image", 4 * c + k, 15, exception))
        break;
      // Both ways along the direction are taken with the last argument 1 and then both with -1,
      // the second time in reverse order. Each call works on what the one before left in the
      // buffers, so the order affects the result.
      DespeckleHull(kX[k], kY[k], columns, rows, plane.get(), work.get(), 1);
      DespeckleHull(-kX[k], -kY[k], columns, rows, plane.get(), work.get(), 1);
      DespeckleHull(-kX[k], -kY[k], columns, rows, plane.get(), work.get(), -1);
      DespeckleHull(kX[k], kY[k], columns, rows, plane.get(), work.get(), -1);
    }
    for (unsigned long y = 0; y < rows; y++)
    {
      // The row is fetched with its present pixels, because StoreSample changes one channel only
      // and the channels stored by earlier passes must survive.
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
  // Null is returned here without an entry in exception, so the caller cannot rely on finding a
  // reason there.
  if (image->columns < 5 || image->rows < 5)
    return nullptr;
  ImageOwner result(CloneResultImage(image, exception));
  if (result == nullptr)
    return nullptr;
  // Indexed by row and column of the window, with the pixel itself in the middle. If all 25
  // neighbours take part the weights add up to 444.
  static constexpr double kWeights[5][5] = {{5, 8, 10, 8, 5},
                                            {8, 20, 40, 20, 8},
                                            {10, 40, 80, 40, 10},
                                            {8, 20, 40, 20, 8},
                                            {5, 8, 10, 8, 5}};
  const long columns = static_cast<long>(image->columns), rows = static_cast<long>(image->rows);
  for (long y = 0; y < rows; y++)
  {
    // Five rows with y in the middle, two of them outside the image at the top and bottom edges.
    // Rows therefore need no special case; the strip has no extra columns, so the sides do.
    const PixelPacket *p = AcquireImagePixels(image, 0, y - 2, image->columns, 5, exception);
    PixelPacket *q = SetImagePixels(result.get(), 0, y, image->columns, 1);
    if (p == nullptr || q == nullptr)
      break;
    const PixelPacket *row = p + 2 * columns;
    // The window of the two outermost pixels on each side would leave the strip, so they are
    // copied. At the smallest width, 5, only x = 2 is filtered.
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
          // A weighted squared colour distance. The factor for red grows with the mean red from
          // about 2 to 3, and those for blue and opacity fall from about 3 to 2 as their means
          // grow.
          const double distance = (512.0 + mean_red) * d_red * d_red / 255.0 +
                                  4.0 * d_green * d_green +
                                  (767.0 - mean_blue) * d_blue * d_blue / 255.0 +
                                  (767.0 - mean_opacity) * d_opacity * d_opacity / 255.0;
          // Only similar neighbours are averaged, which keeps edges sharp. A difference in green
          // alone counts up to 25 (4 * 625 = 2500) and no longer at 26 (2704). The pixel itself
          // has distance 0, so total is at least 80 and the divisions below are safe from zero.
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
      // Adding nearly half of total before truncating rounds to the nearest value, with an exact
      // half going down: weight 80 at 10 and weight 80 at 11 give (1680 + 80 - 1) / 160 = 10.99,
      // stored as 10.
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
  // false selects the plain median, which for widths 3 and 5 is computed by
  // neighbourhood::MedianRow.
  return RankFilter(image, radius, false, exception);
}

Image *ReduceNoiseImage(const Image *image, double radius, ExceptionInfo *exception)
{
  // true selects Nonpeak, which needs the histogram's counts, so the selection networks are not
  // used at any width.
  return RankFilter(image, radius, true, exception);
}

Image *SpreadImage(const Image *image, unsigned int amount, ExceptionInfo *exception)
{
  if (image->columns < 3 || image->rows < 3)
    return nullptr;
  ImageOwner result(CloneResultImage(image, exception));
  if (result == nullptr)
    return nullptr;
  // Amount 1 gives a window of 3 x 3, so a pixel is taken from at most one row and one column
  // away; amount 0 gives width 1 and a plain copy.
  const long width = 2 * static_cast<long>(amount) + 1;
  const long stride = static_cast<long>(image->columns) + width;
  FillResultRows(result.get(), RowRoute::PixelMethods, "SpreadImage", exception,
                 [&](long y, PixelPacket *q)
                 {
                   const PixelPacket *p = AcquireImagePixels(
                       image, -(width / 2), y - width / 2, static_cast<unsigned long>(stride),
                       static_cast<unsigned long>(width), exception);
                   if (p == nullptr)
                     return false;
                   for (long x = 0; x < static_cast<long>(image->columns); x++)
                   {
                     // The generator's maximum would give an offset of width, one past the
                     // window: offsets stop at its last row and column.
                     const long column =
                         std::min(width - 1, static_cast<long>(static_cast<double>(width) *
                                                               QuarleRandom() / QuarleRandomMax));
                     // Drawn after the column, two draws per pixel. Changing the order or number
                     // of draws would give another picture from the same random sequence.
                     const long row =
                         std::min(width - 1, static_cast<long>(static_cast<double>(width) *
                                                               QuarleRandom() / QuarleRandomMax));
                     // Offsets count from the window's corner: with amount 1, column 1 and row 1
                     // mean the pixel itself. Reading from the source, not the result, means a
                     // pixel may be copied to several places or to none.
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
  // The three components form a light vector of length 255, so its product with a normal of length
  // 1 is at most 255.
  const double light_x = 255.0 * std::cos(a) * std::cos(e);
  const double light_y = 255.0 * std::sin(a) * std::cos(e);
  const double light_z = 255.0 * std::sin(e);
  const long columns = static_cast<long>(image->columns);
  const long stride = columns + 2;
  FillResultRows(
      result.get(), RowRoute::PixelMethods, "ShadeImage", exception,
      [&](long y, PixelPacket *q)
      {
        const PixelPacket *p =
            AcquireImagePixels(image, -1, y - 1, static_cast<unsigned long>(stride), 3, exception);
        if (p == nullptr)
          return false;
        const PixelPacket *above = p, *at = p + stride, *below = p + 2 * stride;
        for (long x = 0; x < columns; x++)
        {
          // The intensities are cut to whole numbers, which makes the test of nx and ny against 0
          // exact.
          auto I = [](const PixelPacket &pixel) { return static_cast<long>(Intensity(pixel)); };
          // The strip starts one pixel to the left, so index x is the left neighbour, x + 1 the
          // pixel and x + 2 the right neighbour. An upright edge from 0 to 255 gives nx = -765 and
          // ny = 0.
          const long nx = I(above[x]) + I(at[x]) + I(below[x]) - I(above[x + 2]) - I(at[x + 2]) -
                          I(below[x + 2]);
          const long ny = I(below[x]) + I(below[x + 1]) + I(below[x + 2]) - I(above[x]) -
                          I(above[x + 1]) - I(above[x + 2]);
          double shade;
          // A flat area gives the same value as the formula below, since 510 * light_z / 510 is
          // light_z.
          if (nx == 0 && ny == 0)
            shade = light_z;
          else
          {
            shade = 0.0;
            const double distance = nx * light_x + ny * light_y + 510.0 * light_z;
            // The squared length of the normal (nx, ny, 510), as 260100 is 510 * 510. With the
            // light straight above and nx = -765, shade is 130050 / 919.4, about 141.
            const double normal =
                static_cast<double>(nx) * nx + static_cast<double>(ny) * ny + 260100.0;
            // A slope turned away from the light has a distance of 0 or less and stays black.
            if (distance > 1.0e-12 && normal > 1.0e-24)
              shade = distance / std::sqrt(normal);
          }
          const PixelPacket &source = at[x + 1];
          if (gray)
            q[x].red = q[x].green = q[x].blue = TruncateToQuantum(shade);
          else
          {
            // The source sample is scaled by shade / 255, so full light keeps the colour; the 0.5
            // rounds to the nearest value before the cut.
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
  FillResultRows(result.get(), RowRoute::PixelMethods, "AddNoise/Image", exception,
                 [&](long y, PixelPacket *q)
                 {
                   // One row without a margin is enough, because each output pixel depends on the
                   // same pixel of the source only.
                   const PixelPacket *p =
                       AcquireImagePixels(image, 0, y, image->columns, 1, exception);
                   if (p == nullptr)
                     return false;
                   for (unsigned long x = 0; x < image->columns; x++)
                   {
                     // Each colour gets a GenerateNoise call of its own, so the three can change
                     // by different amounts; opacity is copied unchanged.
                     q[x].red = GenerateNoise(p[x].red, noise_type);
                     q[x].green = GenerateNoise(p[x].green, noise_type);
                     q[x].blue = GenerateNoise(p[x].blue, noise_type);
                     q[x].opacity = p[x].opacity;
                   }
                   return true;
                 });
  return result.release();
}
