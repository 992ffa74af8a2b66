// PFS: 1st Publisher clip art reader: a little-endian header with the width
// and height, then rows of packed bits padded to an even byte count.
#include <cstdint>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/fixed_codec.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
constexpr std::uint64_t kHeaderSize = 8;

// Stores one packed row (most significant bit first, a set bit is index 1)
// as row y of the 1-bit image; the answer of the commit.
bool InsertARTRow(const unsigned char *row, unsigned long y, Image *image, RowWriter *target)
{
  PixelPacket *q = target->Begin(y);
  if (q == nullptr)
    return false;
  IndexPacket *indexes = target->Indexes();
  for (unsigned long x = 0; x < image->columns; x++)
  {
    const IndexPacket index = (row[x >> 3] >> (7 - (x & 7))) & 1;
    indexes[x] = index;
    q[x] = image->colormap[index];
  }
  return target->End();
}
} // namespace

Image *ReadARTImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  (void)ReadBlobLSBShort(image);
  const unsigned width = ReadBlobLSBShort(image);
  (void)ReadBlobLSBShort(image);
  const unsigned height = ReadBlobLSBShort(image);
  const std::size_t row_bytes = (width + 7) / 8;
  const std::size_t pad = row_bytes & 1;
  // The file holds exactly the header and the rows: nothing less, nothing more.
  const std::uint64_t expected =
      static_cast<std::uint64_t>(height) * (row_bytes + pad) + kHeaderSize;
  if (EOFBlob(image) || GetBlobSize(image) < 0 ||
      static_cast<std::uint64_t>(GetBlobSize(image)) != expected)
    return FailReader(exception, CorruptImageError, "NotAnARTImageFile", image);
  image->columns = width;
  image->rows = height;
  image->depth = 1;
  image->storage_class = PseudoClass;
  image->colors = 2;
  if (!CheckImageHeader(image, 1, 8, "NegativeOrZeroImageSize", exception))
    return AbortReader(image);
  if (!AllocateImageColormap(image, 2))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  CoderBuffer<unsigned char> buffer = AcquireCoderBuffer<unsigned char>(row_bytes + pad);
  if (buffer == nullptr)
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  {
    RowWriter target(image);
    for (unsigned long y = 0; y < image->rows; y++)
    {
      const unsigned char *row = ReadBlobRow(image, row_bytes + pad, buffer.get());
      if (row == nullptr || !InsertARTRow(row, y, image, &target))
        break;
    }
  }
  if (EOFBlob(image))
    ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
  return CloseReader(image);
}

namespace
{
const FormatRow format_rows[] = {
    {.tag = "ART",
     .description = "PFS: 1st Publisher",
     .note = "Format originally used on the Macintosh (MacPaint?) and later\n"
             "used for PFS: 1st Publisher clip art.  NOT the AOL ART format.",
     .decoder = ReadARTImage},
};
} // namespace

void RegisterARTImage()
{
  RegisterFormatRows("ART", format_rows);
}

void UnregisterARTImage()
{
  UnregisterFormatRows(format_rows);
}
