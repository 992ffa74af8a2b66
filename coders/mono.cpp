// Raw bi-level bitmap coder: one bit per pixel, least significant bit first,
// each row starting on a new byte; 1 is white.
#include <cstring>

#include "coders/bit_rows.h"
#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/raster_common.h"
#include "coders/raw_codec.h"
#include "coders/raw_common.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/utility.h"

Image *ReadMONOImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  RawGeometry g;
  Image *image = OpenRawImage(image_info, exception, &g, true);
  if (image == nullptr)
    return nullptr;
  image->depth = 1;
  image->storage_class = PseudoClass;
  image->colors = 2;
  // Rounds up to whole bytes, as each row starts on a new one: 10 columns take (10 + 7) / 8 = 2
  // bytes, with six bits of the second unused.
  const std::size_t row_bytes = (image->columns + 7) / 8;
  if (!CheckRawFrame(image, row_bytes, exception))
    return AbortReader(image);
  if (!AllocateImageColormap(image, 2))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  // A ping needs only the size and class set above, so it ends before the row buffer is acquired
  // and pixels are read.
  if (image_info->ping)
    return CloseReader(image);
  CoderBuffer<unsigned char> buffer = AcquireCoderBuffer<unsigned char>(row_bytes);
  if (buffer == nullptr)
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  const RowsEnd end = DecodeRows(
      image, image->rows, exception,
      [&](unsigned long) { return ReadBlobRow(image, row_bytes, buffer.get()); },
      [&](unsigned long, const unsigned char *p, PixelPacket *q, IndexPacket *indexes)
      {
        for (unsigned long x = 0; x < image->columns; x++)
        {
          // The upper part of x picks the byte and its low three bits the shift: pixel 10 is bit 2
          // of byte 1, and a byte of 5 sets pixels 0 and 2. The mask keeps the index at 0 or 1,
          // inside the two-entry colormap.
          const IndexPacket index = (p[x >> 3] >> (x & 7)) & 1;
          indexes[x] = index;
          q[x] = image->colormap[index];
        }
        return true;
      });
  // This end is recorded in exception, but control still reaches CloseReader with the image
  // instead of the FailReader path used above.
  if (end == RowsEnd::Aborted)
    ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
  return CloseReader(image);
}

bool WriteMONOImage(const ImageInfo *image_info, Image *image)
{
  return EncodeFrames(image_info, image, {},
                      [](Image *image)
                      {
                        if (!WriterColorspaceIsRGB(image))
                          return FailWriter(image, ImageError, "UnableToTransformColorspace");
                        // The rows come from a bilevel copy, so the caller's image stays as it was.
                        ImagePtr bilevel(CloneBilevelImage(image));
                        if (bilevel == nullptr)
                        {
                          CloseBlob(image);
                          return false;
                        }
                        // Sized from the bilevel copy, whose rows are the ones encoded. The memcpy
                        // below relies on each row fitting this size.
                        RowBatch batch(image, BitRowBytes(bilevel->columns));
                        if (!batch.ok())
                          return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
                        const auto put_row = [&batch](std::span<const unsigned char> row)
                        {
                          std::memcpy(batch.Next(), row.data(), row.size());
                          batch.Commit(row.size());
                          // Returning false on a failed batch passes the write error back to
                          // EncodeBitRows.
                          return !batch.failed();
                        };
                        // The bit order has to match the shift by x & 7 in ReadMONOImage, or each
                        // group of eight pixels would come back mirrored.
                        if (!EncodeBitRows(image, bilevel.get(), BilevelBits(bilevel.get()),
                                           BitOrder::LeastSignificantFirst, put_row))
                          return false;
                        // Rows may still be waiting in the batch after the last Commit, so success
                        // is reported only once they are flushed.
                        if (!batch.Flush())
                          return FailWriter(image, CorruptImageError, "UnableToWriteImageData");
                        return true;
                      });
}

namespace
{
// The raw rows carry no header or frame separator, which fits adjoin being false. The same table
// serves registering and unregistering, so both act on the same entries.
const FormatRow format_rows[] = {
    {.tag = "MONO",
     .description = "Bi-level bitmap in least-significant-byte first order",
     .decoder = ReadMONOImage,
     .encoder = WriteMONOImage,
     .adjoin = false},
};
} // namespace

void RegisterMONOImage()
{
  RegisterFormatRows("MONO", format_rows);
}

void UnregisterMONOImage()
{
  UnregisterFormatRows(format_rows);
}
