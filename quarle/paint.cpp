// Flood fills by scan-line segments, colour replacement and transparency.
#include "quarle/paint.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/image_utility.h"
#include "quarle/monitor.h"
#include "quarle/polygon.h"

namespace
{
// A run of filled pixels of one row and the direction of the row to scan from it.
struct Segment
{
  // x1 and x2 are both inside the run. The row still to be scanned is y + dy, not y, where dy is 1
  // or -1.
  long x1, y, x2, dy;
};

// The pending segments. The stack grows as the region needs, so a ragged
// region is always filled completely.
class SegmentStack
{
public:
  // The row count is held signed, so that a y + dy of -1 compares as negative in Push instead of
  // wrapping to a huge unsigned value.
  SegmentStack(unsigned long rows) : rows_(static_cast<long>(rows)) {}
  void Push(long x1, long y, long x2, long dy)
  {
    // A segment that would lead off the top or bottom of the image is dropped here, so every row
    // ScanlineFill pops is one it can fetch.
    if (y + dy < 0 || y + dy >= rows_)
      return;
    segments_.push_back({x1, y, x2, dy});
  }
  bool Pop(Segment *segment)
  {
    if (segments_.empty())
      return false;
    *segment = segments_.back();
    segments_.pop_back();
    return true;
  }
  std::size_t Size() const { return segments_.size(); }

private:
  long rows_;
  std::vector<Segment> segments_;
};

// The end of the run of fillable pixels from x in steps of step (+1 or -1),
// within 0..columns - 1: the first x not in the run.
template <typename Fillable>
long RunEnd(const PixelPacket *q, long x, long step, long columns, Fillable &fillable)
{
  // The bounds are tested before q[x] is read, so x may start outside the row. A run that reaches
  // the edge gives columns going right, or -1 going left.
  while (x >= 0 && x < columns && fillable(q[x]))
    x += step;
  return x;
}

// The scan-line fill from (x, y): fillable(pixel) says whether a pixel joins
// the region, fill(row pixels, first, end, y) paints the run first..end - 1
// of row y. A pixel's test depends on the pixel alone, so a run is found
// whole before it is painted. False when memory ran out; a failed row fetch
// or commit ends the fill.
template <typename Fillable, typename Fill>
bool ScanlineFill(Image *image, long x, long y, Fillable fillable, Fill fill)
{
  const long columns = static_cast<long>(image->columns);
  SegmentStack stack(image->rows);
  try
  {
    // The seed is pushed as two segments around row y. The second is popped first and scans y + 1
    // - 1, the seed's own row; the first then scans y + 1. On the last row Push drops the first,
    // and the seed row is still scanned.
    stack.Push(x, y, x, 1);
    stack.Push(x, y + 1, x, -1);
    Segment segment;
    // The loop ends only because painting takes a pixel out of the region: fill must leave each
    // pixel failing fillable, or segments pushed back towards painted rows would find the same
    // runs again.
    while (stack.Pop(&segment))
    {
      const long x1 = segment.x1;
      const long x2 = segment.x2;
      const long dy = segment.dy;
      const long row = segment.y + dy;
      PixelPacket *q = GetImagePixels(image, 0, row, image->columns, 1);
      if (q == nullptr)
        return true;
      // Example: the parent run is 4 to 6 and this row is fillable from 2 to 9. Going left gives
      // px 1 and paints 2 to 4; 2 to 3 is pushed back. Going right from 5 gives end 10 and paints
      // 5 to 9; 2 to 9 is pushed onward and 7 to 9 back.
      long px = RunEnd(q, x1, -1, columns, fillable);
      if (px < x1)
        fill(q, px + 1, x1 + 1, row);
      long start = 0;
      // When x1 itself is not fillable there is no run to extend, so the first pass of the loop
      // goes straight to the search for the next fillable pixel up to x2.
      bool skip = px >= x1;
      if (!skip)
      {
        start = px + 1;
        // The part left of x1 was not under the parent run, so the row the scan came from may hold
        // unfilled pixels beside it; it is scanned again in the opposite direction.
        if (start < x1)
          stack.Push(start, row, x1 - 1, -dy);
        px = x1 + 1;
      }
      do
      {
        if (!skip)
        {
          const long end = RunEnd(q, px, 1, columns, fillable);
          if (end > px)
            fill(q, px, end, row);
          px = end;
          stack.Push(start, row, px - 1, dy);
          // The same holds for a run that goes on past x2: only the overhang from x2 + 1 is sent
          // back, since the parent run already covers the rest.
          if (px > x2 + 1)
            stack.Push(x2 + 1, row, px - 1, -dy);
        }
        skip = false;
        // px stands on the pixel that ended the run, known not to be fillable, so it is stepped
        // over. The next run must start at or before x2 to touch the parent; one starting later is
        // not connected through it.
        px++;
        while (px <= x2 && !fillable(q[px]))
          px++;
        start = px;
      } while (px <= x2);
      if (!SyncImagePixels(image))
        return true;
    }
  }
  catch (const std::bad_alloc &)
  {
    return false;
  }
  return true;
}

bool InsideImage(const Image *image, long x, long y)
{
  // An image with no columns or no rows has no inside, so the fills refuse any start point there.
  return x >= 0 && y >= 0 && x < static_cast<long>(image->columns) &&
         y < static_cast<long>(image->rows);
}
} // namespace

bool ColorFloodfillImage(Image *image, const DrawInfo *draw_info, PixelPacket target, long x,
                         long y, PaintMethod method)
{
  if (!InsideImage(image, x, y))
    return false;
  const PixelPacket fill_colour = draw_info->fill;
  // A fill colour that matches the target would leave painted pixels in the region, and the scan
  // would not end.
  if (FuzzyColorMatch(image, &fill_colour, &target))
    return false;
  std::size_t area = 0;
  std::vector<std::uint8_t> plane;
  try
  {
    // The plane takes one byte per pixel. A product that overflows or exceeds UINT32_MAX is thrown
    // as bad_alloc, so it is reported like a failed allocation.
    if (!CheckedMultiply(image->columns, image->rows, &area) || area > UINT32_MAX)
      throw std::bad_alloc();
    plane.assign(area, 0);
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToFloodfillImage");
    return false;
  }
  image->storage_class = DirectClass;
  // With any method but FloodfillMethod, target is the border colour: the region is all that is
  // neither border nor already fill colour.
  const bool to_border = method != FloodfillMethod;
  const bool exact = ColorMatchIsExact(image);
  auto matches = [&](const PixelPacket &a, const PixelPacket &b)
  { return exact ? SameColor(a, b) : FuzzyColorMatch(image, &a, &b); };
  auto fillable = [&](const PixelPacket &pixel)
  {
    if (!to_border)
      return matches(pixel, target);
    return !matches(pixel, target) && !matches(pixel, fill_colour);
  };
  auto fill = [&](PixelPacket *q, long first, long end, long row)
  {
    // Painting the pixels stops the scan from entering them again; the mark in plane remembers
    // which ones belong to the region, which colour alone could not tell from pixels that had the
    // fill colour before.
    FillPixels(q + first, static_cast<std::size_t>(end - first), fill_colour);
    std::memset(plane.data() + static_cast<std::size_t>(row) * image->columns +
                    static_cast<std::size_t>(first),
                1, static_cast<std::size_t>(end - first));
  };
  // The common fill (exact colours, the target's region) asks one test of
  // each pixel, without the choices above.
  auto same_as_target = [&target](const PixelPacket &pixel) { return SameColor(pixel, target); };
  if (!(exact && !to_border ? ScanlineFill(image, x, y, same_as_target, fill)
                            : ScanlineFill(image, x, y, fillable, fill)))
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToFloodfillImage");
    return false;
  }
  const Image *pattern = draw_info->fill_pattern;
  for (unsigned long row = 0; row < image->rows; row++)
  {
    const std::uint8_t *marks = plane.data() + row * image->columns;
    // Rows without a mark are neither fetched nor committed.
    if (std::memchr(marks, 1, image->columns) == nullptr)
      continue;
    PixelPacket *q = GetImagePixels(image, 0, static_cast<long>(row), image->columns, 1);
    if (q == nullptr)
      break;
    if (pattern == nullptr)
    {
      // Run by run of marked pixels.
      const std::uint8_t *mark = marks;
      const std::uint8_t *end = marks + image->columns;
      // For marks 0 1 1 0 1 the runs are columns 1 to 2 and column 4. The last has no 0 after it,
      // so stop becomes end; the next search then covers zero bytes and ends the loop.
      while ((mark = static_cast<const std::uint8_t *>(std::memchr(mark, 1, end - mark))) !=
             nullptr)
      {
        const std::uint8_t *stop =
            static_cast<const std::uint8_t *>(std::memchr(mark, 0, end - mark));
        if (stop == nullptr)
          stop = end;
        FillPixels(q + (mark - marks), static_cast<std::size_t>(stop - mark), fill_colour);
        mark = stop;
      }
      if (!SyncImagePixels(image))
        break;
      continue;
    }
    for (unsigned long column = 0; column < image->columns; column++)
    {
      if (marks[column] == 0)
        continue;
      // The pattern is laid over the fill colour, which the scan has already put in each marked
      // pixel.
      const PixelPacket source =
          GetPatternPixel(pattern, static_cast<long>(column), static_cast<long>(row));
      const double o = source.opacity;
      if (o == FullyTransparent)
        continue;
      const double da = MaxSample - q[column].opacity;
      // Opacity 0 is opaque, so the pattern weighs MaxSample - o and the pixel below weighs o,
      // scaled by its own coverage da. With o 51, da 255, d 100 and s 200 this is (5100 + 40800) /
      // 255 + 0.5 = 180.5, stored as 180.
      auto blend = [&](Quantum d, Quantum s) {
        return static_cast<Quantum>((d * o * da / MaxSample + s * (MaxSample - o)) / MaxSample +
                                    0.5);
      };
      q[column].red = blend(q[column].red, source.red);
      q[column].green = blend(q[column].green, source.green);
      q[column].blue = blend(q[column].blue, source.blue);
      q[column].opacity =
          static_cast<Quantum>(MaxSample - ((MaxSample - o) + da * o / MaxSample) + 0.5);
    }
    if (!SyncImagePixels(image))
      break;
  }
  return true;
}

bool MatteFloodfillImage(Image *image, PixelPacket target, unsigned int opacity, long x, long y,
                         PaintMethod method)
{
  // As in ColorFloodfillImage, a new opacity equal to the target's would leave the region
  // unchanged by painting, so the scan could not end.
  if (!InsideImage(image, x, y) || opacity == target.opacity)
    return false;
  const PixelPacket *start = AcquireImagePixels(image, x, y, 1, 1, &image->exception);
  if (start == nullptr || start->opacity == opacity)
    return false;
  image->storage_class = DirectClass;
  // Opacity is made opaque throughout before the scan, because fillable compares it on every
  // pixel.
  if (!image->matte && !SetImageOpacity(image, FullyOpaque))
    return false;
  const bool to_border = method != FloodfillMethod;
  const bool exact = ColorMatchIsExact(image);
  auto fillable = [&](const PixelPacket &pixel)
  {
    const bool same = pixel.opacity == target.opacity &&
                      (exact ? SameColor(pixel, target) : FuzzyColorMatch(image, &pixel, &target));
    if (!to_border)
      return same;
    // To a border, a pixel already at the new opacity counts as done, which keeps painted pixels
    // out of the region.
    return !same && pixel.opacity != opacity;
  };
  auto fill = [&](PixelPacket *q, long first, long end, long)
  {
    for (long px = first; px < end; px++)
      q[px].opacity = static_cast<Quantum>(opacity);
  };
  if (!ScanlineFill(image, x, y, fillable, fill))
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToFloodfillImage");
    return false;
  }
  return true;
}

bool OpaqueImage(Image *image, PixelPacket target, PixelPacket fill)
{
  // With a colormap only its entries are compared and replaced, not each pixel. A stop asked for
  // by ReportProgress leaves the loop, yet SyncImage still runs for the entries changed so far.
  if (image->storage_class == PseudoClass && image->colormap != nullptr)
  {
    for (unsigned long i = 0; i < image->colors; i++)
    {
      if (FuzzyColorMatch(image, &image->colormap[i], &target))
        image->colormap[i] = fill;
      if (QuantumTick(static_cast<std::int64_t>(i), image->colors) &&
          !ReportProgress("Opaque/Image", static_cast<std::int64_t>(i), image->colors,
                          &image->exception))
        break;
    }
    return SyncImage(image);
  }
  for (unsigned long y = 0; y < image->rows; y++)
  {
    PixelPacket *q = GetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
    if (q == nullptr)
      break;
    for (unsigned long x = 0; x < image->columns; x++)
      if (FuzzyColorMatch(image, &q[x], &target))
        q[x] = fill;
    if (!SyncImagePixels(image))
      break;
    if (QuantumTick(static_cast<std::int64_t>(y), image->rows) &&
        !ReportProgress("Opaque/Image", static_cast<std::int64_t>(y), image->rows,
                        &image->exception))
      break;
  }
  return true;
}

bool TransparentImage(Image *image, PixelPacket target, unsigned int opacity)
{
  // Without a matte channel every pixel is first made opaque, so those that do not match the
  // target end up opaque.
  if (!image->matte && !SetImageOpacity(image, FullyOpaque))
    return false;
  for (unsigned long y = 0; y < image->rows; y++)
  {
    PixelPacket *q = GetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
    if (q == nullptr)
      break;
    // Colours are kept and only opacity changes. This goes pixel by pixel even for a colormapped
    // image, unlike OpaqueImage.
    for (unsigned long x = 0; x < image->columns; x++)
      if (FuzzyColorMatch(image, &q[x], &target))
        q[x].opacity = static_cast<Quantum>(opacity);
    if (!SyncImagePixels(image))
      break;
    if (QuantumTick(static_cast<std::int64_t>(y), image->rows) &&
        !ReportProgress("Transparent/Image", static_cast<std::int64_t>(y), image->rows,
                        &image->exception))
      break;
  }
  // A stop or a failed row also ends here with true, the rows already committed keeping their new
  // opacity.
  return true;
}
