// Frames, borders and raised edges.
#include "quarle/decorate.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quarle/cache.h"
#include "quarle/error.h"
#include "quarle/monitor.h"

namespace
{
// One shade of a colour: (scale * sample + bias) / 255, rounded, for each of
// the four samples.
PixelPacket Shade(const PixelPacket &colour, double scale, double bias)
{
  // The cast has no clamp, so each scale and bias pair has to keep the result within a sample.
  // With 175 and 20400, a sample of 255 gives (44625 + 20400) / 255 = 255 and a sample of 0 gives
  // 80.
  auto shade = [&](Quantum s)
  { return static_cast<Quantum>((scale * s + bias) / MaxSample + 0.5); };
  return PixelPacket{shade(colour.blue), shade(colour.green), shade(colour.red),
                     shade(colour.opacity)};
}

// Writes count pixels of one colour and advances q.
void Run(PixelPacket *&q, long count, const PixelPacket &colour)
{
  // A count of zero or less writes nothing, so a missing bevel is simply an empty run. Since q is
  // a reference, the next call continues where this one stopped.
  for (long i = 0; i < count; i++)
    *q++ = colour;
}
} // namespace

// Builds the result from top to bottom in seven bands: outer bevel, matte, inner bevel, image
// rows, then the same three mirrored. The band heights o + (y - b) + n + r + n + (height - b - r -
// y) + o add up to height, and the runs of each row add up to width. A change to one run or band
// needs a matching change in another.
Image *FrameImage(const Image *image, const FrameInfo *frame_info, ExceptionInfo *exception)
{
  const long o = frame_info->outer_bevel;
  const long n = frame_info->inner_bevel;
  const long b = o + n;
  const long width = frame_info->width;
  const long height = frame_info->height;
  const long x = frame_info->x;
  const long y = frame_info->y;
  const long c = static_cast<long>(image->columns);
  const long r = static_cast<long>(image->rows);
  if (o < 0 || n < 0)
  {
    ThrowException(exception, OptionError, "UnableToFrameImage", "BevelWidthIsNegative");
    return nullptr;
  }
  // The image, its offset and the far bevels must fit: with c 100, x 10 and b 4 the width must be
  // at least 114. This also keeps the right and lower matte bands from having a negative size.
  if (width - x - b < c || height - b - y < r)
  {
    ThrowException(exception, OptionError, "UnableToFrameImage", "FrameIsLessThanImageSize");
    return nullptr;
  }
  // The rows below are laid out from the bevels inward: the image must sit
  // inside both bevels.
  if (x < b || y < b)
  {
    ThrowException(exception, OptionError, "UnableToFrameImage", "FrameOffsetIsLessThanBevel");
    return nullptr;
  }
  Image *frame = CloneImage(image, static_cast<unsigned long>(width),
                            static_cast<unsigned long>(height), true, exception);
  if (frame == nullptr)
    return nullptr;
  frame->storage_class = DirectClass;
  const PixelPacket matte = image->matte_color;
  // The frame pixels carry the opacity of the matte colour, which counts only when the new image
  // has its matte flag set.
  if (matte.opacity != FullyOpaque)
    frame->matte = 1;
  const PixelPacket highlight = Shade(matte, 175.0, 20400.0);
  const PixelPacket accentuate = Shade(matte, 130.0, 31875.0);
  const PixelPacket shadow = Shade(matte, 135.0, 0.0);
  const PixelPacket trough = Shade(matte, 110.0, 0.0);
  // Matte between the inner and outer bevel on the right. With width 120, x 10, b 4 and c 100 it
  // is 6, equal to x - b on the left, so the image is centred.
  const long right_matte = width - x - b - c;
  long row = 0;
  bool ok = true;
  // Writes the next row of the frame through fill, which must produce exactly width pixels. After
  // a failure further calls do nothing until ok is set again.
  auto emit = [&](auto fill)
  {
    if (!ok)
      return;
    PixelPacket *q = SetImagePixels(frame, 0, row, static_cast<unsigned long>(width), 1);
    if (q == nullptr)
    {
      ok = false;
      return;
    }
    fill(q);
    ok = SyncImagePixels(frame);
    row++;
  };
  // Each row gives one more pixel to either side, which cuts the corners diagonally. With width
  // 10, the row for i = 2 is 2 accentuate, 6 highlight and 2 shadow.
  for (long i = 0; i < o; i++)
    emit(
        [&](PixelPacket *q)
        {
          Run(q, i, accentuate);
          Run(q, width - 2 * i, highlight);
          Run(q, i, shadow);
        });
  for (long i = 0; i < y - b; i++)
    emit(
        [&](PixelPacket *q)
        {
          Run(q, o, accentuate);
          Run(q, width - 2 * o, matte);
          Run(q, o, shadow);
        });
  // The inner bevel uses the shades the other way round, dark at the top and left, so the image
  // looks sunken. The three middle runs keep a total of 2 * n + c: with n 2 and c 10 they are 0,
  // 14, 0 and then 1, 12, 1.
  for (long i = 0; i < n; i++)
    emit(
        [&](PixelPacket *q)
        {
          Run(q, o, accentuate);
          Run(q, x - b, matte);
          Run(q, i, shadow);
          Run(q, 2 * n + c - 2 * i, trough);
          Run(q, i, accentuate);
          Run(q, right_matte, matte);
          Run(q, o, shadow);
        });
  for (long i = 0; i < r && ok; i++)
  {
    const PixelPacket *p = AcquireImagePixels(image, 0, i, image->columns, 1, exception);
    if (p == nullptr)
      break;
    emit(
        [&](PixelPacket *q)
        {
          Run(q, o, accentuate);
          Run(q, x - b, matte);
          Run(q, n, shadow);
          // Image pixels are copied unchanged, and the returned end position lets the right-hand
          // runs follow directly.
          q = std::copy(p, p + c, q);
          Run(q, n, accentuate);
          Run(q, right_matte, matte);
          Run(q, o, shadow);
        });
    if (QuantumTick(i, static_cast<std::uint64_t>(r)) &&
        !ReportProgress("Frame/Image", i, static_cast<std::uint64_t>(r), exception))
      break;
  }
  // The image rows may have stopped early. Setting both values again puts the lower bands at their
  // proper place, y + r, whatever row was reached.
  ok = true;
  row = y + r;
  // Counting down mirrors the diagonal corners of the upper bevel, and highlight takes the place
  // of trough.
  for (long j = n - 1; j >= 0; j--)
    emit(
        [&](PixelPacket *q)
        {
          Run(q, o, accentuate);
          Run(q, x - b, matte);
          Run(q, j, shadow);
          Run(q, 2 * n + c - 2 * j, highlight);
          Run(q, j, accentuate);
          Run(q, right_matte, matte);
          Run(q, o, shadow);
        });
  for (long i = 0; i < height - b - r - y; i++)
    emit(
        [&](PixelPacket *q)
        {
          Run(q, o, accentuate);
          Run(q, width - 2 * o, matte);
          Run(q, o, shadow);
        });
  for (long j = o - 1; j >= 0; j--)
    emit(
        [&](PixelPacket *q)
        {
          Run(q, j, accentuate);
          Run(q, width - 2 * j, trough);
          Run(q, j, shadow);
        });
  return frame;
}

// Uses FrameImage with both bevels zero, which leaves only matte runs around the image. An image
// 100 wide with a border width of 10 gives width 120 and x 10, so 10 pixels remain on the right.
Image *BorderImage(const Image *image, const RectangleInfo *border_info, ExceptionInfo *exception)
{
  FrameInfo frame_info;
  frame_info.width = static_cast<std::int32_t>(image->columns + 2 * border_info->width);
  frame_info.height = static_cast<std::int32_t>(image->rows + 2 * border_info->height);
  frame_info.x = static_cast<std::int32_t>(border_info->width);
  frame_info.y = static_cast<std::int32_t>(border_info->height);
  frame_info.inner_bevel = 0;
  frame_info.outer_bevel = 0;
  // The sizes were narrowed to 32 bits above, so they may be used only after these tests pass.
  // Bounding the border first keeps the doubled values in the later sums small.
  if (border_info->width > INT32_MAX / 4 || border_info->height > INT32_MAX / 4 ||
      image->columns + 2 * border_info->width > INT32_MAX ||
      image->rows + 2 * border_info->height > INT32_MAX)
  {
    ThrowException(exception, OptionError, "UnableToBorderImage", "BorderIsTooLarge");
    return nullptr;
  }
  Image *clone = CloneImage(image, 0, 0, true, exception);
  if (clone == nullptr)
    return nullptr;
  // FrameImage paints with the matte colour, so the border colour is put there, on a clone because
  // the source is const.
  clone->matte_color = image->border_color;
  Image *border = FrameImage(clone, &frame_info, exception);
  DestroyImage(clone);
  // The border colour was only lent to the matte colour, so the result gets the source's own value
  // back.
  if (border != nullptr)
    border->matte_color = image->matte_color;
  return border;
}

bool RaiseImage(Image *image, const RectangleInfo *raise_info, bool raise)
{
  const long w = static_cast<long>(raise_info->width);
  const long h = static_cast<long>(raise_info->height);
  const long c = static_cast<long>(image->columns);
  const long r = static_cast<long>(image->rows);
  // Each edge must be less than half the image, so that opposite bands cannot overlap. Doubling in
  // floating point cannot wrap as an unsigned product could.
  if (2.0 * static_cast<double>(raise_info->width) >= static_cast<double>(image->columns) ||
      2.0 * static_cast<double>(raise_info->height) >= static_cast<double>(image->rows))
    ThrowBinaryException(&image->exception, OptionError, "UnableToRaiseImage",
                         "ImageSizeMustExceedBevelWidth");
  image->storage_class = DirectClass;
  const double f = raise ? MaxSample : 0.0;
  const double g = raise ? 0.0 : MaxSample;
  // Blends a pixel towards colour and leaves its opacity alone. In each call weight and keep add
  // up to 255, which holds the result in range. A sample of 100 with weights 65 and 190 becomes
  // 139 towards 255 and 74 towards 0, or 75 with the bias of 0.5.
  auto tone = [](PixelPacket &p, double colour, double weight, double keep, double bias)
  {
    p.red = static_cast<Quantum>((weight * colour + keep * p.red) / MaxSample + bias);
    p.green = static_cast<Quantum>((weight * colour + keep * p.green) / MaxSample + bias);
    p.blue = static_cast<Quantum>((weight * colour + keep * p.blue) / MaxSample + bias);
  };
  for (long y = 0; y < r; y++)
  {
    PixelPacket *q = GetImagePixels(image, 0, y, image->columns, 1);
    if (q == nullptr)
      break;
    if (y < h)
    {
      // Each run is cut to the row: in a narrow image the two corners meet
      // in the middle.
      const long left = std::min(y, c / 2);
      // With c 5 and y 4, left is 2 and right is min(4, 3) = 3, so the two runs fill the row
      // without overlapping.
      const long right = std::min(y, c - left);
      for (long x = 0; x < c; x++)
      {
        if (x < left)
          tone(q[x], f, 65.0, 190.0, 0.0);
        else if (x >= c - right)
          tone(q[x], g, 65.0, 190.0, 0.0);
        else
          tone(q[x], f, 120.0, 135.0, 0.0);
      }
    }
    else if (y < r - h)
    {
      // Between the top and bottom bands only w pixels at each side change; the interior keeps its
      // values.
      for (long x = 0; x < w; x++)
        tone(q[x], f, 65.0, 190.0, 0.0);
      for (long x = c - w; x < c; x++)
        tone(q[x], g, 65.0, 190.0, 0.0);
    }
    else
    {
      // The corners narrow towards the last row: with r 20 and h 3, rows 17, 18 and 19 have side
      // runs of 3, 2 and 1.
      const long left = std::min(r - y, c / 2);
      const long right = std::min(r - y, c - left);
      for (long x = 0; x < c; x++)
      {
        if (x < left)
          tone(q[x], f, 65.0, 190.0, 0.5);
        else if (x >= c - right)
          tone(q[x], g, 65.0, 190.0, 0.5);
        else
          tone(q[x], g, 120.0, 135.0, 0.5);
      }
    }
    if (!SyncImagePixels(image))
      break;
    if (QuantumTick(y, static_cast<std::uint64_t>(r)) &&
        !ReportProgress("Raise/Image", y, static_cast<std::uint64_t>(r), &image->exception))
      break;
  }
  return true;
}
