// On-the-air bitmap coder (OTB): an information byte, the width and height
// as bytes or 16-bit words, a depth byte of 1, then rows of one bit per
// pixel, most significant bit first; a set bit is white.
#include <cstdint>
#include <span>
#include <vector>

#include "coders/bit_rows.h"
#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/raster_common.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/image_utility.h"

namespace
{
// Bit 4 of the information byte: the sizes are 16-bit words.
constexpr int kWideSizes = 0x10;

// Reads the header in file order, checking it before the colormap and row buffer are set up.
// Failures up to that point give up the image; afterwards a ping returns it without pixels, and a
// full read decodes the rows.
Image *ReadOTBImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  const int info = ReadBlobByte(image);
  if (info == EOF)
    return FailReader(exception, CorruptImageError, "NotAOTBImageFile", image);
  unsigned char sizes[4];
  // Both sizes share one width: an information byte of 0x10 means four size bytes, and 0x00 means
  // two.
  const std::size_t size_bytes = (info & kWideSizes) != 0 ? 4 : 2;
  if (ReadBlob(image, size_bytes, sizes) != size_bytes)
    return FailReader(exception, CorruptImageError, "NotAOTBImageFile", image);
  if (size_bytes == 4)
  {
    // The high byte comes first: 0x01 0x2C gives 1 * 256 + 44 = 300.
    image->columns = static_cast<unsigned long>(sizes[0]) << 8 | sizes[1];
    image->rows = static_cast<unsigned long>(sizes[2]) << 8 | sizes[3];
  }
  else
  {
    image->columns = sizes[0];
    image->rows = sizes[1];
  }
  if (image->columns == 0 || image->rows == 0)
    return FailReader(exception, CorruptImageError, "NotAOTBImageFile", image);
  const int depth = ReadBlobByte(image);
  if (depth == EOF)
    return FailReader(exception, CorruptImageError, "NotAOTBImageFile", image);
  if (depth != 1)
    return FailReader(exception, CoderError, "OnlyLevelZerofilesSupported", image);
  image->storage_class = PseudoClass;
  if (!CheckImageHeader(image, 1, 8, "NotAOTBImageFile", exception))
    return AbortReader(image);
  // Two entries suffice, since a one-bit pixel can name just index 0 or 1.
  if (!AllocateImageColormap(image, 2))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  if (image_info->ping)
    return CloseReader(image);
  std::vector<unsigned char> buffer(BitRowBytes(image->columns));
  // The same buffer is refilled for every row, so a row's bytes must be used before the next call.
  const auto next_row = [&] { return ReadBlobRow(image, buffer.size(), buffer.data()); };
  if (!DecodeBitRows(image, BitOrder::MostSignificantFirst, next_row, "CorruptOTBImage", exception))
    return AbortReader(image);
  // Reaching the end here records an exception, but the decoded image is still returned.
  if (EOFBlob(image))
    ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
  return CloseReader(image);
}

// The size limit is checked before the blob is opened, so an oversized image is refused without
// touching the output. After that, bytes go to the blob of the original image while the pixels
// come from a two-level copy.
bool WriteOTBImage(const ImageInfo *image_info, Image *image)
{
  // The header holds at most 16-bit sizes.
  if (image->columns > 65535 || image->rows > 65535)
    return FailWriter(image, ImageError, "WidthOrHeightExceedsLimit");
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  Image *bilevel = CloneBilevelImage(image);
  if (bilevel == nullptr)
  {
    CloseBlob(image);
    return false;
  }
  // One side above 255 switches both to 16-bit words: 300 by 20 is written as 10 01 2C 00 14 in
  // hexadecimal, while 200 by 20 takes 00 C8 14.
  if (bilevel->columns > 255 || bilevel->rows > 255)
  {
    WriteBlobByte(image, kWideSizes);
    WriteBlobMSBShort(image, bilevel->columns);
    WriteBlobMSBShort(image, bilevel->rows);
  }
  else
  {
    WriteBlobByte(image, 0);
    WriteBlobByte(image, static_cast<unsigned char>(bilevel->columns));
    WriteBlobByte(image, static_cast<unsigned char>(bilevel->rows));
  }
  WriteBlobByte(image, 1);
  // A row counts as written when the blob took all its bytes; a short write returns false.
  const auto put_row = [image](std::span<const unsigned char> row)
  { return WriteBlob(image, row.size(), row.data()) == row.size(); };
  const bool written =
      EncodeBitRows(image, bilevel, BilevelBits(bilevel), BitOrder::MostSignificantFirst, put_row);
  // The copy is released before the result is tested, so a failed write frees it too.
  DestroyImage(bilevel);
  if (!written)
    return false;
  CloseBlob(image);
  return true;
}

// Multi-image output is switched off, matching a writer that stores a single header and bitmap.
const FormatRow format_rows[] = {
    {.tag = "OTB",
     .description = "On-the-air bitmap",
     .decoder = ReadOTBImage,
     .encoder = WriteOTBImage,
     .adjoin = false},
};
} // namespace

void RegisterOTBImage()
{
  RegisterFormatRows("OTB", format_rows);
}

void UnregisterOTBImage()
{
  UnregisterFormatRows(format_rows);
}
