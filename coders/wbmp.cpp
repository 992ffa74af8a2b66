// Wireless bitmap coder (WBMP level 0): a two-byte header, the width and
// height as multi-byte integers, then rows of one bit per pixel, most
// significant bit first; a set bit is white.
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
// A WBMP integer: 7 bits a byte, most significant group first, bit 7 set on
// every byte but the last. At most five bytes make one 32-bit value; a longer
// or larger one, or the end of the data, answers false.
bool ReadWBMPInteger(Image *image, std::uint32_t *result)
{
  std::uint64_t value = 0;
  for (int count = 0; count < 5; count++)
  {
    const int c = ReadBlobByte(image);
    if (c == EOF)
      return false;
    value = value * 128 + static_cast<unsigned>(c & 0x7F);
    if ((c & 0x80) == 0)
    {
      if (value > UINT32_MAX)
        return false;
      *result = static_cast<std::uint32_t>(value);
      return true;
    }
  }
  return false;
}

// Writes value in the fewest 7-bit groups (at least one).
void WriteWBMPInteger(Image *image, std::uint32_t value)
{
  unsigned char groups[5];
  int count = 0;
  for (int shift = 28; shift >= 0; shift -= 7)
  {
    const unsigned char group = static_cast<unsigned char>((value >> shift) & 0x7F);
    if (count == 0 && group == 0 && shift != 0)
      continue;
    groups[count++] = group;
  }
  for (int i = 0; i < count; i++)
    WriteBlobByte(image, static_cast<unsigned char>(groups[i] | (i + 1 < count ? 0x80 : 0)));
}

Image *ReadWBMPImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  unsigned char header[2];
  if (ReadBlob(image, 2, header) != 2)
    return FailReader(exception, CorruptImageError, "NotAWBMPImageFile", image);
  if (header[0] != 0 || header[1] != 0)
    return FailReader(exception, CoderError, "OnlyLevelZerofilesSupported", image);
  std::uint32_t columns, rows;
  if (!ReadWBMPInteger(image, &columns) || !ReadWBMPInteger(image, &rows))
    return FailReader(exception, CorruptImageError, "CorruptWBMPimage", image);
  if (columns == 0 || rows == 0)
    return FailReader(exception, CorruptImageError, "NotAWBMPImageFile", image);
  image->columns = columns;
  image->rows = rows;
  // Bytes before the rows, as the size option's offset says.
  for (long skip = 0; skip < image->offset; skip++)
    if (ReadBlobByte(image) == EOF)
      return FailReader(exception, CorruptImageError, "CorruptWBMPImage", image);
  image->storage_class = PseudoClass;
  // One bit a pixel: a row of n pixels takes (n + 7) / 8 bytes.
  if (!CheckImageHeader(image, 1, 8, "NotAWBMPImageFile", exception))
    return AbortReader(image);
  if (!AllocateImageColormap(image, 2))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  if (image_info->ping)
    return CloseReader(image);
  std::vector<unsigned char> buffer(BitRowBytes(image->columns));
  const auto next_row = [&] { return ReadBlobRow(image, buffer.size(), buffer.data()); };
  if (!DecodeBitRows(image, BitOrder::MostSignificantFirst, next_row, "CorruptWBMPImage",
                     exception))
    return AbortReader(image);
  if (EOFBlob(image))
    ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
  return CloseReader(image);
}

bool WriteWBMPImage(const ImageInfo *image_info, Image *image)
{
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  Image *bilevel = CloneBilevelImage(image);
  if (bilevel == nullptr)
  {
    CloseBlob(image);
    return false;
  }
  WriteBlobMSBShort(image, 0);
  WriteWBMPInteger(image, static_cast<std::uint32_t>(bilevel->columns));
  WriteWBMPInteger(image, static_cast<std::uint32_t>(bilevel->rows));
  const auto put_row = [image](std::span<const unsigned char> row)
  { return WriteBlob(image, row.size(), row.data()) == row.size(); };
  const bool written =
      EncodeBitRows(image, bilevel, BilevelBits(bilevel), BitOrder::MostSignificantFirst, put_row);
  DestroyImage(bilevel);
  if (!written)
    return false;
  CloseBlob(image);
  return true;
}

const FormatRow format_rows[] = {
    {.tag = "WBMP",
     .description = "Wireless Bitmap (level 0) image",
     .decoder = ReadWBMPImage,
     .encoder = WriteWBMPImage,
     .adjoin = false},
};
} // namespace

void RegisterWBMPImage()
{
  RegisterFormatRows("WBMP", format_rows);
}

void UnregisterWBMPImage()
{
  UnregisterFormatRows(format_rows);
}
