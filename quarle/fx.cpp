// Convolution with a caller's kernel and the special effects.
#include "quarle/fx.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quarle/cache.h"
#include "quarle/convolve_kernels.h"
#include "quarle/effect.h"
#include "quarle/effect_frame.h"
#include "quarle/enhance.h"
#include "quarle/error.h"
#include "quarle/color_noise.h"
#include "quarle/geometry.h"
#include "quarle/image_utility.h"
#include "quarle/log.h"
#include "quarle/monitor.h"
#include "quarle/resize.h"
#include "quarle/rowloop.h"
#include "quarle/fx_kernels.h"

namespace
{
using detail::CloneResultImage;
using detail::ImageOwner;
using detail::TruncateToQuantum;
using detail::TryAllocate;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegreesToRadians = 0.017453292519943295;

// Geometric effects turn the matte channel on when the background that fills
// their outside is not opaque.
void MatchBackgroundMatte(Image *result)
{
  // The flag is only ever turned on here: a result that already has a matte channel keeps it when
  // the background is opaque.
  if (result->background_color.opacity != FullyOpaque)
    result->matte = 1;
}

// The x and y scales that make the effect's circle cover an oblong image.
struct EffectScale
{
  double x = 1.0, y = 1.0;
};

EffectScale ScaleOf(const Image *image)
{
  EffectScale scale;
  // The shorter axis is stretched to match the longer one. For 200 x 100 the y scale is 2, so a
  // pixel 50 rows from the centre counts as 100 away, the same as the half width callers pass as
  // radius. The circle thus becomes an ellipse touching all four edges. A square image keeps both
  // scales at 1. The cast keeps the division from dropping its fraction.
  if (image->columns > image->rows)
    scale.y = static_cast<double>(image->columns) / image->rows;
  else if (image->rows > image->columns)
    scale.x = static_cast<double>(image->rows) / image->columns;
  return scale;
}

// The percentage of one sample held in 0..100: more than all of the target
// (or less than none) would take the sum outside the sample's range.
double HoldPercent(double percent)
{
  // Written as a negation so that a percentage that is not a number also becomes 0.
  if (!(percent > 0.0))
    return 0.0;
  return percent > 100.0 ? 100.0 : percent;
}

// The blend of InterpolateColor for a point whose 2 x 2 neighbourhood lies
// inside the image (x and y at or above 0, so truncation is the floor):
// read from the source's pixels directly, with the same arithmetic.
PixelPacket BlendInside(const PixelPacket *pixels, std::size_t columns, double x_offset,
                        double y_offset)
{
  // The caller must keep x_offset below columns - 1 and y_offset below rows - 1, because the
  // column to the right and the row below are read too.
  const std::size_t x = static_cast<std::size_t>(x_offset);
  const std::size_t y = static_cast<std::size_t>(y_offset);
  const PixelPacket *top = pixels + y * columns + x, *bottom = top + columns;
  // The floor of a coordinate at or above 0 (and below the image's size).
  const double alpha = x_offset - static_cast<double>(x);
  const double beta = y_offset - static_cast<double>(y);
  const auto blend = [alpha, beta](double p0, double p1, double p2, double p3)
  {
    // The weights sum to 1, so the blend cannot leave the range of its four samples and needs no
    // clamping; the 0.5 turns truncation into rounding. With alpha 0.25, beta 0.5 and samples 10,
    // 20, 30, 40, the upper pair gives 12.5 and the lower 32.5, their blend is 22.5, and 23 is
    // stored.
    return static_cast<Quantum>(beta * ((1.0 - alpha) * p2 + alpha * p3) +
                                (1.0 - beta) * ((1.0 - alpha) * p0 + alpha * p1) + 0.5);
  };
  PixelPacket color;
  color.red = blend(top[0].red, top[1].red, bottom[0].red, bottom[1].red);
  color.green = blend(top[0].green, top[1].green, bottom[0].green, bottom[1].green);
  color.blue = blend(top[0].blue, top[1].blue, bottom[0].blue, bottom[1].blue);
  color.opacity = blend(top[0].opacity, top[1].opacity, bottom[0].opacity, bottom[1].opacity);
  return color;
}

// The frame of the implosion and the swirl: pixels outside the central circle
// (scaled to cover an oblong image) are copied; inside it, prepare(d) works
// out what depends on the distance alone (d being dx² + dy²) and place(t, dx,
// dy) gives the scaled offset from the centre to sample at. Pixels x and
// columns - x of a row lie at the same distance, so the second reuses the
// first's preparation. Points whose neighbourhood leaves the image are
// sampled through InterpolateColor. A source held in memory is read in
// place, any other is read once into a copy. fast_row(frame, y, q, exact),
// when it answers true, has made row y but for the pixels it marks in exact,
// which are made here pixel by pixel.
template <typename Prepare, typename Place, typename FastRow>
Image *WarpInsideCircle(const Image *image, double radius, const char *tag,
                        ExceptionInfo *exception, Prepare prepare, Place place, FastRow fast_row)
{
  ImageOwner result(CloneResultImage(image, exception));
  if (result == nullptr)
    return nullptr;
  MatchBackgroundMatte(result.get());
  const EffectScale scale = ScaleOf(image);
  const double center_x = 0.5 * image->columns, center_y = 0.5 * image->rows;
  const std::size_t columns = image->columns;
  const PixelPacket *pixels = nullptr;
  const CacheInfo *cache = image->cache;
  // Reading in place is tried only for pixels already in memory. When this branch leaves pixels
  // null, the source is copied row by row further down.
  if (cache != nullptr && cache->pixels != nullptr && cache->type != DiskCache)
  {
    const PixelPacket *p = AcquireImagePixels(image, 0, 0, image->columns, image->rows, exception);
    if (p == nullptr)
      return result.release();
    // Only the storage itself stays put while InterpolateColor reads the
    // image; a staged copy would not.
    if (p == cache->pixels)
      pixels = p;
  }
  std::vector<PixelPacket> copy;
  // The element type follows whatever prepare returns: a plain factor for the implosion, a sine
  // and cosine pair for the swirl.
  std::vector<decltype(prepare(0.0))> prepared;
  std::vector<unsigned char> exact;
  try
  {
    // The full copy is paid for only when the source cannot be read in place. The two row buffers
    // are needed either way and are reused for each row.
    if (pixels == nullptr)
      copy.resize(columns * image->rows);
    prepared.resize(columns);
    exact.resize(columns);
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", tag);
    return nullptr;
  }
  if (pixels == nullptr)
  {
    for (unsigned long y = 0; y < image->rows; y++)
    {
      const PixelPacket *p =
          AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, exception);
      if (p == nullptr)
        return result.release();
      std::copy(p, p + columns, copy.begin() + static_cast<long>(y * columns));
    }
    pixels = copy.data();
  }
  // The values are passed by position, so their order has to follow that of WarpFrame.
  const fx::WarpFrame frame{pixels,   columns, image->rows, center_x,
                            center_y, scale.x, scale.y,     radius};
  // These are the first coordinates that no longer have a right or lower neighbour. With 100
  // columns, u = 98.9 blends columns 98 and 99 directly, while u = 99.0 goes to InterpolateColor.
  // An image one column wide has last_x = 0, so none of its points take the direct path.
  const double last_x = static_cast<double>(image->columns) - 1.0;
  const double last_y = static_cast<double>(image->rows) - 1.0;
  // The pixel at offset (dx, dy) inside the circle, from its preparation.
  auto inside = [&](double dx, double dy, const auto &preparation)
  {
    const PointInfo offset = place(preparation, dx, dy);
    // The offset is in scaled units, so dividing by the scale brings it back to image coordinates.
    // In a 200 x 100 image (y scale 2, centre row 50) a scaled y offset of 40 samples row 70.
    const double u = offset.x / scale.x + center_x, v = offset.y / scale.y + center_y;
    // A coordinate that is not a number fails these comparisons as well, so it never reaches the
    // pixel indexing in BlendInside.
    if (u >= 0.0 && u < last_x && v >= 0.0 && v < last_y)
      return BlendInside(pixels, columns, u, v);
    return InterpolateColor(image, u, v, exception);
  };
  // The callback writes into prepared and exact, which all rows share, so two rows cannot be made
  // with it at the same time.
  FillResultRows(
      result.get(), RowRoute::DirectPixels, tag, exception,
      [&](long y, PixelPacket *q)
      {
        const PixelPacket *source = pixels + static_cast<std::size_t>(y) * columns;
        const double dy = scale.y * (y - center_y);
        // exact is not cleared between rows. A fast_row that answers true must therefore have set
        // the mark of every column, with the value 1 for those left to this code, since memchr
        // looks for exactly that byte. When it answers false, the loop below writes the whole row,
        // whatever q held.
        if (fast_row(frame, y, q, exact.data()))
        {
          // The marked pixels are few: find each with memchr.
          const unsigned char *marks = exact.data();
          for (const void *at = std::memchr(marks, 1, columns); at != nullptr;)
          {
            const std::size_t x =
                static_cast<std::size_t>(static_cast<const unsigned char *>(at) - marks);
            const double dx = scale.x * (static_cast<long>(x) - center_x);
            const double d = dx * dx + dy * dy;
            // The same rim test and the same sampling as in the per-pixel loop, but prepare is
            // called afresh because the mirror pixel may not have been marked.
            q[x] = d >= radius * radius ? source[x] : inside(dx, dy, prepare(d));
            // The search resumes just after the column found; the test on x + 1 ends it once the
            // last column has been handled.
            at = x + 1 < columns ? std::memchr(marks + x + 1, 1, columns - x - 1) : nullptr;
          }
          return true;
        }
        // Right to left, so pixel columns - x is prepared before pixel x.
        for (long x = static_cast<long>(columns) - 1; x >= 0; x--)
        {
          const double dx = scale.x * (x - center_x);
          const double d = dx * dx + dy * dy;
          // Comparing squares avoids a square root for each pixel. A pixel exactly on the circle
          // counts as outside and is copied.
          if (d >= radius * radius)
          {
            q[x] = source[x];
            continue;
          }
          // With 8 columns the centre is 4, so x = 1 pairs with 7: both lie 3 away. Column 0 would
          // pair with 8, which is not in the row, and column 4 pairs with itself, so these two are
          // prepared directly. An equal distance also means the mirror passed the circle test, so
          // its entry was filled earlier in this same row.
          const long mirror = static_cast<long>(columns) - x;
          if (mirror > x && mirror < static_cast<long>(columns))
            prepared[static_cast<std::size_t>(x)] = prepared[static_cast<std::size_t>(mirror)];
          else
            prepared[static_cast<std::size_t>(x)] = prepare(d);
          q[x] = inside(dx, dy, prepared[static_cast<std::size_t>(x)]);
        }
        return true;
      });
  return result.release();
}
} // namespace

// The stages run on private copies, so the source is left alone: grey, edge detection, blur,
// contrast stretch, then a negation that turns bright edges into dark strokes on a light ground.
// The final SetImageType makes the result greyscale again. The caller owns the image returned.
Image *CharcoalImage(const Image *image, double radius, double sigma, ExceptionInfo *exception)
{
  ImageOwner copy(CloneImage(image, 0, 0, true, exception));
  if (copy == nullptr)
    return nullptr;
  if (!SetImageType(copy.get(), GrayscaleType))
  {
    // The reason for the failure sits in the copy's own exception record, so it has to be passed
    // to the caller's before the owner destroys the copy on return.
    ThrowException(exception, copy->exception.severity, copy->exception.reason,
                   copy->exception.description);
    return nullptr;
  }
  ImageOwner edge(EdgeImage(copy.get(), radius, exception));
  // The grey copy is no longer needed once the edge image has been attempted, so its memory is
  // given back before the blur asks for more.
  copy.reset();
  if (edge == nullptr)
    return nullptr;
  Image *result = BlurImage(edge.get(), radius, sigma, exception);
  edge.reset();
  if (result == nullptr)
    return nullptr;
  // The chain stops at the first step that fails. Normalizing comes before negating, so the
  // stretch works on the blurred edges themselves.
  if (!NormalizeImage(result) || !NegateImage(result, false) ||
      !SetImageType(result, GrayscaleType))
  {
    // result is a bare pointer here: its reason must be copied out first, and then it must be
    // destroyed by hand.
    ThrowException(exception, result->exception.severity, result->exception.reason,
                   result->exception.description);
    DestroyImage(result);
    return nullptr;
  }
  return result;
}

Image *ColorizeImage(const Image *image, const char *opacity, PixelPacket target,
                     ExceptionInfo *exception)
{
  // Without percentages there is nothing to mix, so the caller gets a plain copy, but one
  // converted to direct colour.
  if (opacity == nullptr)
  {
    Image *copy = CloneImage(image, 0, 0, true, exception);
    if (copy != nullptr && !detail::MakeDirectClass(copy))
    {
      DestroyImage(copy);
      return nullptr;
    }
    return copy;
  }
  ImageOwner result(CloneResultImage(image, exception));
  if (result == nullptr)
    return nullptr;
  GeometryInfo info;
  // Sets the defaults first, because ParseGeometry may find fewer numbers than the four fields
  // read below.
  SetGeometryInfo(&info);
  const unsigned int flags = ParseGeometry(opacity, &info);
  // A single number serves all three colours, while opacity changes only when a fourth one is
  // given: 30 alone means 30, 30, 30 and 0. Out-of-range values are held, so 150 acts as 100 and
  // -5 as 0.
  const double red = HoldPercent(info.rho);
  const double green = HoldPercent((flags & HeightValue) ? info.sigma : info.rho);
  const double blue = HoldPercent((flags & YValue) ? info.xi : info.rho);
  const double alpha = HoldPercent((flags & XValue) ? info.psi : 0.0);
  // At 0 percent the sample stays as it is and at 100 it becomes the target's. A source of 200
  // mixed 25 percent toward 100 gives (200 * 75 + 100 * 25) * 0.01 = 175.
  auto mix = [](Quantum source, Quantum toward, double percent)
  { return TruncateToQuantum((source * (100.0 - percent) + toward * percent) * 0.01); };
  FillResultRows(result.get(), RowRoute::PixelMethods, "Colorize/Image", exception,
                 [&](long y, PixelPacket *q)
                 {
                   const PixelPacket *p =
                       AcquireImagePixels(image, 0, y, image->columns, 1, exception);
                   if (p == nullptr)
                     return false;
                   for (unsigned long x = 0; x < image->columns; x++)
                   {
                     q[x].red = mix(p[x].red, target.red, red);
                     q[x].green = mix(p[x].green, target.green, green);
                     q[x].blue = mix(p[x].blue, target.blue, blue);
                     q[x].opacity = mix(p[x].opacity, target.opacity, alpha);
                   }
                   return true;
                 });
  return result.release();
}

Image *ImplodeImage(const Image *image, double amount, ExceptionInfo *exception)
{
  // Half the longer side; ScaleOf stretches the shorter axis to match, so the effect reaches all
  // four edges.
  const double radius = 0.5 * (image->rows > image->columns ? image->rows : image->columns);
  // The last function always answers false, so every row goes through the per-pixel loop.
  return WarpInsideCircle(
      image, radius, "Implode/Image", exception,
      [amount, radius](double d)
      {
        double f = 1.0;
        // The factor is 1 at the rim, where the sine is 1, so the warped area meets the copied
        // pixels without a step. Halfway out with amount 1 the sine is 0.707 and the factor 1.414:
        // the sample comes from farther out and the picture shrinks inward. A negative amount
        // gives factors below 1 and pushes it outward. The centre keeps 1 because the power of a
        // zero sine would be infinite for a positive amount.
        if (d > 0.0)
          f = std::pow(std::sin(kPi * std::sqrt(d) / (2.0 * radius)), -amount);
        return f;
      },
      [](double f, double dx, double dy) {
        return PointInfo{f * dx, f * dy};
      },
      [](const fx::WarpFrame &, long, PixelPacket *, unsigned char *) { return false; });
}

Image *OilPaintImage(const Image *image, double radius, ExceptionInfo *exception)
{
  const long width = GetOptimalKernelWidth(radius, 0.5);
  // The window has to fit inside the image in both directions; a width of 0 or less is refused as
  // well.
  if (width <= 0 || static_cast<long>(image->columns) < width ||
      static_cast<long>(image->rows) < width)
  {
    ThrowException(exception, OptionError, "UnableToPaintImage", "ImageSmallerThanRadius");
    return nullptr;
  }
  ImageOwner result(CloneResultImage(image, exception));
  if (result == nullptr)
    return nullptr;
  const long columns = static_cast<long>(image->columns);
  // One stripe holds width rows of stride pixels, enough for the window of the last column. With
  // 100 columns and width 3, that is 3 rows of 103 pixels.
  const long stride = columns + width;
  std::vector<unsigned char> intensity;
  try
  {
    intensity.resize(static_cast<std::size_t>(stride * width));
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToOilPaintImage");
    return nullptr;
  }
  // There is one bin for each value of an unsigned char, so an intensity can index it without a
  // range check.
  std::array<unsigned long, 256> histogram;
  FillResultRows(result.get(), RowRoute::PixelMethods, "OilPaint/Image", exception,
                 [&](long y, PixelPacket *q)
                 {
                   // The stripe starts half a window left of and above the row, so near the
                   // borders it takes in pixels outside the image, which the cache layer supplies.
                   // In the stripe, the window of column x therefore starts at index x.
                   const PixelPacket *p = AcquireImagePixels(
                       image, -(width / 2), y - width / 2, static_cast<unsigned long>(stride),
                       static_cast<unsigned long>(width), exception);
                   if (p == nullptr)
                     return false;
                   // Each intensity is worked out once per stripe instead of once for every window
                   // that covers the pixel.
                   for (std::size_t i = 0; i < intensity.size(); i++)
                     intensity[i] = static_cast<unsigned char>(PixelIntensityToQuantum(p[i]));
                   for (long x = 0; x < columns; x++)
                   {
                     histogram.fill(0);
                     // Starting from 0 makes the first pixel of the window replace choice, whose
                     // initial value only serves as a placeholder.
                     unsigned long top = 0;
                     const PixelPacket *choice = p + x;
                     for (long v = 0; v < width; v++)
                       for (long u = 0; u < width; u++)
                       {
                         const long at = v * stride + x + u;
                         const unsigned long count =
                             ++histogram[intensity[static_cast<std::size_t>(at)]];
                         // The strict comparison lets the first intensity to reach a count keep
                         // the lead. For intensities 5, 9, 9, 5 the second 9 is chosen, because
                         // the last 5 only equals its count of 2. The colour painted is always
                         // that of one real pixel, never an average.
                         if (count > top)
                         {
                           top = count;
                           choice = p + at;
                         }
                       }
                     q[x] = *choice;
                   }
                   return true;
                 });
  return result.release();
}

bool SolarizeImage(Image *image, double threshold)
{
  auto flip = [threshold](Quantum &sample)
  {
    // Only samples strictly above the threshold are inverted: at threshold 128, 200 becomes 55
    // while 128 stays.
    if (sample > threshold)
      sample = static_cast<Quantum>(255 - sample);
  };
  // For a palette image it is enough to flip each colormap entry once; SyncImage then carries the
  // new colours to the pixels. Opacity is left alone in both branches.
  if (image->storage_class == PseudoClass)
  {
    for (unsigned int i = 0; i < image->colors; i++)
    {
      flip(image->colormap[i].red);
      flip(image->colormap[i].green);
      flip(image->colormap[i].blue);
    }
    return SyncImage(image);
  }
  return detail::ModifyImageRows(image, "Solarize/Image",
                                 [&flip](PixelPacket *q, IndexPacket *, unsigned long columns)
                                 {
                                   for (unsigned long x = 0; x < columns; x++)
                                   {
                                     flip(q[x].red);
                                     flip(q[x].green);
                                     flip(q[x].blue);
                                   }
                                 });
}

Image *SteganoImage(const Image *image, const Image *watermark, ExceptionInfo *exception)
{
  ImageOwner result(CloneResultImage(image, exception));
  if (result == nullptr)
    return nullptr;
  result->depth = 8;
  const std::size_t columns = image->columns, rows = image->rows;
  std::size_t count;
  std::vector<PixelPacket> pixels;
  try
  {
    // A pixel count too large for size_t is thrown as an allocation failure, so one handler
    // reports both cases.
    if (!CheckedMultiply(columns, rows, &count))
      throw std::bad_alloc();
    pixels.resize(count);
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", "UnableToSteganoImage");
    return nullptr;
  }
  // The whole image is staged in memory because the embedding starts at any pixel, wraps round the
  // end and may pass each pixel several times.
  for (std::size_t y = 0; y < rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, exception);
    if (p == nullptr)
      return nullptr;
    std::copy(p, p + columns, pixels.begin() + static_cast<long>(y * columns));
  }
  // The offset names the first pixel written; one outside the image is taken
  // modulo the pixel count, so every write lands inside the image.
  const long total = static_cast<long>(count);
  // The remainder of a negative offset is negative, hence the added total: with 100 pixels, -3
  // becomes 97 and 250 becomes 50.
  const std::size_t start = static_cast<std::size_t>(((image->offset % total) + total) % total);
  std::size_t i = start;
  int j = 0, c = 0;
  // Here k is the watermark's bit plane, highest first, and j the bit of the image's samples being
  // replaced, lowest first. The most visible part of the watermark therefore goes into the least
  // visible bits. The work ends when all 8 planes are stored or all 8 sample bits are used up.
  for (int k = 7; j < 8 && k >= 0; k--)
  {
    for (unsigned long y = 0; y < watermark->rows && j < 8; y++)
    {
      const PixelPacket *w =
          AcquireImagePixels(watermark, 0, static_cast<long>(y), watermark->columns, 1, exception);
      if (w == nullptr)
        break;
      for (unsigned long x = 0; x < watermark->columns && j < 8; x++)
      {
        // Picks bit k of the watermark's intensity: 200 is 11001000 in binary, so plane 7 yields 1
        // and plane 5 yields 0.
        const Quantum bit = static_cast<Quantum>((PixelIntensityToQuantum(w[x]) >> k) & 1);
        const Quantum mask = static_cast<Quantum>(1u << j);
        Quantum &sample = c == 0 ? pixels[i].red : (c == 1 ? pixels[i].green : pixels[i].blue);
        // Clears bit j before setting it, so the other bits of the sample survive: with j = 0, a
        // sample of 201 given a 0 becomes 200.
        sample = static_cast<Quantum>((sample & ~mask) | (bit << j));
        // The channel moves on with every pixel, so neighbouring bits go to red, green and blue in
        // turn and each pixel takes one bit per round.
        c = (c + 1) % 3;
        if (++i == count)
          i = 0;
        // Back at the first pixel, every pixel has received a bit, so the next round uses the next
        // higher one and overwrites nothing stored before. A 10 x 10 watermark needs 800 bits, so
        // in a 100 x 100 image it never leaves bit 0.
        if (i == start)
          j++;
      }
    }
    // Progress is reported only for the first and last planes. A refusal ends the embedding, but
    // the bits placed so far are still written to the result.
    if ((k == 0 || k == 7) && !ReportProgress("Stegano/Image", k, 8, exception))
      break;
  }
  for (std::size_t y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(result.get(), 0, static_cast<long>(y), image->columns, 1);
    if (q == nullptr)
      break;
    std::copy(pixels.begin() + static_cast<long>(y * columns),
              pixels.begin() + static_cast<long>((y + 1) * columns), q);
    if (!SyncImagePixels(result.get()))
      break;
  }
  return result.release();
}

Image *StereoImage(const Image *left, const Image *right, ExceptionInfo *exception)
{
  // The row loop indexes both images with the left one's width, so the sizes must agree exactly.
  if (left->columns != right->columns || left->rows != right->rows)
  {
    ThrowException(exception, ImageError, "UnableToCreateStereoImage",
                   "LeftAndRightImageSizesDiffer");
    return nullptr;
  }
  ImageOwner result(CloneResultImage(left, exception));
  if (result == nullptr)
    return nullptr;
  std::vector<PixelPacket> left_row(left->columns);
  FillResultRows(result.get(), RowRoute::PixelMethods, "Stereo/Image", exception,
                 [&](long y, PixelPacket *q)
                 {
                   // The left row is copied before the right one is read: both may come
                   // from one image.
                   const PixelPacket *p =
                       AcquireImagePixels(left, 0, y, left->columns, 1, exception);
                   if (p == nullptr)
                     return false;
                   std::copy(p, p + left->columns, left_row.begin());
                   const PixelPacket *r =
                       AcquireImagePixels(right, 0, y, right->columns, 1, exception);
                   if (r == nullptr)
                     return false;
                   for (unsigned long x = 0; x < left->columns; x++)
                   {
                     // Red comes from the left view, green and blue from the right: the layout for
                     // red and cyan glasses.
                     q[x].red = left_row[x].red;
                     q[x].green = r[x].green;
                     q[x].blue = r[x].blue;
                     // The sum is taken as an int, so two high values do not wrap: 255 and 254
                     // give 509, halved to 254.
                     q[x].opacity = static_cast<Quantum>((left_row[x].opacity + r[x].opacity) >> 1);
                   }
                   return true;
                 });
  return result.release();
}

Image *SwirlImage(const Image *image, double degrees, ExceptionInfo *exception)
{
  const double radius = 0.5 * (image->rows > image->columns ? image->rows : image->columns);
  const double angle = degrees * kDegreesToRadians;
  // The row kernel's room; without it every row takes the per-pixel rule.
  std::vector<double> scratch;
  // Running out of memory here is not an error. An empty scratch makes the row function below
  // answer false, and WarpInsideCircle then makes each row pixel by pixel.
  try
  {
    scratch.resize(fx::SwirlScratchSize(image->columns));
  }
  catch (const std::bad_alloc &)
  {
    scratch.clear();
  }
  return WarpInsideCircle(
      image, radius, "Swirl/Image", exception,
      [angle, radius](double d)
      {
        // The turn is full at the centre and fades to none at the rim, where it meets the copied
        // pixels. Halfway out f is 0.5 and its square 0.25, so a swirl of 180 degrees turns that
        // pixel by 45.
        const double f = 1.0 - std::sqrt(d) / radius;
        const double a = angle * f * f;
        // The PointInfo is only a carrier here: x holds the sine and y the cosine, and the next
        // function reads them back in that order.
        return PointInfo{std::sin(a), std::cos(a)};
      },
      [](const PointInfo &turn, double dx, double dy)
      {
        const double sine = turn.x, cosine = turn.y;
        return PointInfo{cosine * dx - sine * dy, sine * dx + cosine * dy};
      },
      [angle, &scratch](const fx::WarpFrame &frame, long y, PixelPacket *q, unsigned char *exact)
      { return !scratch.empty() && fx::SwirlRow(frame, angle, y, q, exact, scratch.data()); });
}

Image *WaveImage(const Image *image, double amplitude, double wavelength, ExceptionInfo *exception)
{
  // A wavelength of 0 (or not a number) would fill the table with values
  // that are not numbers; an amplitude that is not finite or taller than any
  // image could be has no result size.
  if (!(wavelength != 0.0) || std::isnan(wavelength))
  {
    ThrowException(exception, OptionError, "UnableToWaveImage", "ZeroWavelengthNotPermitted");
    return nullptr;
  }
  // The wave shifts columns by up to twice the amplitude in all, so the result grows by that much;
  // the sign of the amplitude does not matter.
  const double height = image->rows + 2.0 * std::fabs(amplitude);
  // The negated comparison also rejects infinity and values that are not numbers, which must not
  // reach the conversion to an integer below.
  if (!(height < 4294967296.0))
  {
    ThrowException(exception, OptionError, "UnableToWaveImage", "AmplitudeIsTooLarge");
    return nullptr;
  }
  // The cast drops the fraction: 100 rows with amplitude 10.3 come to 120.6, giving 120 rows.
  ImageOwner result(
      CloneImage(image, image->columns, static_cast<unsigned long>(height), true, exception));
  if (result == nullptr)
    return nullptr;
  // Interpolated colours need not exist in the source's colormap, so the result cannot stay a
  // palette image.
  result->storage_class = DirectClass;
  MatchBackgroundMatte(result.get());
  std::unique_ptr<double[]> table = TryAllocate<double>(result->columns);
  if (table == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", "UnableToWaveImage");
    return nullptr;
  }
  // Holds the downward shift of each column, and adding the absolute amplitude keeps it at or
  // above 0. With amplitude 10 and wavelength 40, column 0 shifts by 10, column 10 by 20 and
  // column 30 by 0.
  for (unsigned long x = 0; x < result->columns; x++)
    table[x] = amplitude * std::sin(2.0 * kPi * x / wavelength) + std::fabs(amplitude);
  const VirtualPixelMethod method = GetImageVirtualPixelMethod(image);
  // The shifted rows reach above and below the source, so the method decides what fills the gaps.
  // A method the caller has already chosen is respected.
  if (method == UndefinedVirtualPixelMethod)
    SetImageVirtualPixelMethod(image, ConstantVirtualPixelMethod);
  FillResultRows(result.get(), RowRoute::PixelMethods, "Wave/Image", exception,
                 [&](long y, PixelPacket *q)
                 {
                   for (unsigned long x = 0; x < result->columns; x++)
                     q[x] =
                         InterpolateColor(image, static_cast<double>(x), y - table[x], exception);
                   return true;
                 });
  // The method belongs to the source image, so the saved value is put back after the last row has
  // been sampled. A return added between the two calls would leave the source changed.
  SetImageVirtualPixelMethod(image, method);
  return result.release();
}

Image *MorphImageList(const Image *images, unsigned long number_frames, ExceptionInfo *exception)
{
  // This owner holds the head of the growing list, so every early return frees all the frames
  // appended so far.
  ImageListPtr morph(CloneImage(images, 0, 0, true, exception));
  if (morph == nullptr)
    return nullptr;
  Image *list = morph.get();
  // With a single image there is nothing to blend, and number_frames is the total length: 5 gives
  // the first copy and 4 more, while 0 and 1 both give just one.
  if (images->next == nullptr)
  {
    for (unsigned long i = 1; i < number_frames; i++)
    {
      Image *copy = CloneImage(images, 0, 0, true, exception);
      if (copy == nullptr)
        return nullptr;
      AppendImageToList(&list, copy);
      if (!ReportProgress("Morph/Image", static_cast<std::int64_t>(i), number_frames, exception))
        break;
    }
    return morph.release();
  }
  const unsigned long count = GetImageListLength(images);
  long pair = 0;
  // Each pair adds number_frames blends and then a copy of its second image, so 3 images with 4
  // frames between them give 3 + 2 * 4 = 11. The walk follows the source list, so no blend is
  // built from an earlier blend.
  for (const Image *s = images; s->next != nullptr; s = s->next, pair++)
  {
    const Image *n = s->next;
    for (unsigned long j = 0; j < number_frames; j++)
    {
      // The weight of the next image. Three frames get 0.25, 0.5 and 0.75; 0 and 1 never occur,
      // because the unblended images stand at both ends.
      const double alpha = static_cast<double>(j + 1) / static_cast<double>(number_frames + 1);
      const double beta = 1.0 - alpha;
      // The size moves along with the colours, rounded to the nearest pixel: from 100 to 200
      // columns at alpha 0.25 gives 125.
      const auto columns = static_cast<unsigned long>(alpha * static_cast<double>(n->columns) +
                                                      beta * static_cast<double>(s->columns) + 0.5);
      const auto rows = static_cast<unsigned long>(alpha * static_cast<double>(n->rows) +
                                                   beta * static_cast<double>(s->rows) + 0.5);
      ImagePtr frame(ZoomImage(s, columns, rows, exception));
      if (frame == nullptr)
        return nullptr;
      // The next image is scaled to the size the frame really has, so that the two can be blended
      // pixel by pixel.
      ImagePtr second(ZoomImage(n, frame->columns, frame->rows, exception));
      if (second == nullptr)
        return nullptr;
      frame->storage_class = DirectClass;
      for (unsigned long y = 0; y < frame->rows; y++)
      {
        const PixelPacket *p = AcquireImagePixels(second.get(), 0, static_cast<long>(y),
                                                  second->columns, 1, exception);
        // The frame's own pixels are both an input and the output of the blend, so they are
        // fetched with their contents rather than just set.
        PixelPacket *q = GetImagePixels(frame.get(), 0, static_cast<long>(y), frame->columns, 1);
        if (p == nullptr || q == nullptr)
          break;
        // The first argument is the next image's sample and takes alpha, the second the frame's
        // own. At alpha 0.25, 200 and 100 give 50 + 75 = 125.
        const auto blend = [alpha, beta](Quantum a, Quantum b)
        { return static_cast<Quantum>(static_cast<long>(alpha * a + beta * b + 0.5)); };
        for (unsigned long x = 0; x < frame->columns; x++)
        {
          q[x].red = blend(p[x].red, q[x].red);
          q[x].green = blend(p[x].green, q[x].green);
          q[x].blue = blend(p[x].blue, q[x].blue);
          q[x].opacity = blend(p[x].opacity, q[x].opacity);
        }
        if (!SyncImagePixels(frame.get()))
          break;
      }
      // release passes the frame to the list, which morph then frees along with the rest if a
      // later step fails.
      AppendImageToList(&list, frame.release());
    }
    Image *copy = CloneImage(n, 0, 0, true, exception);
    if (copy == nullptr)
      return nullptr;
    AppendImageToList(&list, copy);
    // A refusal here discards the whole sequence, whereas the single-image branch returns the
    // copies made so far.
    if (!ReportProgress("Morph/Image", pair, count, exception))
      return nullptr;
  }
  return morph.release();
}
