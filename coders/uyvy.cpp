// Raw interleaved YUV 4:2:2 coder: each pair of pixels as U, Y0, V, Y1 bytes.
#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/raster_common.h"
#include "coders/raw_codec.h"
#include "coders/raw_common.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/colorspace.h"
#include "quarle/format.h"
#include "quarle/utility.h"

// Reads and writes raw pixels packed as two-pixel groups of four bytes, where the pair shares one
// U and one V. The reader puts the samples into the red, green and blue fields, marks the image as
// YCbCr and has the whole image turned into RGB at the end. The writer goes the other way on a
// converted clone, averaging the chroma of each pair. Both tags in the table use the same two
// functions.
Image *ReadUYVYImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  RawGeometry g;
  Image *image = OpenRawImage(image_info, exception, &g, true);
  if (image == nullptr)
    return nullptr;
  // Pixels come in pairs: an odd last pixel of a row has no samples.
  const std::size_t row_bytes = 4 * static_cast<std::size_t>(image->columns / 2);
  if (!CheckRawFrame(image, row_bytes, exception))
    return AbortReader(image);
  if (image_info->ping)
    return CloseReader(image);
  CoderBuffer<unsigned char> buffer = AcquireCoderBuffer<unsigned char>(row_bytes);
  if (buffer == nullptr)
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  const RowsEnd end = DecodeRows(
      image, image->rows, exception,
      [&](unsigned long) { return ReadBlobRow(image, row_bytes, buffer.get()); },
      [&](unsigned long, const unsigned char *p, PixelPacket *q, IndexPacket *)
      {
        // With 5 columns the pairs start at x = 0 and 2 and use 8 bytes; x + 1 < columns keeps q[x
        // + 1] inside the row.
        for (unsigned long x = 0; x + 1 < image->columns; x += 2, p += 4)
        {
          // Luma in red, U in green, V in blue, for the YCbCr transform below.
          q[x] = PixelPacket{p[2], p[0], p[1], FullyOpaque};
          q[x + 1] = PixelPacket{p[2], p[0], p[3], FullyOpaque};
        }
        // The colour transform covers this pixel too, so it needs a defined value.
        if (image->columns % 2 != 0)
          q[image->columns - 1] = PixelPacket{0, 0, 0, FullyOpaque};
        return true;
      });
  // Short data are recorded as an error, yet the image is still converted and returned.
  if (end == RowsEnd::Aborted)
    ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
  image->colorspace = YCbCrColorspace;
  if (!SetImageColorspace(image, RGBColorspace))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  return CloseReader(image);
}

bool WriteUYVYImage(const ImageInfo *image_info, Image *image)
{
  return EncodeFrames(
      image_info, image, {},
      [](Image *image)
      {
        // The clone takes the colour change so that the caller's pixels stay as they were; every
        // path after this check must destroy it.
        Image *clone = CloneImage(image, 0, 0, true, &image->exception);
        if (clone == nullptr)
          return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
        if (!WriterColorspaceIsRGB(clone) || !SetImageColorspace(clone, YCbCrColorspace))
        {
          DestroyImage(clone);
          return FailWriter(image, ImageError, "UnableToTransformColorspace");
        }
        // Pixels pair up in the order of the rows; a pair may span two rows.
        bool have_first = false;
        PixelPacket first{};
        // A carried pixel can add one to the row: 3 columns and a pending pixel make 2 pairs, 8
        // bytes, within the 2 * 3 + 4 reserved.
        const bool rows = EncodeRows(
            image, {.row_bytes = 2 * static_cast<std::size_t>(clone->columns) + 4, .source = clone},
            [&](unsigned long, const PixelPacket *p, const IndexPacket *, unsigned char *q)
            {
              std::size_t used = 0;
              for (unsigned long x = 0; x < clone->columns; x++)
              {
                if (!have_first)
                {
                  first = p[x];
                  have_first = true;
                  continue;
                }
                // Integer division drops the half: U of 100 and 103 gives 101. The sum is made in
                // int, so it does not wrap at 255.
                q[used++] = static_cast<unsigned char>((first.green + p[x].green) / 2);
                q[used++] = first.red;
                q[used++] = static_cast<unsigned char>((first.blue + p[x].blue) / 2);
                q[used++] = p[x].red;
                have_first = false;
              }
              return used;
            });
        DestroyImage(clone);
        return rows;
      });
}

namespace
{
const FormatRow format_rows[] = {
    {.tag = "PAL",
     .description = "16bit/pixel interleaved YUV",
     .decoder = ReadUYVYImage,
     .encoder = WriteUYVYImage,
     .adjoin = false,
     .raw = true},
    {.tag = "UYVY",
     .description = "16bit/pixel interleaved YUV",
     .decoder = ReadUYVYImage,
     .encoder = WriteUYVYImage,
     .adjoin = false,
     .raw = true},
};
} // namespace

void RegisterUYVYImage()
{
  RegisterFormatRows("UYVY", format_rows);
}

void UnregisterUYVYImage()
{
  UnregisterFormatRows(format_rows);
}
