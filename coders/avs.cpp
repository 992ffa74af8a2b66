// AVS X image coder: two 32-bit big-endian sizes, then alpha, red, green and
// blue bytes per pixel; images may follow one another.
#include <cstdint>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/fixed_codec.h"
#include "coders/raster_common.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/list.h"
#include "quarle/utility.h"

namespace
{
// All ones in a size field, also what the reader answers at the end of the data.
constexpr std::uint32_t kNoSize = 0xFFFFFFFF;
} // namespace

// Each pass of the loop fills one frame from width and height, which are read before the pass:
// from the first header here, later by the callback given to EndReaderFrame. A refused header
// fails the read on the first frame, but on a later one it ends the list and keeps the frames
// before it.
Image *ReadAVSImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  std::uint32_t width = ReadBlobMSBLong(image);
  std::uint32_t height = ReadBlobMSBLong(image);
  // Missing bytes in the first header are an error, whereas the same condition after a frame just
  // ends the list.
  if (width == kNoSize || height == kNoSize || EOFBlob(image))
    return FailReader(exception, CorruptImageError, "NotAnAVSImageFile", image);
  for (;;)
  {
    image->columns = width;
    image->rows = height;
    image->depth = 8;
    // The row buffer and the frame's data, in 64 bits, against the data left.
    if (!CheckImageHeader(image, 4, 1, "NegativeOrZeroImageSize", exception))
    {
      if (image->previous == nullptr)
        return AbortReader(image);
      // The frame joined the list before its sizes were checked, so it is taken off again.
      DeleteImageFromList(&image);
      break;
    }
    // A ping can stop before the pixels here. On an earlier frame it still has to decode them,
    // because the next header lies right behind the last row.
    if (image_info->ping && IsLastFrameInRange(image_info, image))
      break;
    const std::size_t row_bytes = 4 * static_cast<std::size_t>(image->columns);
    CoderBuffer<unsigned char> buffer = AcquireCoderBuffer<unsigned char>(row_bytes);
    if (buffer == nullptr)
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    const RowsEnd end = DecodeRows(
        image, image->rows, exception,
        [&](unsigned long) { return ReadBlobRow(image, row_bytes, buffer.get()); },
        [&](unsigned long, const unsigned char *p, PixelPacket *q, IndexPacket *)
        {
          for (unsigned long x = 0; x < image->columns; x++, p += 4)
          {
            // PixelPacket takes blue, green, red and opacity, the reverse of the file's byte
            // order. Opacity is the inverse of alpha: 255 gives 0 (opaque) and 0 gives 255. One
            // pixel below full alpha is enough to switch matte on for the frame.
            q[x] = PixelPacket{p[3], p[2], p[1], static_cast<Quantum>(MaxSample - p[0])};
            if (p[0] != MaxSample)
              image->matte = 1;
          }
          return true;
        });
    if (end == RowsEnd::Aborted)
      return FailReader(exception, CorruptImageError, "UnableToReadImageData", image);
    const NextFrameStatus next =
        EndReaderFrame(image_info, &image, exception,
                       [&]
                       {
                         // The sizes go into the outer variables, since it is the next pass that
                         // copies them to the frame they belong to.
                         width = ReadBlobMSBLong(image);
                         height = ReadBlobMSBLong(image);
                         // A trailing partial header ends the file as all ones do.
                         return width != kNoSize && height != kNoSize && !EOFBlob(image);
                       });
    if (next == NextFrameStatus::Failed)
      return nullptr;
    if (next == NextFrameStatus::Stop)
      break;
  }
  return CloseReader(image);
}

bool WriteAVSImage(const ImageInfo *image_info, Image *image)
{
  // The frames to be written are checked before the first byte goes out. The largest size is
  // 4294967294, because 4294967295 is kNoSize, which the reader takes for the end. Without adjoin
  // the loop looks at the first frame alone.
  for (const Image *p = image; p != nullptr; p = image_info->adjoin ? p->next : nullptr)
    if (p->columns > UINT32_MAX - 1 || p->rows > UINT32_MAX - 1)
    {
      ThrowException(&image->exception, ImageError, "WidthOrHeightExceedsLimit", image->filename);
      return false;
    }
  return EncodeFrames(image_info, image, {.more = image_info->adjoin != 0, .close_first = true},
                      [](Image *frame)
                      {
                        if (!WriterColorspaceIsRGB(frame))
                          return FailWriter(frame, ImageError, "UnableToTransformColorspace");
                        WriteBlobMSBLong(frame, frame->columns);
                        WriteBlobMSBLong(frame, frame->rows);
                        // Without matte the opacity values are not consulted and alpha is written
                        // as MaxSample, so the reader finds no reason to set matte.
                        const bool matte = frame->matte != 0;
                        return EncodeRows(
                            frame, {.row_bytes = 4 * static_cast<std::size_t>(frame->columns)},
                            [frame, matte](unsigned long, const PixelPacket *p, const IndexPacket *,
                                           unsigned char *q)
                            {
                              for (unsigned long x = 0; x < frame->columns; x++)
                              {
                                *q++ = matte ? static_cast<unsigned char>(MaxSample - p[x].opacity)
                                             : MaxSample;
                                *q++ = p[x].red;
                                *q++ = p[x].green;
                                *q++ = p[x].blue;
                              }
                            });
                      });
}

namespace
{
const FormatRow format_rows[] = {
    {.tag = "AVS", .description = "AVS X image", .decoder = ReadAVSImage, .encoder = WriteAVSImage},
};
} // namespace

void RegisterAVSImage()
{
  // UnregisterAVSImage passes the same table, so a row added to it is covered by both calls.
  RegisterFormatRows("AVS", format_rows);
}

void UnregisterAVSImage()
{
  UnregisterFormatRows(format_rows);
}
