// Turning and slanting images: exact quarter turns, and rotation and shearing
// by three (or two) shears of a copy bordered with the background colour,
// which is then cropped to the sheared extent.
#include "quarle/handles.h"
#include "quarle/shear.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "quarle/cache.h"
#include "quarle/cpu.h"
#include "quarle/effect_frame.h"
#include "quarle/image_utility.h"
#include "quarle/monitor.h"
#include "quarle/render.h"
#include "quarle/rowloop.h"
#include "quarle/rows.h"
#include "quarle/shear_kernels.h"
#include "quarle/transform.h"
#include "quarle/transform_kernels.h"

namespace
{
using shear::Blend;
using shear::BlendRun;
using shear::Transpose;

constexpr double DegreesToRadians = 0.017453292519943295;

// The largest border or sheared width taken on: far beyond any image the
// pixel cache can hold, and well inside a long.
constexpr double kLargestExtent = 2147483647.0;

struct ShearFactors
{
  double x, y;
};

// Rows of the quarter turn done per block: the source strip they need stays
// in the cache while it is turned.
constexpr unsigned long kTurnBlock = 64;

// Reports the source rows done so far as steps of span; false on a stop.
struct TurnProgress
{
  std::uint64_t span;
  std::uint64_t reported = 0;
  ExceptionInfo *exception;

  bool Advance(std::uint64_t done)
  {
    for (; reported < done; reported++)
      if (QuantumTick(static_cast<std::int64_t>(reported), span) &&
          !ReportProgress("Rotate/Image", static_cast<std::int64_t>(reported), span, exception))
        return false;
    return true;
  }
};

// A quarter turn (turns 1 or 3) written in blocks of destination rows, each
// from one strip of source columns.
void QuarterTurn(const Image *image, Image *result, unsigned long turns, ExceptionInfo *exception)
{
  const unsigned long columns = result->columns, rows = result->rows;
  const unsigned long source_rows = image->rows;
  TurnProgress progress{source_rows, 0, exception};
  for (unsigned long y0 = 0; y0 < rows; y0 += kTurnBlock)
  {
    const unsigned long block = std::min(kTurnBlock, rows - y0);
    // Turn 1: destination (X, Y) = source (Y, rows - 1 - X); turn 3:
    // destination (X, Y) = source (columns - 1 - Y, X).
    const long first = turns == 1 ? static_cast<long>(y0) : static_cast<long>(rows - y0 - block);
    const PixelPacket *p = AcquireImagePixels(image, first, 0, block, source_rows, exception);
    if (p == nullptr)
      return;
    const IndexPacket *source_indexes = GetIndexes(image);
    PixelPacket *q = SetImagePixels(result, 0, static_cast<long>(y0), columns, block);
    if (q == nullptr)
      return;
    IndexPacket *indexes = GetIndexes(result);
    for (unsigned long y = 0; y < block; y++)
    {
      PixelPacket *row = q + y * columns;
      const unsigned long s = turns == 1 ? y : block - 1 - y;
      if (turns == 1)
        for (unsigned long x = 0; x < columns; x++)
          row[x] = p[(source_rows - 1 - x) * block + s];
      else
        for (unsigned long x = 0; x < columns; x++)
          row[x] = p[x * block + s];
      if (indexes != nullptr && source_indexes != nullptr)
      {
        IndexPacket *index_row = indexes + y * columns;
        if (turns == 1)
          for (unsigned long x = 0; x < columns; x++)
            index_row[x] = source_indexes[(source_rows - 1 - x) * block + s];
        else
          for (unsigned long x = 0; x < columns; x++)
            index_row[x] = source_indexes[x * block + s];
      }
    }
    if (!SyncImagePixels(result))
      return;
    // Each source row is one step; the blocks run over the source columns,
    // so the steps are spread over the blocks in order.
    const std::uint64_t done =
        static_cast<std::uint64_t>(static_cast<unsigned __int128>(y0 + block) * source_rows / rows);
    if (!progress.Advance(done))
      return;
  }
}

// A half turn: each source row reversed into the mirrored destination row.
void HalfTurn(const Image *image, Image *result, ExceptionInfo *exception)
{
  const unsigned long columns = image->columns;
  const long rows = static_cast<long>(image->rows);
  for (long y = 0; y < rows; y++)
  {
    const PixelPacket *p = AcquireImagePixels(image, 0, y, columns, 1, exception);
    const IndexPacket *source_indexes = GetIndexes(image);
    PixelPacket *q = p == nullptr ? nullptr : SetImagePixels(result, 0, rows - 1 - y, columns, 1);
    if (q == nullptr)
      return;
    std::reverse_copy(p, p + columns, q);
    IndexPacket *indexes = GetIndexes(result);
    if (indexes != nullptr && source_indexes != nullptr)
      std::reverse_copy(source_indexes, source_indexes + columns, indexes);
    if (!SyncImagePixels(result))
      return;
    if (QuantumTick(y, image->rows) && !ReportProgress("Rotate/Image", y, image->rows, exception))
      return;
  }
}

// The four samples of a pixel as one word, for comparing colours at once.
inline std::uint32_t PixelWord(const PixelPacket &pixel)
{
  static_assert(sizeof(PixelPacket) == sizeof(std::uint32_t));
  std::uint32_t word;
  std::memcpy(&word, &pixel, sizeof(word));
  return word;
}

// Room for the fast form of ShearLine: a copy of the moved pixels with the
// background on either side, and their blends.
struct ShearScratch
{
  std::vector<PixelPacket> copy, blends;

  // False when the room cannot be had (the plain form then does the work).
  bool Reserve(long width)
  {
    try
    {
      copy.resize(static_cast<std::size_t>(width) + 1);
      blends.resize(static_cast<std::size_t>(width));
      return true;
    }
    catch (const std::bad_alloc &)
    {
      return false;
    }
  }
};

// Shifts width pixels of a line (length samples, stride apart) that start at
// offset by displacement, blending the fraction, and fills what they leave
// with the background colour.
void ShearLine(PixelPacket *line, std::size_t stride, long length, long offset, long width,
               double displacement, const PixelPacket &background, ShearScratch *scratch)
{
  auto at = [line, stride](long i) -> PixelPacket &
  { return line[static_cast<std::size_t>(i) * stride]; };
  const bool right = displacement > 0.0;
  if (!right)
    displacement = -displacement;
  long step = static_cast<long>(std::floor(displacement));
  const double alpha = 255.0 * (displacement - step);
  if (alpha == 0.0)
  {
    if (!right)
    {
      if (step > offset)
        return;
      for (long i = 0; i < width; i++)
        at(offset - step + i) = at(offset + i);
      for (long i = offset - step + width; i < offset + width; i++)
        at(i) = background;
      return;
    }
    // Pixels that would leave the line are dropped.
    for (long i = width - 1; i >= 0; i--)
      if (offset + i + step < length)
        at(offset + i + step) = at(offset + i);
    for (long i = offset; i < std::min(offset + step, length); i++)
      at(i) = background;
    return;
  }
  step++;
  if (scratch != nullptr && (!right || offset + width + step < length) && (right || step <= offset))
  {
    // A blend of the background over itself is the background, so leading
    // and trailing runs of it move as the background: only the pixels
    // between them are blended and the rest of what the shift covers (the
    // pixels and the room they move through) is filled.
    auto fill = [&at, stride, &background](long from, long to)
    {
      if (stride == 1 && to > from)
        FillPixels(&at(from), static_cast<std::size_t>(to - from), background);
      else
        for (long i = from; i < to; i++)
          at(i) = background;
    };
    const std::uint32_t background_word = PixelWord(background);
    long first_kept = offset, end_kept = offset + width;
    if (stride == 1)
    {
      first_kept += static_cast<long>(
          shear::LeadingRun(&at(offset), static_cast<std::size_t>(width), background_word));
      end_kept -= static_cast<long>(shear::TrailingRun(
          &at(first_kept), static_cast<std::size_t>(end_kept - first_kept), background_word));
    }
    else
    {
      while (first_kept < end_kept && PixelWord(at(first_kept)) == background_word)
        first_kept++;
      while (end_kept > first_kept && PixelWord(at(end_kept - 1)) == background_word)
        end_kept--;
    }
    const long covered_first = right ? offset : offset - step;
    const long covered_end = right ? offset + width + step : std::min(offset + width, length);
    if (first_kept == end_kept)
    {
      fill(covered_first, covered_end);
      return;
    }
    const long kept_first = right ? first_kept : first_kept - step;
    const long kept_end = right ? end_kept + step : std::min(end_kept, length);
    fill(covered_first, kept_first);
    fill(kept_end, covered_end);
    offset = first_kept;
    width = end_kept - first_kept;
    // The moved pixels are copied out with the background before them (a
    // leftward shift) or after them (rightward), so that each blend takes a
    // pixel and its neighbour from the copy, as the plain form below takes
    // them one by one.
    const std::size_t n = static_cast<std::size_t>(width);
    PixelPacket *copy = scratch->copy.data();
    PixelPacket *moved = right ? copy : copy + 1;
    if (stride == 1)
      std::memcpy(moved, &at(offset), n * sizeof(PixelPacket));
    else
      for (std::size_t i = 0; i < n; i++)
        moved[i] = at(offset + static_cast<long>(i));
    copy[right ? n : 0] = background;
    const long first = right ? offset + step : offset - step;
    PixelPacket *blends = stride == 1 ? &at(first) : scratch->blends.data();
    if (right)
      BlendRun(copy, copy + 1, n, alpha, blends);
    else
      BlendRun(copy + 1, copy, n, alpha, blends);
    if (stride != 1)
      for (std::size_t i = 0; i < n; i++)
        at(first + static_cast<long>(i)) = blends[i];
    if (right)
    {
      at(offset + step - 1) = Blend(background, alpha, copy[0]);
      fill(offset, offset + step - 1);
      return;
    }
    const long q = first + width;
    if (q < length)
      at(q) = Blend(background, alpha, copy[n]);
    fill(q + 1, std::min(q + step, length));
    return;
  }
  PixelPacket previous = background;
  if (!right)
  {
    if (step > offset)
      return;
    long q = offset - step;
    for (long i = 0; i < width; i++, q++)
    {
      const PixelPacket source = at(offset + i);
      at(q) = Blend(source, alpha, previous);
      previous = source;
    }
    if (q < length)
      at(q) = Blend(background, alpha, previous);
    for (long i = q + 1; i < std::min(q + step, length); i++)
      at(i) = background;
    return;
  }
  for (long i = 0; i < width; i++)
  {
    const long p = offset + width - 1 - i;
    const long q = p + step;
    if (q >= length - 1)
      continue;
    const PixelPacket source = at(p);
    at(q) = Blend(source, alpha, previous);
    previous = source;
  }
  long q = offset + step - 1;
  if (q >= 0 && q < length)
    at(q) = Blend(background, alpha, previous);
  for (long i = q - 1; i > q - step && i >= 0; i--)
    if (i < length)
      at(i) = background;
}

// Shifts the width pixels from column x_offset of each of height rows from
// row y_offset by shear times the row's distance from the middle row; a stop
// the progress hook asks for is recorded in exception, the caller's record.
bool XShearImage(Image *image, double shear, unsigned long width, unsigned long height,
                 long x_offset, long y_offset, ExceptionInfo *exception)
{
  ShearScratch scratch;
  ShearScratch *fast = scratch.Reserve(static_cast<long>(width)) ? &scratch : nullptr;
  for (unsigned long y = 0; y < height; y++)
  {
    const double displacement = shear * (static_cast<double>(y) - height / 2.0);
    if (displacement == 0.0)
      continue;
    PixelPacket *q = GetImagePixels(image, 0, y_offset + static_cast<long>(y), image->columns, 1);
    if (q == nullptr)
      return false;
    ShearLine(q, 1, static_cast<long>(image->columns), x_offset, static_cast<long>(width),
              displacement, image->background_color, fast);
    if (!SyncImagePixels(image))
      return false;
    if (std::floor(displacement) != displacement &&
        QuantumTick(static_cast<std::int64_t>(y), height) &&
        !ReportProgress("XShear/Image", static_cast<std::int64_t>(y), height, exception))
      return false;
  }
  return true;
}

// Columns of the vertical shear done per region: each region is one strip of
// whole columns.
constexpr unsigned long kShearBlock = 64;

// Shifts the height pixels from row y_offset of each of width columns from
// column x_offset by shear times the column's distance from the middle one;
// a stop is recorded in exception, as for XShearImage.
bool YShearImage(Image *image, double shear, unsigned long width, unsigned long height,
                 long x_offset, long y_offset, ExceptionInfo *exception)
{
  ShearScratch scratch;
  ShearScratch *fast = scratch.Reserve(static_cast<long>(height)) ? &scratch : nullptr;
  // An image held in memory is sheared in place, column by column: the
  // columns next to each other share the lines of the cache they walk.
  if (image->cache != nullptr && image->cache->pixels != nullptr &&
      image->cache->type != DiskCache && image->clip_mask == nullptr)
  {
    PixelPacket *q = GetImagePixels(image, 0, 0, image->columns, image->rows);
    if (q == nullptr)
      return false;
    const std::size_t rows = image->rows, columns = image->columns;
    // Each strip of columns is turned into lines next to each other, sheared
    // there and turned back (or, when there is no room for the lines,
    // sheared where it is).
    std::vector<PixelPacket> lines;
    try
    {
      lines.resize(kShearBlock * rows);
    }
    catch (const std::bad_alloc &)
    {
      lines.clear();
    }
    for (unsigned long x0 = 0; x0 < width; x0 += kShearBlock)
    {
      const std::size_t block = std::min(kShearBlock, width - x0);
      PixelPacket *strip = q + x_offset + static_cast<long>(x0);
      // Only the rows the strip's shears can reach are turned: each shear
      // reads its height rows and writes no further than its whole step
      // plus one beyond them, on the side it moves them to.
      long reach_up = 0, reach_down = 0;
      for (std::size_t k = 0; k < block; k++)
      {
        const double displacement = shear * (static_cast<double>(x0 + k) - width / 2.0);
        const long reach = static_cast<long>(std::floor(std::fabs(displacement))) + 1;
        if (displacement < 0.0)
          reach_up = std::max(reach_up, reach);
        else if (displacement > 0.0)
          reach_down = std::max(reach_down, reach);
      }
      const std::size_t first_row = static_cast<std::size_t>(std::max(0L, y_offset - reach_up));
      const std::size_t end_row = static_cast<std::size_t>(
          std::clamp(y_offset + static_cast<long>(height) + reach_down,
                     static_cast<long>(first_row), static_cast<long>(rows)));
      if (!lines.empty())
        Transpose(strip + first_row * columns, columns, lines.data() + first_row, rows,
                  end_row - first_row, block);
      bool stop = false;
      for (std::size_t k = 0; k < block && !stop; k++)
      {
        const unsigned long x = x0 + k;
        const double displacement = shear * (static_cast<double>(x) - width / 2.0);
        if (displacement == 0.0)
          continue;
        if (lines.empty())
          ShearLine(strip + k, columns, static_cast<long>(rows), y_offset,
                    static_cast<long>(height), displacement, image->background_color, fast);
        else
          ShearLine(lines.data() + k * rows, 1, static_cast<long>(rows), y_offset,
                    static_cast<long>(height), displacement, image->background_color, fast);
        stop = std::floor(std::fabs(displacement)) != std::fabs(displacement) &&
               QuantumTick(static_cast<std::int64_t>(x), width) &&
               !ReportProgress("YShear/Image", static_cast<std::int64_t>(x), width, exception);
      }
      if (!lines.empty())
        Transpose(lines.data() + first_row, rows, strip + first_row * columns, columns, block,
                  end_row - first_row);
      if (stop)
      {
        static_cast<void>(SyncImagePixels(image));
        return false;
      }
    }
    return SyncImagePixels(image);
  }
  for (unsigned long x0 = 0; x0 < width; x0 += kShearBlock)
  {
    const unsigned long block = std::min(kShearBlock, width - x0);
    PixelPacket *q = GetImagePixels(image, x_offset + static_cast<long>(x0), 0, block, image->rows);
    if (q == nullptr)
      return false;
    bool stop = false;
    for (unsigned long i = 0; i < block; i++)
    {
      const unsigned long x = x0 + i;
      const double displacement = shear * (static_cast<double>(x) - width / 2.0);
      if (displacement == 0.0)
        continue;
      ShearLine(q + i, block, static_cast<long>(image->rows), y_offset, static_cast<long>(height),
                displacement, image->background_color, fast);
      if (std::floor(std::fabs(displacement)) != std::fabs(displacement) &&
          QuantumTick(static_cast<std::int64_t>(x), width) &&
          !ReportProgress("YShear/Image", static_cast<std::int64_t>(x), width, exception))
      {
        stop = true;
        break;
      }
    }
    if (!SyncImagePixels(image) || stop)
      return false;
  }
  return true;
}

// The image with x_border columns left and right and y_border rows on top
// and bottom of its border colour; DirectClass, with matte switched on when
// the border colour is not opaque.
Image *BorderedCopy(const Image *image, unsigned long x_border, unsigned long y_border,
                    ExceptionInfo *exception)
{
  const unsigned long columns = image->columns + 2 * x_border;
  const unsigned long rows = image->rows + 2 * y_border;
  ImagePtr result(CloneImage(image, columns, rows, true, exception));
  if (result == nullptr)
    return nullptr;
  result->storage_class = DirectClass;
  if (image->border_color.opacity != FullyOpaque)
    result->matte = 1;
  const PixelPacket border = image->border_color;
  // Every pixel is written below, so the result's memory is taken uncleared
  // when it has some; a failure destroys the result unseen. The rows written
  // straight into the result's memory go past the caches when it is large.
  RowWriter writer(result.get(), RowRoute::DirectPixels);
  const std::size_t result_bytes = std::size_t{columns} * rows * sizeof(PixelPacket);
  for (unsigned long y = 0; y < rows; y++)
  {
    const bool straight = writer.Straight();
    if (writer.Direct() && !straight)
      transform::FenceCopiedRows();
    PixelPacket *q = writer.Begin(y);
    if (q == nullptr)
      return nullptr;
    // Rows through the pixel methods are written through the caches.
    const std::size_t region_bytes = straight ? result_bytes : 0;
    if (y < y_border || y >= y_border + image->rows)
      transform::FillPixelRow(q, columns, border, region_bytes);
    else
    {
      const PixelPacket *p = AcquireImagePixels(image, 0, static_cast<long>(y - y_border),
                                                image->columns, 1, exception);
      if (p == nullptr)
        return nullptr;
      transform::FillPixelRow(q, x_border, border, region_bytes);
      transform::CopyPixelRow(p, nullptr, q + x_border, nullptr, image->columns, p, region_bytes);
      transform::FillPixelRow(q + x_border + image->columns, columns - x_border - image->columns,
                              border, region_bytes);
    }
    if (!writer.End())
      return nullptr;
  }
  transform::FenceCopiedRows();
  return result.release();
}

// An offset of the page scaled as a clone to size from old_size scales it.
long ScaleOffset(long offset, unsigned long size, unsigned long old_size)
{
  if (old_size == 0)
    return offset;
  return static_cast<long>(static_cast<__int128>(offset) * static_cast<__int128>(size) /
                           static_cast<__int128>(old_size));
}

// The crop to the sheared extent of a width x height rectangle centred on an
// image of columns x rows.
RectangleInfo ShearedExtent(double x_shear, double y_shear, double width, double height,
                            bool rotate, unsigned long columns, unsigned long rows)
{
  const double corners[4][2] = {{-width / 2.0, -height / 2.0},
                                {width / 2.0, -height / 2.0},
                                {-width / 2.0, height / 2.0},
                                {width / 2.0, height / 2.0}};
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  for (int i = 0; i < 4; i++)
  {
    double x = corners[i][0], y = corners[i][1];
    x += x_shear * y;
    y += y_shear * x;
    if (rotate)
      x += x_shear * y;
    x += columns / 2.0;
    y += rows / 2.0;
    if (i == 0 || x < min_x)
      min_x = x;
    if (i == 0 || y < min_y)
      min_y = y;
    if (i == 0 || x > max_x)
      max_x = x;
    if (i == 0 || y > max_y)
      max_y = y;
  }
  RectangleInfo geometry;
  geometry.width = static_cast<unsigned long>(std::floor(max_x - min_x + 0.5));
  geometry.height = static_cast<unsigned long>(std::floor(max_y - min_y + 0.5));
  geometry.x = static_cast<long>(std::ceil(min_x - 0.5));
  geometry.y = static_cast<long>(std::ceil(min_y - 0.5));
  return geometry;
}

// Replaces *image by its crop to geometry; the image stays uncropped when
// the crop fails.
void CropToGeometry(Image **image, const RectangleInfo &geometry, ExceptionInfo *exception)
{
  Image *crop = CropImage(*image, &geometry, exception);
  if (crop == nullptr)
    return;
  crop->page = (*image)->page;
  DestroyImage(*image);
  *image = crop;
}

// Shears rows first..end-1 of a rotation's last horizontal shear (the one over
// all of the image's rows), reporting no progress.
void ShearRows(Image *image, double shear, unsigned long width, long x_offset, long first, long end)
{
  ShearScratch scratch;
  ShearScratch *fast = scratch.Reserve(static_cast<long>(width)) ? &scratch : nullptr;
  const std::size_t columns = image->columns;
  for (long y = first; y < end; y++)
  {
    const double displacement = shear * (static_cast<double>(y) - image->rows / 2.0);
    if (displacement == 0.0)
      continue;
    ShearLine(image->cache->pixels + static_cast<std::size_t>(y) * columns, 1,
              static_cast<long>(columns), x_offset, static_cast<long>(width), displacement,
              image->background_color, fast);
  }
}

// A rotation's last horizontal shear (over all of the image's rows) and its
// crop to geometry in one pass: each row of the crop is sheared in place and
// copied out while it is still in the cache, and the rows outside the crop,
// which the crop drops, are not sheared. Progress is reported as the shear
// and then the crop report it. False, with *image untouched, when the image
// is not held in memory or the crop is not a plain part of it: the caller then
// shears and crops apart. A failure or a stop ends both steps as they would
// have ended apart.
bool ShearAndCrop(Image **image, double shear, unsigned long width, long x_offset,
                  const RectangleInfo &geometry, ExceptionInfo *exception)
{
  Image *sheared = *image;
  const long columns = static_cast<long>(sheared->columns);
  const long rows = static_cast<long>(sheared->rows);
  const long top = geometry.y, bottom = geometry.y + static_cast<long>(geometry.height);
  if (sheared->cache == nullptr || sheared->cache->pixels == nullptr ||
      sheared->cache->type == DiskCache || sheared->clip_mask != nullptr ||
      sheared->cache->indexes != nullptr || geometry.width == 0 || geometry.height < 2 ||
      geometry.x < 0 || top < 0 || geometry.x + static_cast<long>(geometry.width) > columns ||
      bottom > rows || (geometry.width == sheared->columns && geometry.height == sheared->rows))
    return false;
  ImagePtr crop(CloneImage(sheared, geometry.width, geometry.height, true, exception));
  if (crop == nullptr)
    return false;
  // Every row of the crop is written: straight in, but for the last.
  RowWriter writer(crop.get());
  if (!writer.Direct() || crop->cache->indexes != nullptr)
    return false;
  crop->page.x = geometry.x;
  crop->page.y = geometry.y;
  // The rows the crop drops, sheared as far as the shear got (sheared_rows).
  auto shear_dropped_rows = [&](long sheared_rows)
  {
    ShearRows(sheared, shear, width, x_offset, 0, std::min(top, sheared_rows));
    ShearRows(sheared, shear, width, x_offset, bottom, sheared_rows);
  };
  // Ends as the crop of the image sheared so far would.
  auto crop_apart = [&](long sheared_rows)
  {
    transform::FenceCopiedRows();
    shear_dropped_rows(sheared_rows);
    CropToGeometry(image, geometry, exception);
    return true;
  };
  ShearScratch scratch;
  ShearScratch *fast = scratch.Reserve(static_cast<long>(width)) ? &scratch : nullptr;
  const std::size_t crop_columns = geometry.width;
  const std::size_t crop_bytes =
      static_cast<std::size_t>(geometry.width) * geometry.height * sizeof(PixelPacket);
  for (long y = 0; y < rows; y++)
  {
    const double displacement = shear * (static_cast<double>(y) - rows / 2.0);
    const bool kept = y >= top && y < bottom;
    if (displacement != 0.0 && kept)
    {
      PixelPacket *q = GetImagePixels(sheared, 0, y, sheared->columns, 1);
      if (q == nullptr)
        return crop_apart(y);
      ShearLine(q, 1, columns, x_offset, static_cast<long>(width), displacement,
                sheared->background_color, fast);
      if (!SyncImagePixels(sheared))
        return crop_apart(y + 1);
    }
    // The crop's last row is written once the shear is whole; the others
    // go straight into the crop's memory (past the caches, for a large one).
    if (kept && y + 1 < bottom)
    {
      const PixelPacket *row =
          sheared->cache->pixels + static_cast<std::size_t>(y) * sheared->columns + geometry.x;
      transform::CopyPixelRow(row, nullptr, writer.Begin(static_cast<unsigned long>(y - top)),
                              nullptr, crop_columns, row + sheared->columns, crop_bytes);
      writer.End();
    }
    if (displacement != 0.0 && std::floor(displacement) != displacement &&
        QuantumTick(static_cast<std::int64_t>(y), static_cast<std::uint64_t>(rows)) &&
        !ReportProgress("XShear/Image", static_cast<std::int64_t>(y),
                        static_cast<std::uint64_t>(rows), exception))
      return crop_apart(y + 1);
  }
  transform::FenceCopiedRows();
  const long last = static_cast<long>(geometry.height) - 1;
  const PixelPacket *p =
      AcquireImagePixels(sheared, geometry.x, bottom - 1, geometry.width, 1, exception);
  PixelPacket *q = p == nullptr ? nullptr : writer.Begin(static_cast<unsigned long>(last));
  bool cropped = q != nullptr;
  if (cropped)
  {
    std::memcpy(q, p, crop_columns * sizeof(PixelPacket));
    cropped = writer.End();
  }
  for (long i = 0; cropped && i <= last; i++)
    cropped = !(QuantumTick(i, geometry.height - 1) &&
                !ReportProgress("Crop/Image", i, geometry.height - 1, exception));
  if (!cropped)
  {
    // The shear is whole and the crop failed: the image stays uncropped.
    shear_dropped_rows(rows);
    return true;
  }
  crop->page = sheared->page;
  DestroyImage(sheared);
  *image = crop.release();
  return true;
}

// Replaces *image by its crop to the sheared extent of a width x height
// rectangle; the image stays uncropped when the crop fails.
void CropToFitImage(Image **image, double x_shear, double y_shear, double width, double height,
                    bool rotate, ExceptionInfo *exception)
{
  CropToGeometry(
      image,
      ShearedExtent(x_shear, y_shear, width, height, rotate, (*image)->columns, (*image)->rows),
      exception);
}

// How much of the rotation's borders can go. The three shears of a rotation
// work on a copy bordered far more widely than the pixels ever move; a copy
// whose borders are narrower by the answer's columns on each side and rows on
// top and bottom gives the same crop, shifted by them: no shear is clipped by
// its line's ends or left undone, each line's offset and displacement only
// move by whole pixels (the displacements not at all), and the crop lies
// inside. Lines that only ever hold the background stay the background
// whatever is clipped, so only the lines the picture reaches are checked.
struct BorderTrim
{
  long columns = 0, rows = 0;
};

BorderTrim RotationBorderTrim(double x_shear, double y_shear, unsigned long width,
                              unsigned long height, long x_border, long y_border,
                              unsigned long sheared_width)
{
  const long columns = static_cast<long>(width) + 2 * x_border;
  const long rows = static_cast<long>(height) + 2 * y_border;
  const long y_width = static_cast<long>(sheared_width);
  const long middle_x = (columns - y_width) / 2;
  if (columns < y_width)
    return {};
  // The room left of the moved pixels and right of them (one more on the
  // right: the last column is never written by a rightward shift).
  long x_room = LONG_MAX, y_room = LONG_MAX;
  auto check = [](double displacement, long offset, long span, long length, long *room)
  {
    if (displacement == 0.0)
      return;
    const long step = static_cast<long>(std::floor(std::fabs(displacement))) + 1;
    *room = std::min({*room, offset - step, length - (offset + span + step + 2)});
  };
  for (unsigned long y = 0; y < height; y++)
    check(x_shear * (static_cast<double>(y) - height / 2.0), x_border, static_cast<long>(width),
          columns, &x_room);
  long reach = 0;
  for (long x = 0; x < y_width; x++)
  {
    const double displacement = y_shear * (static_cast<double>(x) - y_width / 2.0);
    check(displacement, y_border, static_cast<long>(height), rows, &y_room);
    reach = std::max(reach, static_cast<long>(std::floor(std::fabs(displacement))) + 2);
  }
  // The rows the first two shears can have written.
  const long first = std::max(0L, y_border - reach);
  const long last = std::min(rows, y_border + static_cast<long>(height) + reach);
  for (long y = first; y < last; y++)
    check(x_shear * (static_cast<double>(y) - rows / 2.0), middle_x, y_width, columns, &x_room);
  const RectangleInfo crop =
      ShearedExtent(x_shear, y_shear, static_cast<double>(width), static_cast<double>(height), true,
                    static_cast<unsigned long>(columns), static_cast<unsigned long>(rows));
  x_room = std::min({x_room, crop.x, columns - crop.x - static_cast<long>(crop.width),
                     (columns - y_width) / 2, x_border});
  y_room = std::min({y_room, crop.y, rows - crop.y - static_cast<long>(crop.height), y_border});
  if (x_room <= 0 || y_room <= 0)
    return {};
  return {x_room, y_room};
}

// False, with the reason, for a NaN or infinite angle.
bool CheckAngle(double degrees, const char *reason, ExceptionInfo *exception)
{
  if (std::isfinite(degrees))
    return true;
  ThrowException(exception, ImageError, reason, "AngleIsNotFinite");
  return false;
}

// A border or width that fits a long and the pixel cache, else a failure.
bool ExtentFits(double extent)
{
  return extent >= 0.0 && extent <= kLargestExtent;
}

// Borders the turned copy, makes it DirectClass (with matte for a
// transparent background) and returns it, or null with the reason.
Image *PrepareShear(Image *copy, double x_border, double y_border, const char *description,
                    ExceptionInfo *exception)
{
  copy->border_color = copy->background_color;
  Image *bordered = nullptr;
  if (ExtentFits(x_border) && ExtentFits(y_border))
    bordered = BorderedCopy(copy, static_cast<unsigned long>(x_border),
                            static_cast<unsigned long>(y_border), exception);
  DestroyImage(copy);
  if (bordered == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", description);
    return nullptr;
  }
  bordered->storage_class = DirectClass;
  if (bordered->background_color.opacity != FullyOpaque)
    bordered->matte = 1;
  return bordered;
}
} // namespace

Image *IntegralRotateImage(const Image *image, long quarter_turns, ExceptionInfo *exception)
{
  const unsigned long turns = static_cast<unsigned long>(((quarter_turns % 4) + 4) % 4);
  if (turns == 0)
    return CloneImage(image, 0, 0, true, exception);
  const bool across = turns == 1 || turns == 3;
  Image *result = CloneImage(image, across ? image->rows : image->columns,
                             across ? image->columns : image->rows, true, exception);
  if (result == nullptr)
    return nullptr;
  if (across)
    QuarterTurn(image, result, turns, exception);
  else
    HalfTurn(image, result, exception);
  const RectangleInfo page = image->page;
  const long w = static_cast<long>(page.width), h = static_cast<long>(page.height);
  const long columns = static_cast<long>(result->columns), rows = static_cast<long>(result->rows);
  switch (turns)
  {
  case 1:
    result->page = RectangleInfo{page.height, page.width, h - columns - page.y, page.x};
    break;
  case 2:
    result->page = RectangleInfo{page.width, page.height, w - columns - page.x, h - rows - page.y};
    break;
  default:
    result->page = RectangleInfo{page.height, page.width, page.y, w - rows - page.x};
    break;
  }
  return result;
}

Image *RotateImage(const Image *image, double degrees, ExceptionInfo *exception)
{
  if (!CheckAngle(degrees, "UnableToRotateImage", exception))
    return nullptr;
  // The remainder keeps the angle exact and takes no time for any size.
  double angle = std::fmod(degrees, 360.0);
  if (angle < -45.0)
    angle += 360.0;
  long turns = 0;
  while (angle > 45.0)
  {
    angle -= 90.0;
    turns++;
  }
  Image *integral = IntegralRotateImage(image, turns % 4, exception);
  if (integral == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", "UnableToRotateImage");
    return nullptr;
  }
  const double radians = angle * DegreesToRadians;
  const ShearFactors shear{-std::tan(radians / 2.0), std::sin(radians)};
  if (shear.x == 0.0 || shear.y == 0.0)
    return integral;
  const bool across = turns % 4 == 1 || turns % 4 == 3;
  const unsigned long width = across ? image->rows : image->columns;
  const unsigned long height = across ? image->columns : image->rows;
  const double x_offset = std::ceil(std::fabs(2.0 * height * shear.y) - 0.5);
  const double y_width = std::floor(std::fabs(height * shear.x) + width + 0.5);
  const double y_offset = std::ceil(std::fabs(y_width * shear.y) - 0.5);
  // The borders are trimmed by what the shears never reach; the crop is
  // worked out for the full borders and moved by the trim.
  BorderTrim trim;
  if (ExtentFits(x_offset) && ExtentFits(y_offset) && ExtentFits(y_width))
    trim = RotationBorderTrim(shear.x, shear.y, width, height, static_cast<long>(x_offset),
                              static_cast<long>(y_offset), static_cast<unsigned long>(y_width));
  const RectangleInfo page = integral->page;
  const unsigned long turned_columns = integral->columns, turned_rows = integral->rows;
  Image *rotated =
      PrepareShear(integral, x_offset - static_cast<double>(trim.columns),
                   y_offset - static_cast<double>(trim.rows), "UnableToRotateImage", exception);
  if (rotated == nullptr)
    return nullptr;
  if (trim.columns != 0)
  {
    // The page offsets as the fully bordered copy scaled them.
    const unsigned long columns = rotated->columns + 2 * static_cast<unsigned long>(trim.columns);
    const unsigned long rows = rotated->rows + 2 * static_cast<unsigned long>(trim.rows);
    rotated->page = RectangleInfo{columns, rows, ScaleOffset(page.x, columns, turned_columns),
                                  ScaleOffset(page.y, rows, turned_rows)};
  }
  const long x_border = static_cast<long>(x_offset) - trim.columns;
  const long y_border = static_cast<long>(y_offset) - trim.rows;
  const unsigned long sheared_width = static_cast<unsigned long>(y_width);
  const long middle_x =
      (static_cast<long>(rotated->columns) - static_cast<long>(sheared_width)) / 2;
  RectangleInfo geometry =
      ShearedExtent(shear.x, shear.y, static_cast<double>(width), static_cast<double>(height), true,
                    rotated->columns + 2 * static_cast<unsigned long>(trim.columns),
                    rotated->rows + 2 * static_cast<unsigned long>(trim.rows));
  geometry.x -= trim.columns;
  geometry.y -= trim.rows;
  if (XShearImage(rotated, shear.x, width, height, x_border,
                  (static_cast<long>(rotated->rows) - static_cast<long>(height)) / 2, exception) &&
      YShearImage(rotated, shear.y, sheared_width, height, middle_x, y_border, exception))
  {
    if (!ShearAndCrop(&rotated, shear.x, sheared_width, middle_x, geometry, exception))
    {
      XShearImage(rotated, shear.x, sheared_width, rotated->rows, middle_x, 0, exception);
      CropToGeometry(&rotated, geometry, exception);
    }
  }
  else
    CropToGeometry(&rotated, geometry, exception);
  rotated->page.width = 0;
  rotated->page.height = 0;
  return rotated;
}

Image *ShearImage(const Image *image, double x_shear, double y_shear, ExceptionInfo *exception)
{
  if (!CheckAngle(x_shear, "UnableToShearImage", exception) ||
      !CheckAngle(y_shear, "UnableToShearImage", exception))
    return nullptr;
  // The tangent of half the angle has no value at 180 degrees and every whole
  // turn from it.
  if (std::fabs(std::fmod(x_shear, 360.0)) == 180.0 ||
      std::fabs(std::fmod(y_shear, 360.0)) == 180.0)
  {
    ThrowException(exception, ImageError, "UnableToShearImage", "AngleIsDiscontinuous");
    return nullptr;
  }
  Image *copy = IntegralRotateImage(image, 0, exception);
  if (copy == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", "UnableToShearImage");
    return nullptr;
  }
  const ShearFactors shear{-std::tan(x_shear * DegreesToRadians / 2.0),
                           std::sin(y_shear * DegreesToRadians)};
  if (shear.x == 0.0 || shear.y == 0.0)
    return copy;
  const unsigned long columns = image->columns, rows = image->rows;
  const double x_offset = std::ceil(std::fabs(2.0 * rows * shear.x) - 0.5);
  const double y_width = std::floor(std::fabs(rows * shear.x) + columns + 0.5);
  const double y_offset = std::ceil(std::fabs(y_width * shear.y) - 0.5);
  if (!ExtentFits(y_width))
  {
    DestroyImage(copy);
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", "UnableToShearImage");
    return nullptr;
  }
  Image *sheared = PrepareShear(copy, x_offset, y_offset, "UnableToShearImage", exception);
  if (sheared == nullptr)
    return nullptr;
  const unsigned long sheared_width = static_cast<unsigned long>(y_width);
  if (XShearImage(sheared, shear.x, columns, rows, static_cast<long>(x_offset),
                  (static_cast<long>(sheared->rows) - static_cast<long>(rows)) / 2, exception))
    YShearImage(sheared, shear.y, sheared_width, rows,
                (static_cast<long>(sheared->columns) - static_cast<long>(sheared_width)) / 2,
                static_cast<long>(y_offset), exception);
  CropToFitImage(&sheared, shear.x, shear.y, static_cast<double>(columns),
                 static_cast<double>(rows), false, exception);
  sheared->page.width = 0;
  sheared->page.height = 0;
  return sheared;
}

Image *AffineTransformImage(const Image *image, const AffineMatrix *affine,
                            ExceptionInfo *exception)
{
  // The corners, taken as whole pixels, mapped through the matrix.
  const double corners[4][2] = {
      {0.0, 0.0},
      {static_cast<double>(image->columns), 0.0},
      {static_cast<double>(image->columns), static_cast<double>(image->rows)},
      {0.0, static_cast<double>(image->rows)}};
  double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
  for (int i = 0; i < 4; i++)
  {
    const double x = std::trunc(corners[i][0] + 0.5), y = std::trunc(corners[i][1] + 0.5);
    const double u = affine->sx * x + affine->ry * y + affine->tx;
    const double v = affine->rx * x + affine->sy * y + affine->ty;
    if (i == 0 || u < min_x)
      min_x = u;
    if (i == 0 || u > max_x)
      max_x = u;
    if (i == 0 || v < min_y)
      min_y = v;
    if (i == 0 || v > max_y)
      max_y = v;
  }
  const double width = std::ceil(max_x - min_x - 0.5), height = std::ceil(max_y - min_y - 0.5);
  // A size no image can have (or no size at all) is refused before anything
  // is allocated.
  if (!std::isfinite(width) || !std::isfinite(height) || width < 1.0 || height < 1.0 ||
      width > 2147483647.0 || height > 2147483647.0)
  {
    ThrowException(exception, ImageError, "UnableToTransformImage", "WidthOrHeightExceedsLimit");
    return nullptr;
  }
  ImagePtr result(CloneImage(image, static_cast<unsigned long>(width),
                             static_cast<unsigned long>(height), true, exception));
  if (result == nullptr)
    return nullptr;
  if (!SetImage(result.get(), FullyTransparent))
  {
    GetImageException(result.get(), exception);
    return nullptr;
  }
  AffineMatrix transform = *affine;
  transform.tx = -min_x;
  transform.ty = -min_y;
  if (!DrawAffineImage(result.get(), image, &transform))
  {
    GetImageException(result.get(), exception);
    return nullptr;
  }
  return result.release();
}
