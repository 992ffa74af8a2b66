// Geometric operations that cut, mirror, shift and combine images without
// resampling: chop, crop, shave, flip, flop, roll, the list operations
// coalesce, deconstruct, flatten and mosaic, and the crop-and-size transform.
#include "quarle/handles.h"
#include "quarle/transform.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/composite.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/monitor.h"
#include "quarle/resize.h"
#include "quarle/resource.h"
#include "quarle/rowloop.h"
#include "quarle/rows.h"
#include "quarle/transform_kernels.h"

namespace
{
// Copies count pixels (and their indexes, when both sides keep them).
inline void CopyPixels(const PixelPacket *p, const IndexPacket *source_indexes, PixelPacket *q,
                       IndexPacket *indexes, unsigned long count)
{
  // A count of 0 copies nothing, which is how a chop at the left or right edge passes an empty
  // side through here.
  std::memcpy(q, p, count * sizeof(PixelPacket));
  // Count is passed as a number of bytes, so this copy relies on an index being one byte wide.
  // When either side has no indexes, the result's are left as they are.
  if (indexes != nullptr && source_indexes != nullptr)
    std::memcpy(indexes, source_indexes, count);
}

// True when the work should end early. The progress call is made only on the steps QuantumTick
// picks, and its false answer is the request to stop. What a stop means is up to the caller:
// CropImage returns null, while the chop, flip, flop, roll and mosaic loops end and return what
// they have.
bool Stopped(const char *tag, long step, unsigned long span, ExceptionInfo *exception)
{
  return QuantumTick(step, span) && !ReportProgress(tag, step, span, exception);
}

// The chop rule of clipping a rectangle that starts inside the image: its far
// sides are pulled in to the image, and a negative offset shortens it and
// becomes 0.
RectangleInfo ClipRectangle(const Image *image, RectangleInfo r)
{
  // The sizes are brought to a signed type before they meet the offsets. In unsigned arithmetic a
  // negative offset would wrap to a huge number and the comparisons below would go wrong.
  const long long columns = static_cast<long long>(image->columns);
  const long long rows = static_cast<long long>(image->rows);
  long long width = static_cast<long long>(r.width), height = static_cast<long long>(r.height);
  // On an image of 100 columns, x 90 with width 30 reaches 120, so the width becomes 10.
  if (r.x + width > columns)
    width = columns - r.x;
  if (r.y + height > rows)
    height = rows - r.y;
  // A negative offset is added to the width, taking off the part left of the image: x -10 with
  // width 30 becomes x 0 with width 20.
  if (r.x < 0)
  {
    width += r.x;
    r.x = 0;
  }
  if (r.y < 0)
  {
    height += r.y;
    r.y = 0;
  }
  // A rectangle that only touches the image, or lies beyond it, comes out with a size of 0 or
  // less. Holding it at 0 keeps the cast to unsigned from turning a negative size into an enormous
  // one.
  r.width = static_cast<unsigned long>(std::max(width, 0LL));
  r.height = static_cast<unsigned long>(std::max(height, 0LL));
  return r;
}

// A same-size orphan copy with its own cache, to be written row by row.
Image *NewCanvas(const Image *image, ExceptionInfo *exception)
{
  return CloneImage(image, image->columns, image->rows, true, exception);
}

// True when the image's pixels lie in memory or a mapped view, so that a
// region of whole rows is read in place.
bool PixelsInMemory(const Image *image)
{
  // The cache pointer is tested before it is followed. A clip mask also rules out the in-place
  // reading, so such an image takes the row-by-row path in CropImage and FlipImage.
  return image->cache != nullptr && image->cache->pixels != nullptr &&
         image->cache->type != DiskCache && image->clip_mask == nullptr;
}

bool RequireSequence(const Image *image, const char *description, ExceptionInfo *exception)
{
  // Only the link forward counts: the last image of a list is refused even though others come
  // before it.
  if (image->next != nullptr)
    return true;
  ThrowException(exception, ImageError, "ImageSequenceIsRequired", description);
  return false;
}
} // namespace

Image *ChopImage(const Image *image, const RectangleInfo *chop_info, ExceptionInfo *exception)
{
  const RectangleInfo &r = *chop_info;
  // A rectangle that merely touches an edge passes: x equal to the number of columns, or x plus
  // width equal to 0, clips to a width of 0 and removes no columns. The sums are made in long long
  // so that the signed offsets compare correctly.
  if (r.x + static_cast<long long>(r.width) < 0 || r.y + static_cast<long long>(r.height) < 0 ||
      r.x > static_cast<long long>(image->columns) || r.y > static_cast<long long>(image->rows))
  {
    ThrowException(exception, OptionError, "GeometryDoesNotContainImage", "UnableToChopImage");
    return nullptr;
  }
  const RectangleInfo chop = ClipRectangle(image, r);
  // The two cuts are independent. Rows inside the chop vanish whole, and the chop's columns go
  // from every row that remains, so 100 x 80 chopped by 30 x 20 leaves 70 x 60.
  const unsigned long columns = image->columns - chop.width;
  const unsigned long rows = image->rows - chop.height;
  // A chop that spans the full width or the full height would leave nothing, even if it is small
  // in the other direction.
  if (columns == 0 || rows == 0)
  {
    ThrowException(exception, OptionError, "GeometryDoesNotContainImage", "UnableToChopImage");
    return nullptr;
  }
  // An orphan: the chopped copy never takes the source's place in its list.
  Image *result = CloneImage(image, columns, rows, true, exception);
  if (result == nullptr)
    return nullptr;
  // Each kept row is written as two spans that close the gap. With 100 columns and a chop of 30 at
  // x 20, left is 20 and right is 50, so source column 50 lands at column 20.
  const unsigned long left = static_cast<unsigned long>(chop.x);
  const unsigned long right = image->columns - left - chop.width;
  // The row to write in the result. It moves only when a row has been stored, so it falls behind i
  // by the rows skipped: with rows 10 to 14 chopped, source row 15 is written to row 10.
  long j = 0;
  for (long i = 0; i < static_cast<long>(image->rows); i++)
  {
    if (i >= chop.y && i < chop.y + static_cast<long>(chop.height))
      continue;
    const PixelPacket *p = AcquireImagePixels(image, 0, i, image->columns, 1, exception);
    const IndexPacket *source_indexes = GetIndexes(image);
    PixelPacket *q = p == nullptr ? nullptr : SetImagePixels(result, 0, j, columns, 1);
    if (q == nullptr)
      break;
    IndexPacket *indexes = GetIndexes(result);
    CopyPixels(p, source_indexes, q, indexes, left);
    CopyPixels(p + left + chop.width,
               source_indexes != nullptr ? source_indexes + left + chop.width : nullptr, q + left,
               indexes != nullptr ? indexes + left : nullptr, right);
    if (!SyncImagePixels(result) || Stopped("Chop/Image", i, image->rows, exception))
      break;
    j++;
  }
  return result;
}

Image *CropImage(const Image *image, const RectangleInfo *crop_info, ExceptionInfo *exception)
{
  // A copy, because clipping changes it while the caller's rectangle is const. It ends up as the
  // region in source coordinates.
  RectangleInfo page = *crop_info;
  const long long columns = static_cast<long long>(image->columns);
  const long long rows = static_cast<long long>(image->rows);
  // Only a rectangle with both sides 0 asks for a trim. With just one side 0 it takes this branch
  // and is refused by the zero size test further down.
  if (page.width != 0 || page.height != 0)
  {
    // Stricter than ChopImage on the far side: an x equal to the number of columns is refused
    // here. A rectangle ending exactly at column 0 passes, clips to width 0 and is refused below
    // with the other error.
    if (page.x + static_cast<long long>(page.width) < 0 ||
        page.y + static_cast<long long>(page.height) < 0 || page.x >= columns || page.y >= rows)
    {
      ThrowException(exception, OptionError, "GeometryDoesNotContainImage", "UnableToCropImage");
      return nullptr;
    }
    page = ClipRectangle(image, page);
  }
  else
  {
    // Trim: the content's bounding box with the offsets as a margin.
    const RectangleInfo bounds = GetImageBoundingBox(image, exception);
    // The margin is added on both sides, hence twice. Content of 40 x 30 at 10,8 with offsets 5,5
    // gives 50 x 40 at 5,3. Negative offsets cut into the content instead, and may bring the size
    // down to 0.
    const long long width = static_cast<long long>(bounds.width) + 2LL * crop_info->x;
    const long long height = static_cast<long long>(bounds.height) + 2LL * crop_info->y;
    page.x = std::max(0L, bounds.x - crop_info->x);
    page.y = std::max(0L, bounds.y - crop_info->y);
    page.width = static_cast<unsigned long>(std::max(width, 0LL));
    page.height = static_cast<unsigned long>(std::max(height, 0LL));
    // A margin that runs past the right or bottom edge is an error, not clipped as an explicit
    // rectangle would be.
    if (page.x + static_cast<long long>(page.width) > columns ||
        page.y + static_cast<long long>(page.height) > rows)
    {
      ThrowException(exception, OptionError, "GeometryDoesNotContainImage", "UnableToCropImage");
      return nullptr;
    }
  }
  if (page.width == 0 || page.height == 0)
  {
    ThrowException(exception, OptionError, "GeometryDimensionsAreZero", "UnableToCropImage");
    return nullptr;
  }
  // Nothing would be cut, so a full copy is returned at once, before the page offset is set below.
  if (page.width == image->columns && page.height == image->rows && page.x == 0 && page.y == 0)
    return CloneImage(image, 0, 0, true, exception);
  // The pointer owns the result until release() hands it to the caller, so every early return
  // below destroys the unfinished image.
  ImagePtr result(CloneImage(image, page.width, page.height, true, exception));
  if (result == nullptr)
    return nullptr;
  // The page offset records where the region lay in the source. CoalesceImageList, FlattenImages
  // and MosaicImages place a frame by this same offset.
  result->page.x = page.x;
  result->page.y = page.y;
  if (PixelsInMemory(image))
  {
    // A source held in memory is read in place: each row of the crop is one
    // copy of its span. So is the result's memory, when it has some: it is
    // taken uncleared, and a failure or a stop destroys the result before
    // any pixel of it can be seen.
    const PixelPacket *p =
        AcquireImagePixels(image, 0, page.y, image->columns, page.height, exception);
    const IndexPacket *source_indexes = GetIndexes(image);
    if (p == nullptr)
      return nullptr;
    // The result's indexes, when it keeps them, are the source's or read as
    // cleared.
    RowWriter writer(result.get(),
                     source_indexes != nullptr ? RowRoute::Direct : RowRoute::DirectPixels);
    // The region was acquired as whole rows starting at page.y, so row i of the crop begins i full
    // source rows plus page.x pixels after p. With 100 columns and page.x 20, row 2 starts at
    // pixel 220.
    const std::size_t stride = image->columns;
    const std::size_t x = static_cast<std::size_t>(page.x);
    // The size of the whole crop, not of one row. CopyPixelRow compares it with its 8 MiB
    // threshold to choose between streaming stores and ordinary copies, so all straight rows of
    // one crop get the same choice.
    const std::size_t region_bytes = std::size_t(page.width) * page.height * sizeof(PixelPacket);
    for (long i = 0; i < static_cast<long>(page.height); i++)
    {
      const std::size_t start = static_cast<std::size_t>(i) * stride + x;
      const IndexPacket *row_indexes = source_indexes != nullptr ? source_indexes + start : nullptr;
      // Asked before Begin, because once the writer leaves the straight route the fence must run
      // ahead of the Begin call.
      const bool straight = writer.Straight();
      // The rows copied straight into the cache are made visible before the
      // pixel methods run.
      if (writer.Direct() && !straight)
        transform::FenceCopiedRows();
      PixelPacket *q = writer.Begin(static_cast<unsigned long>(i));
      if (q == nullptr)
        return nullptr;
      // The start of the next source row goes along only as a prefetch hint; CopyPixelRow never
      // copies from it for this row.
      if (straight)
        transform::CopyPixelRow(p + start, row_indexes, q, writer.Indexes(), page.width,
                                p + start + stride, region_bytes);
      else
        CopyPixels(p + start, row_indexes, q, writer.Indexes(), page.width);
      if (!writer.End())
        return nullptr;
      if (Stopped("Crop/Image", i, page.height - 1, exception))
        return nullptr;
    }
    return result.release();
  }
  // The path for a source on disk or with a clip mask. Only the crop's own span of each row is
  // read, so p already begins at page.x and needs no offset.
  for (long i = 0; i < static_cast<long>(page.height); i++)
  {
    const PixelPacket *p = AcquireImagePixels(image, page.x, page.y + i, page.width, 1, exception);
    const IndexPacket *source_indexes = GetIndexes(image);
    PixelPacket *q = p == nullptr ? nullptr : SetImagePixels(result.get(), 0, i, page.width, 1);
    if (q == nullptr)
      return nullptr;
    CopyPixels(p, source_indexes, q, GetIndexes(result.get()), page.width);
    if (!SyncImagePixels(result.get()) || Stopped("Crop/Image", i, page.height - 1, exception))
      return nullptr;
  }
  return result.release();
}

Image *ShaveImage(const Image *image, const RectangleInfo *shave_info, ExceptionInfo *exception)
{
  // Strictly less than half may go from each side: of 100 columns a shave of 49 leaves 2, and 50
  // is refused. At least one column and row therefore remain, the subtractions below cannot wrap,
  // and CropImage never sees the 0 x 0 that means trim. The doubling is done in unsigned long long
  // so that it does not overflow where unsigned long has 32 bits.
  if (2 * static_cast<unsigned long long>(shave_info->width) >= image->columns ||
      2 * static_cast<unsigned long long>(shave_info->height) >= image->rows)
  {
    ThrowException(exception, OptionError, "GeometryDoesNotContainImage", "UnableToShaveImage");
    return nullptr;
  }
  const RectangleInfo geometry{
      image->columns - 2 * shave_info->width, image->rows - 2 * shave_info->height,
      static_cast<long>(shave_info->width), static_cast<long>(shave_info->height)};
  return CropImage(image, &geometry, exception);
}

Image *FlipImage(const Image *image, ExceptionInfo *exception)
{
  Image *result = NewCanvas(image, exception);
  if (result == nullptr)
    return nullptr;
  const long rows = static_cast<long>(image->rows);
  const std::size_t columns = image->columns;
  // A source and a result held in memory: the rows the writer takes straight
  // in are copied from the whole source; the others are read through the
  // pixel methods, as a row-by-row copy reads them.
  const PixelPacket *whole = nullptr;
  const IndexPacket *whole_indexes = nullptr;
  // When the whole image is not read here, or that read gives null, whole stays null and the flip
  // goes through the pixel methods one row at a time. A single row has nothing to gain from the
  // direct route.
  if (rows > 1 && PixelsInMemory(image))
  {
    whole = AcquireImagePixels(image, 0, 0, image->columns, image->rows, exception);
    whole_indexes = GetIndexes(image);
  }
  // A stopped flip is returned as far as it got: the rows not written, at the
  // top, read as zero.
  RowWriter writer(result, whole == nullptr           ? RowRoute::PixelMethods
                           : whole_indexes != nullptr ? RowRoute::Direct
                                                      : RowRoute::DirectPixels);
  for (long y = 0; y < rows; y++)
  {
    const PixelPacket *p;
    const IndexPacket *source_indexes;
    // Asked anew for each row, since one flip may mix both ways. It must be false on the
    // PixelMethods route, where whole may be null.
    if (writer.Straight())
    {
      const std::size_t from = static_cast<std::size_t>(y) * columns;
      p = whole + from;
      source_indexes = whole_indexes != nullptr ? whole_indexes + from : nullptr;
    }
    else
    {
      p = AcquireImagePixels(image, 0, y, image->columns, 1, exception);
      source_indexes = GetIndexes(image);
    }
    // Source row y goes to rows - 1 - y, so with 5 rows, row 0 is written to row 4. The result
    // fills from the bottom upwards.
    PixelPacket *q =
        p == nullptr ? nullptr : writer.Begin(static_cast<unsigned long>(rows - 1 - y));
    if (q == nullptr)
      break;
    CopyPixels(p, source_indexes, q, writer.Indexes(), image->columns);
    if (!writer.End())
      break;
    if (Stopped("Flip/Image", y, image->rows, exception))
      break;
  }
  return result;
}

Image *FlopImage(const Image *image, ExceptionInfo *exception)
{
  Image *result = NewCanvas(image, exception);
  if (result == nullptr)
    return nullptr;
  const unsigned long columns = image->columns;
  for (long y = 0; y < static_cast<long>(image->rows); y++)
  {
    const PixelPacket *p = AcquireImagePixels(image, 0, y, columns, 1, exception);
    const IndexPacket *source_indexes = GetIndexes(image);
    PixelPacket *q = p == nullptr ? nullptr : SetImagePixels(result, 0, y, columns, 1);
    if (q == nullptr)
      break;
    // The two ranges must not overlap, which holds because the canvas has a cache of its own. In a
    // row of 4, column 0 lands at column 3.
    std::reverse_copy(p, p + columns, q);
    IndexPacket *indexes = GetIndexes(result);
    // The indexes are mirrored the same way as the pixels, or each would stay behind with the
    // wrong pixel.
    if (indexes != nullptr && source_indexes != nullptr)
      std::reverse_copy(source_indexes, source_indexes + columns, indexes);
    if (!SyncImagePixels(result) || Stopped("Flop/Image", y, image->rows, exception))
      break;
  }
  return result;
}

Image *RollImage(const Image *image, long x_offset, long y_offset, ExceptionInfo *exception)
{
  Image *result = NewCanvas(image, exception);
  if (result == nullptr)
    return nullptr;
  // Both sizes must be above 0, as they divide the offsets below. They are made signed first,
  // because an unsigned divisor would turn a negative offset into a large positive one.
  const long columns = static_cast<long>(image->columns);
  const long rows = static_cast<long>(image->rows);
  // The offsets brought into the image by remainders, however large they are.
  long x = x_offset % columns, y = y_offset % rows;
  // The remainder keeps the sign of the offset, so a negative one is moved up by a full width:
  // with 100 columns, -30 becomes 70. Afterwards x lies between 0 and columns - 1.
  if (x < 0)
    x += columns;
  if (y < 0)
    y += rows;
  // The pixels that fit before the right edge, at least 1. With 100 columns and x 70 it is 30:
  // source columns 0 to 29 go to 70 onwards, and columns 30 to 99 wrap to 0 to 69.
  const unsigned long head = static_cast<unsigned long>(columns - x);
  for (long i = 0; i < rows; i++)
  {
    const PixelPacket *p = AcquireImagePixels(image, 0, i, image->columns, 1, exception);
    const IndexPacket *source_indexes = GetIndexes(image);
    PixelPacket *q =
        p == nullptr ? nullptr : SetImagePixels(result, 0, (i + y) % rows, image->columns, 1);
    if (q == nullptr)
      break;
    IndexPacket *indexes = GetIndexes(result);
    // Source columns 0 .. columns - x - 1 land at x onwards; the rest wrap to 0.
    CopyPixels(p, source_indexes, q + x, indexes != nullptr ? indexes + x : nullptr, head);
    CopyPixels(p + head, source_indexes != nullptr ? source_indexes + head : nullptr, q, indexes,
               static_cast<unsigned long>(x));
    if (!SyncImagePixels(result) || Stopped("Roll/Image", i, image->rows, exception))
      break;
  }
  return result;
}

Image *CoalesceImageList(const Image *image, ExceptionInfo *exception)
{
  if (!RequireSequence(image, "UnableToCoalesceImageSequence", exception))
    return nullptr;
  Image *coalesce = CloneImage(image, 0, 0, true, exception);
  if (coalesce == nullptr)
    return nullptr;
  coalesce->page = RectangleInfo{0, 0, 0, 0};
  Image *last = coalesce;
  // The base for PreviousDispose. It starts as the first frame and moves only at an undefined or
  // none dispose, where it takes the frame before the one being made.
  const Image *remembered = coalesce;
  for (const Image *next = image->next; next != nullptr; next = next->next)
  {
    Image *frame = nullptr;
    // The frame's own dispose value, not that of the one before, picks the base it is drawn on.
    // For a first frame A, then B with none and C with previous, B is drawn on a copy of A and C
    // again on a copy of A, without B.
    switch (next->dispose)
    {
    case UndefinedDispose:
    case NoneDispose:
      frame = CloneImage(last, 0, 0, true, exception);
      remembered = last;
      break;
    // The clone only supplies the canvas, as SetImage then fills it. The remembered frame is left
    // alone, so a later PreviousDispose still reaches back past this one.
    case BackgroundDispose:
      frame = CloneImage(last, 0, 0, true, exception);
      if (frame != nullptr && !SetImage(frame, FullyOpaque))
      {
        // The reason sits in the frame's own record, so it must be copied to the caller's before
        // the frame is destroyed.
        ThrowException(exception, frame->exception.severity, frame->exception.reason,
                       frame->exception.description);
        DestroyImage(frame);
        frame = nullptr;
      }
      break;
    case PreviousDispose:
    default:
      frame = CloneImage(remembered, 0, 0, true, exception);
      break;
    }
    if (frame == nullptr)
    {
      DestroyImageList(coalesce);
      return nullptr;
    }
    frame->delay = next->delay;
    frame->start_loop = next->start_loop;
    // The frame joins the list before it is composited, so that on a failure below destroying the
    // list frees it too.
    AppendImageToList(&coalesce, frame);
    last = frame;
    // A frame without matte replaces the pixels it covers; one with matte is laid over them, so
    // the base shows through.
    if (!CompositeImage(frame, next->matte != 0 ? OverComposite : CopyComposite, next, next->page.x,
                        next->page.y))
    {
      ThrowException(exception, frame->exception.severity, frame->exception.reason,
                     frame->exception.description);
      DestroyImageList(coalesce);
      return nullptr;
    }
  }
  return coalesce;
}

Image *DeconstructImages(const Image *image, ExceptionInfo *exception)
{
  if (!RequireSequence(image, "UnableToDeconstructImageSequence", exception))
    return nullptr;
  // The comparison below reads rows of both frames over the same columns, so every frame must
  // match the first in size.
  for (const Image *next = image->next; next != nullptr; next = next->next)
    if (next->columns != image->columns || next->rows != image->rows)
    {
      ThrowException(exception, OptionError, "ImagesAreNotTheSameSize",
                     "UnableToDeconstructImageSequence");
      return nullptr;
    }
  // All regions are found before the first image is made, so the error returns of this pass have
  // nothing to free.
  std::vector<RectangleInfo> bounds;
  for (const Image *next = image->next; next != nullptr; next = next->next)
  {
    // The first and last differing columns and rows against the frame before.
    const Image *before = next->previous;
    const long columns = static_cast<long>(next->columns);
    // An empty box turned inside out: left beyond every column and right before them, so the first
    // differing row sets both. A top of -1 means no difference has been seen.
    long left = columns, right = -1, top = -1, bottom = -1;
    for (long y = 0; y < static_cast<long>(next->rows); y++)
    {
      const PixelPacket *p = AcquireImagePixels(before, 0, y, next->columns, 1, exception);
      const PixelPacket *q =
          p == nullptr ? nullptr : AcquireImagePixels(next, 0, y, next->columns, 1, exception);
      if (q == nullptr)
        return nullptr;
      long first = -1, last = -1;
      for (long x = 0; x < columns; x++)
        if (!FuzzyColorMatch(next, &p[x], &q[x]))
        {
          first = x;
          break;
        }
      if (first < 0)
        continue;
      // The scan from the right ends at first at the latest, as that column is known to differ, so
      // last is always found.
      for (long x = columns - 1; x >= first; x--)
        if (!FuzzyColorMatch(next, &p[x], &q[x]))
        {
          last = x;
          break;
        }
      // The box grows to hold every differing row. If row 5 differs from column 12 to 40 and row 9
      // from 8 to 20, it ends as 33 x 5 at 8,5.
      left = std::min(left, first);
      right = std::max(right, last);
      if (top < 0)
        top = y;
      bottom = y;
    }
    // A frame that repeats the one before keeps one pixel: an animation may
    // hold a frame still, and that is no error.
    if (top < 0)
      bounds.push_back(RectangleInfo{1, 1, 0, 0});
    else
      bounds.push_back(RectangleInfo{static_cast<unsigned long>(right - left + 1),
                                     static_cast<unsigned long>(bottom - top + 1), left, top});
  }
  Image *result = CloneImage(image, 0, 0, true, exception);
  if (result == nullptr)
    return nullptr;
  // This walk visits the frames in the same order as the pass that filled bounds, which is what
  // pairs bounds[i] with its frame.
  std::size_t i = 0;
  for (const Image *next = image->next; next != nullptr; next = next->next, i++)
  {
    Image *crop = CropImage(next, &bounds[i], exception);
    if (crop == nullptr)
    {
      DestroyImageList(result);
      return nullptr;
    }
    AppendImageToList(&result, crop);
  }
  return result;
}

Image *FlattenImages(const Image *image, ExceptionInfo *exception)
{
  if (!RequireSequence(image, "UnableToFlattenImage", exception))
    return nullptr;
  Image *result = CloneImage(image, 0, 0, true, exception);
  if (result == nullptr)
    return nullptr;
  // The canvas keeps the size of the first frame, whose own page offset is not used.
  for (const Image *next = image->next; next != nullptr; next = next->next)
    if (!CompositeImage(result, next->compose, next, next->page.x, next->page.y))
    {
      ThrowException(exception, result->exception.severity, result->exception.reason,
                     result->exception.description);
      DestroyImage(result);
      return nullptr;
    }
  return result;
}

Image *MosaicImages(const Image *image, ExceptionInfo *exception)
{
  long long width = static_cast<long long>(image->columns);
  long long height = static_cast<long long>(image->rows);
  unsigned long count = 0;
  for (const Image *next = image; next != nullptr; next = next->next, count++)
  {
    // The canvas must hold each frame at its offset as well as its declared page: 100 columns at
    // page.x 50 with a page width of 120 need 150. A negative offset does not widen it.
    width = std::max({width, next->page.x + static_cast<long long>(next->columns),
                      static_cast<long long>(next->page.width)});
    height = std::max({height, next->page.y + static_cast<long long>(next->rows),
                       static_cast<long long>(next->page.height)});
  }
  Image *mosaic = AllocateImage(nullptr);
  mosaic->columns = static_cast<unsigned long>(width);
  mosaic->rows = static_cast<unsigned long>(height);
  if (!SetImage(mosaic, FullyOpaque))
  {
    // When the fill fails without leaving a reason, a memory error is reported, so that null is
    // never returned without one.
    if (mosaic->exception.severity != UndefinedException)
      ThrowException(exception, mosaic->exception.severity, mosaic->exception.reason,
                     mosaic->exception.description);
    else
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                     "UnableToCreateImageMosaic");
    DestroyImage(mosaic);
    return nullptr;
  }
  long scene = 0;
  for (const Image *next = image; next != nullptr; next = next->next, scene++)
  {
    // Frames are copied in list order, so where two overlap the later one wins.
    if (!CompositeImage(mosaic, CopyComposite, next, next->page.x, next->page.y))
    {
      ThrowException(exception, mosaic->exception.severity, mosaic->exception.reason,
                     mosaic->exception.description);
      DestroyImage(mosaic);
      return nullptr;
    }
    if (Stopped("Mosaic/Image", scene, count, exception))
      break;
  }
  return mosaic;
}

void TransformImage(Image **image, const char *crop_geometry, const char *image_geometry)
{
  Image *transform = *image;
  if (crop_geometry != nullptr)
  {
    RectangleInfo geometry;
    const unsigned int flags = ParseGravityGeometry(transform, crop_geometry, &geometry);
    Image *crops = nullptr;
    // A zero side, an offset or a percentage asks for one crop. A plain size smaller than the
    // image in either direction is cut into tiles, and one at least as large in both leaves crops
    // null and the image as it was.
    if (geometry.width == 0 || geometry.height == 0 ||
        (flags & (XValue | YValue | PercentValue)) != 0)
      crops = CropImage(transform, &geometry, &transform->exception);
    else if (geometry.width < transform->columns || geometry.height < transform->rows)
    {
      // Each tile is a whole frame record: a tiny tile size on a large image
      // must fit the working memory before the first tile is made.
      const unsigned long long across = (transform->columns + geometry.width - 1) / geometry.width;
      // Both counts round up, so a part tile at the edge counts as one: 250 x 100 with tiles of
      // 100 x 100 makes 3 across and 1 down.
      const unsigned long long down = (transform->rows + geometry.height - 1) / geometry.height;
      const unsigned long long records = across * down * (sizeof(Image) + sizeof(CacheInfo));
      WorkingMemoryCharge fits;
      if (across * down > 0x7fffffffULL || !fits.Acquire(records))
      {
        ThrowException(&transform->exception, ResourceLimitError, "MemoryAllocationFailed",
                       "UnableToCropImage");
        return;
      }
      // The charge only tests whether the records would fit. It is given back before the tiles are
      // made.
      fits.Release();
      // Tiles are cut left to right, then top to bottom. Each starts inside the image and
      // CropImage clips its overhang: with 250 columns, the tile of 100 at x 200 comes out 50
      // wide.
      for (long y = 0; y < static_cast<long>(transform->rows);
           y += static_cast<long>(geometry.height))
      {
        bool failed = false;
        for (long x = 0; x < static_cast<long>(transform->columns);
             x += static_cast<long>(geometry.width))
        {
          const RectangleInfo tile{geometry.width, geometry.height, x, y};
          Image *crop = CropImage(transform, &tile, &transform->exception);
          if (crop == nullptr)
          {
            failed = true;
            break;
          }
          AppendImageToList(&crops, crop);
        }
        if (failed)
          break;
      }
    }
    if (crops != nullptr)
    {
      // The source can go only now, once every crop has been copied from it. If no crop was made
      // it stays in place, with the error in its own record.
      DestroyImage(transform);
      transform = GetFirstImageInList(crops);
      *image = transform;
    }
  }
  if (image_geometry != nullptr)
  {
    RectangleInfo geometry;
    ParseSizeGeometry(transform, image_geometry, &geometry);
    // Only the frame at *image is zoomed; after tiling that is the first tile, and the others keep
    // their size. A frame already of the right size is left alone.
    if (geometry.width != transform->columns || geometry.height != transform->rows)
    {
      Image *zoom = ZoomImage(transform, geometry.width, geometry.height, &transform->exception);
      // The zoom takes the frame's place, also at the head of a list of tiles.
      if (zoom != nullptr)
      {
        ReplaceImageInList(&transform, zoom);
        *image = zoom;
      }
    }
  }
}
