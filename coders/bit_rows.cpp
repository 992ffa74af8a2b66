// The bilevel copy the one-bit writers encode.
#include "coders/bit_rows.h"

#include <cstring>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "quarle/cache.h"

#include "quarle/colorspace.h"
#include "quarle/image_utility.h"

Image *CloneBilevelImage(Image *image)
{
  Image *copy = CloneImage(image, 0, 0, true, &image->exception);
  if (copy == nullptr)
    return nullptr;
  if (!SetImageColorspace(copy, RGBColorspace) || !SetImageType(copy, BilevelType))
  {
    // The copy's reason is handed over before DestroyImage, as its record goes with it. A failure
    // that left no reason still gets one.
    if (copy->exception.severity != UndefinedException)
      ThrowException(&image->exception, copy->exception.severity, copy->exception.reason,
                     copy->exception.description);
    else
      ThrowException(&image->exception, ImageError, "UnableToMakeBilevelImage", image->filename);
    DestroyImage(copy);
    return nullptr;
  }
  return copy;
}

bool DecodeBitRows(Image *image, BitOrder order,
                   const std::function<const unsigned char *()> &next_row, const char *short_reason,
                   ExceptionInfo *exception)
{
  const std::size_t row_bytes = BitRowBytes(image->columns);
  const RowsEnd end = DecodeRows(
      image, image->rows, exception, [&](unsigned long) { return next_row(); },
      [&](unsigned long, const unsigned char *row, PixelPacket *q, IndexPacket *indexes)
      {
        // Bits past the last column are not looked at: ten columns take two bytes, of which the
        // second gives two indexes.
        UnpackBitRow({row, row_bytes}, image->columns, order, indexes);
        // The colours come from the colormap below; the pixels start opaque black.
        std::memset(static_cast<void *>(q), 0, image->columns * sizeof(PixelPacket));
        return true;
      });
  if (end == RowsEnd::Aborted)
  {
    ThrowException(exception, CorruptImageError, short_reason, image->filename);
    return false;
  }
  if (end == RowsEnd::Refused)
  {
    GetImageException(image, exception);
    return false;
  }
  // The indexes become colours here, so the caller must set up the colormap before the call. A
  // stop by the progress hook also comes this way, with the rows read so far.
  if (!SyncImage(image))
  {
    GetImageException(image, exception);
    return false;
  }
  return true;
}

bool EncodeBitRows(Image *image, Image *bilevel, const std::array<unsigned char, 256> &bit_of,
                   BitOrder order,
                   const std::function<bool(std::span<const unsigned char>)> &put_row)
{
  // One buffer serves all the rows, so put_row must use or copy its bytes before it returns.
  // Errors and progress go through image while the pixels come from bilevel. With bit_of starting
  // {1, 0}, index 0 becomes a set bit.
  std::vector<unsigned char> row(BitRowBytes(bilevel->columns));
  // A row put_row refuses fails as an unreadable row does.
  return EncodeRows(
      image, {.source = bilevel, .indexes = true},
      [&](unsigned long, const PixelPacket *, const IndexPacket *indexes, unsigned char *)
      {
        PackBitRow(indexes, bilevel->columns, bit_of, order, row);
        return put_row(row);
      });
}
