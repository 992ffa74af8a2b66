// MNG objects brought into the frame: the MAGN chunk's parameters, the
// magnification of an embedded image by them, and its clipping against the
// clip, frame and object boxes.
#include <cstdint>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/png_private.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/error.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/resource.h"

namespace
{
#define LogMNG(...) LogEvent(CoderEvent, kPNGModule, "unknown", __LINE__, __VA_ARGS__)

// The 16-bit field at offset, or fallback when the data end before it.
std::uint16_t FieldOr(std::span<const unsigned char> data, std::size_t offset,
                      std::uint16_t fallback)
{
  if (data.size() < offset + 2)
    return fallback;
  return static_cast<std::uint16_t>((data[offset] << 8) | data[offset + 1]);
}

// One sample of the k-th of m output pixels between p and n: linear
// interpolation in signed arithmetic, truncated.
Quantum Interpolate(Quantum p, Quantum n, long k, long m)
{
  const long value = p + (2 * k * (static_cast<long>(n) - p) + m) / (2 * m);
  return static_cast<Quantum>(value < 0 ? 0 : value > MaxSample ? MaxSample : value);
}

// The k-th of m output pixels of the interval from p to n by method: 0 and 1
// replicate, 2 and 4 interpolate the colour, 3 and 5 take the closest pixel
// (p in the first half of the interval); the alpha is interpolated for 2 and
// 5 and the closest for 3 and 4.
PixelPacket MagnifyPixel(const PixelPacket &p, const PixelPacket &n, long k, long m,
                         unsigned int method, bool matte)
{
  if (method <= 1 || k == 0)
    return p;
  const PixelPacket &closest = 2 * k < m ? p : n;
  PixelPacket q = closest;
  if (method == 2 || method == 4)
  {
    q.red = Interpolate(p.red, n.red, k, m);
    q.green = Interpolate(p.green, n.green, k, m);
    q.blue = Interpolate(p.blue, n.blue, k, m);
  }
  if (method == 2 || method == 5)
    q.opacity = matte ? Interpolate(p.opacity, n.opacity, k, m) : p.opacity;
  return q;
}

// How many output pixels source position i of count makes: first for i 0;
// with replication, last for the last and middle otherwise; with
// interpolation, last for the second-to-last, 1 for the last.
long RepeatCount(unsigned long i, unsigned long count, unsigned int method, long first, long middle,
                 long last)
{
  if (i == 0)
    return first;
  if (method <= 1)
    return i + 1 == count ? last : middle;
  if (i + 2 == count)
    return last;
  return i + 1 == count ? 1 : middle;
}

// The magnified length of count samples.
std::uint64_t MagnifiedLength(std::uint64_t count, unsigned int method, std::uint64_t first,
                              std::uint64_t middle, std::uint64_t last)
{
  if (method == 1)
    return first + (count > 1 ? last : 0) + (count > 2 ? middle * (count - 2) : 0);
  if (count < 2)
    return count;
  return first + count - 1 + (count > 2 ? last - 1 : 0) +
         (count > 3 ? (middle - 1) * (count - 3) : 0);
}

// A copy of image of the given size, outside the list but sharing its blob,
// so that the frames appended after it read on from the same place.
Image *CloneMNGObject(Image *image, ExceptionInfo *exception)
{
  Image *clone = CloneImage(image, image->columns, image->rows, true, exception);
  if (clone == nullptr)
    return nullptr;
  DestroyBlobInfo(clone);
  clone->blob = ReferenceBlob(image->blob);
  return clone;
}

// The end of a failed object: the partial image and the whole list go, the
// blob closes. Always false.
bool AbandonMNGObject(NetworkGraphicsInfo *mng_info, Image *partial)
{
  if (partial != nullptr)
    DestroyImage(partial);
  (void)AbortReader(mng_info->image);
  mng_info->image = nullptr;
  return false;
}

// Magnifies the record's image; false with the reason in exception (and the
// list destroyed) when the magnified image cannot be made.
bool MagnifyMNGObject(NetworkGraphicsInfo *mng_info, ExceptionInfo *exception)
{
  const bool logging = IsEventLogged(CoderEvent);
  Image *image = mng_info->image;
  unsigned int methx = mng_info->magn_methx;
  unsigned int methy = mng_info->magn_methy;
  // Method 0 leaves its direction as it is, whatever the factors.
  const long ml = methx == 0 ? 1 : mng_info->magn_ml, mx = methx == 0 ? 1 : mng_info->magn_mx,
             mr = methx == 0 ? 1 : mng_info->magn_mr;
  const long mt = methy == 0 ? 1 : mng_info->magn_mt, my = methy == 0 ? 1 : mng_info->magn_my,
             mb = methy == 0 ? 1 : mng_info->magn_mb;
  const unsigned long w = image->columns, h = image->rows;
  const std::uint64_t new_width = MagnifiedLength(w, methx, ml, mx, mr);
  const std::uint64_t new_height = MagnifiedLength(h, methy, mt, my, mb);
  if (logging)
    LogMNG("  Processing MNG MAGN chunk");
  if (new_height <= h && new_width <= w)
    return true;
  if (logging)
    LogMNG("    Allocate magnified image");
  Image *magnified = CloneMNGObject(image, exception);
  if (magnified == nullptr)
    return AbandonMNGObject(mng_info, nullptr);
  // The factors come from the file: the new size passes the same header gate
  // as a decoded image before any pixel is made.
  magnified->columns = new_width > INT32_MAX ? 0 : static_cast<unsigned long>(new_width);
  magnified->rows = new_height > INT32_MAX ? 0 : static_cast<unsigned long>(new_height);
  magnified->storage_class = DirectClass;
  magnified->page = image->page;
  if (!CheckImageHeader(magnified, 0, 1, "WidthOrHeightExceedsLimit", exception))
    return AbandonMNGObject(mng_info, magnified);
  const bool matte = image->matte != 0;
  if (!matte)
  {
    // Without alpha the alpha variants are the plain methods.
    methx = methx == 4 ? 2 : methx == 5 ? 3 : methx;
    methy = methy == 4 ? 2 : methy == 5 ? 3 : methy;
  }
  if (!SetImage(magnified, matte ? FullyTransparent : FullyOpaque))
  {
    if (magnified->exception.severity != UndefinedException)
      ThrowException(exception, magnified->exception.severity, magnified->exception.reason,
                     magnified->exception.description);
    else
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return AbandonMNGObject(mng_info, magnified);
  }
  if (logging)
    LogMNG("    Magnify the rows to %lu", magnified->rows);
  std::vector<PixelPacket> previous(w), next(w), column(w);
  bool ok = true;
  unsigned long out_y = 0;
  const PixelPacket *p = AcquireImagePixels(image, 0, 0, w, 1, exception);
  ok = p != nullptr;
  if (ok)
    next.assign(p, p + w);
  for (unsigned long y = 0; ok && y < h && out_y < magnified->rows; y++)
  {
    const long m = RepeatCount(y, h, methy, mt, my, mb);
    previous.swap(next);
    if (y + 1 < h)
    {
      p = AcquireImagePixels(image, 0, static_cast<long>(y + 1), w, 1, exception);
      ok = p != nullptr;
      if (!ok)
        break;
      next.assign(p, p + w);
    }
    else
      next = previous;
    for (long i = 0; i < m && out_y < magnified->rows; i++, out_y++)
    {
      if (CheckTimeLimit(exception, image->filename))
      {
        ok = false;
        break;
      }
      for (unsigned long x = 0; x < w; x++)
        column[x] = MagnifyPixel(previous[x], next[x], i, m, methy, matte);
      PixelPacket *q =
          SetImagePixels(magnified, 0, static_cast<long>(out_y), magnified->columns, 1);
      if (q == nullptr)
      {
        ok = false;
        break;
      }
      unsigned long out_x = 0;
      for (unsigned long x = 0; x < w && out_x < magnified->columns; x++)
      {
        const PixelPacket &left = column[x];
        const PixelPacket &right = x + 1 < w ? column[x + 1] : column[x];
        const long count = RepeatCount(x, w, methx, ml, mx, mr);
        for (long k = 0; k < count && out_x < magnified->columns; k++, out_x++)
          q[out_x] = MagnifyPixel(left, right, k, count, methx, matte);
      }
      ok = SyncImagePixels(magnified);
    }
  }
  if (!ok)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return AbandonMNGObject(mng_info, magnified);
  }
  if (logging)
    LogMNG("    Delete original image");
  ReplaceImageInList(&image, magnified);
  mng_info->image = magnified;
  if (logging)
    LogMNG("  Finished MAGN processing");
  return true;
}

// Replaces the record's image by a copy of the rectangle (DirectClass, or
// PseudoClass with its indexes), or by a 1 x 1 transparent image of its
// background colour when rectangle is null. False with the reason in
// exception (and the list destroyed) when the copy cannot be made.
bool ReplaceMNGObject(NetworkGraphicsInfo *mng_info, const RectangleInfo *rectangle,
                      ExceptionInfo *exception)
{
  Image *image = mng_info->image;
  Image *clip = CloneMNGObject(image, exception);
  bool ok = clip != nullptr;
  if (ok)
  {
    clip->columns = rectangle != nullptr ? rectangle->width : 1;
    clip->rows = rectangle != nullptr ? rectangle->height : 1;
    if (rectangle == nullptr)
    {
      clip->storage_class = DirectClass;
      clip->matte = 1;
      clip->page = RectangleInfo{1, 1, 0, 0};
      PixelPacket *q = SetImagePixels(clip, 0, 0, 1, 1);
      ok = q != nullptr;
      if (ok)
      {
        *q = clip->background_color;
        q->opacity = FullyTransparent;
        ok = SyncImagePixels(clip);
      }
    }
    else
    {
      const bool indexes = image->storage_class == PseudoClass;
      for (unsigned long y = 0; ok && y < clip->rows; y++)
      {
        if (CheckTimeLimit(exception, image->filename))
        {
          ok = false;
          break;
        }
        const PixelPacket *p = AcquireImagePixels(
            image, rectangle->x, rectangle->y + static_cast<long>(y), clip->columns, 1, exception);
        const IndexPacket *source_indexes = GetIndexes(image);
        PixelPacket *q = p != nullptr
                             ? SetImagePixels(clip, 0, static_cast<long>(y), clip->columns, 1)
                             : nullptr;
        ok = q != nullptr;
        if (!ok)
          break;
        for (unsigned long x = 0; x < clip->columns; x++)
          q[x] = p[x];
        IndexPacket *clip_indexes = GetIndexes(clip);
        if (indexes && source_indexes != nullptr && clip_indexes != nullptr)
          for (unsigned long x = 0; x < clip->columns; x++)
            clip_indexes[x] = source_indexes[x];
        ok = SyncImagePixels(clip);
      }
    }
  }
  if (!ok)
  {
    if (exception->severity == UndefinedException)
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return AbandonMNGObject(mng_info, clip);
  }
  ReplaceImageInList(&image, clip);
  mng_info->image = clip;
  return true;
}
} // namespace

void ReadMNGMagnification(NetworkGraphicsInfo *mng_info, std::span<const unsigned char> data)
{
  Image *image = mng_info->image;
  const std::uint16_t first = FieldOr(data, 0, 0);
  const std::uint16_t last = FieldOr(data, 2, first);
  const std::uint16_t methx = data.size() > 4 ? data[4] : 0;
  std::uint16_t mx = FieldOr(data, 5, 1);
  std::uint16_t my = FieldOr(data, 7, mx);
  std::uint16_t ml = FieldOr(data, 9, mx);
  std::uint16_t mr = FieldOr(data, 11, mx);
  std::uint16_t mt = FieldOr(data, 13, my);
  std::uint16_t mb = FieldOr(data, 15, my);
  const std::uint16_t methy = data.size() > 17 ? data[17] : methx;
  for (std::uint16_t *factor : {&mx, &my, &ml, &mr, &mt, &mb})
    if (*factor == 0)
      *factor = 1;
  if ((first != 0 || last != 0) && !mng_info->magn_warning)
  {
    ThrowException(&image->exception, CoderError, "MAGN is not implemented yet for nonzero objects",
                   image->filename);
    mng_info->magn_warning = 1;
  }
  if ((methx > 5 || methy > 5) && !mng_info->magn_warning)
  {
    ThrowException(&image->exception, CoderError, "Unknown MAGN method in MNG datastream",
                   image->filename);
    mng_info->magn_warning = 1;
  }
  // An unknown method magnifies nothing.
  if ((first == 0 || last == 0) && methx <= 5 && methy <= 5)
  {
    mng_info->magn_mb = mb;
    mng_info->magn_ml = ml;
    mng_info->magn_mr = mr;
    mng_info->magn_mt = mt;
    mng_info->magn_mx = mx;
    mng_info->magn_my = my;
    mng_info->magn_methx = methx;
    mng_info->magn_methy = methy;
  }
}

bool MagnifyAndClipMNGObject(NetworkGraphicsInfo *mng_info, ExceptionInfo *exception)
{
  if ((mng_info->magn_methx != 0 || mng_info->magn_methy != 0) &&
      !MagnifyMNGObject(mng_info, exception))
    return false;
  const long id = mng_info->object_id;
  const long x_off = mng_info->x_off[id], y_off = mng_info->y_off[id];
  const MngBox &image_box = mng_info->image_box;
  const MngBox object_box{image_box.left + x_off, image_box.right + x_off, image_box.top + y_off,
                          image_box.bottom + y_off};
  MngBox crop = IntersectMNGBox(object_box, mng_info->clip);
  crop = IntersectMNGBox(crop, mng_info->frame);
  crop = IntersectMNGBox(crop, mng_info->object_clip[id]);
  if (crop.left == object_box.left && crop.right == object_box.right &&
      crop.top == object_box.top && crop.bottom == object_box.bottom)
    return true;
  if (IsEventLogged(CoderEvent))
    LogMNG("  Crop the PNG image");
  Image *image = mng_info->image;
  // The rectangle is kept inside the image: a box from the file may claim
  // more than the decoded image holds.
  const long left = crop.left - x_off < 0 ? 0 : crop.left - x_off;
  const long top = crop.top - y_off < 0 ? 0 : crop.top - y_off;
  const long right = crop.right - x_off > static_cast<long>(image->columns)
                         ? static_cast<long>(image->columns)
                         : crop.right - x_off;
  const long bottom = crop.bottom - y_off > static_cast<long>(image->rows)
                          ? static_cast<long>(image->rows)
                          : crop.bottom - y_off;
  if (crop.left < crop.right && crop.top < crop.bottom && left < right && top < bottom)
  {
    const RectangleInfo rectangle{static_cast<unsigned long>(right - left),
                                  static_cast<unsigned long>(bottom - top), left, top};
    if (!ReplaceMNGObject(mng_info, &rectangle, exception))
      return false;
    mng_info->image->page =
        RectangleInfo{rectangle.width, rectangle.height, left + x_off, top + y_off};
    return true;
  }
  return ReplaceMNGObject(mng_info, nullptr, exception);
}
