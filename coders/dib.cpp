// Microsoft Windows packed device-independent bitmap coder: a 40-byte info
// header, the colour table and the rows, without the bitmap file header.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "coders/bmp_codec.h"
#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/raster_common.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/format.h"
#include "quarle/geometry.h"
#include "quarle/utility.h"

// Reads and writes a bitmap that begins directly with its info header, so recognition rests on the
// header's own size field: 40 is stored low byte first as 0x28 0x00. The reader checks the header,
// settles the row format and layout from it, loads the palette if there is one, and leaves the
// rows to the shared bitmap helpers. The writer settles depth, sizes and compression before its
// first byte goes out, because the header states them ahead of the data. Both directions work
// strictly in file order: header, colour table, rows.
bool IsDIB(const unsigned char *magic, const std::size_t length)
{
  return length >= 2 && magic[0] == 0x28 && magic[1] == 0x00;
}

Image *ReadDIBImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  DIBInfo info;
  const char *reason = nullptr;
  // Only the 40-byte header is accepted here; a header that parses but states another size is
  // refused with the same message.
  if (!ReadDIBInfoHeader(image, &info, &reason) || info.size != 40)
    return FailReader(exception, CorruptImageError, "NotADIBImageFile", image);
  if (EOFBlob(image))
    return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  if ((reason = ValidateDIBInfoHeader(info)) != nullptr)
    return FailReader(exception, CorruptImageError, reason, image);
  const unsigned bits = info.bits_per_pixel;
  // 16-bit words keep their channels shifted (5-6-5 under a red mask); the
  // other layouts, and whether the fourth byte of 32 bits is alpha, follow
  // the bitmap rule the BMP reader takes too.
  const DIBRowFormat format =
      bits == 16 ? MakeSixteenBitFormat(info.red_mask != 0) : MakeDIBRowFormat(info, true);
  image->columns = static_cast<unsigned long>(info.width);
  image->rows = static_cast<unsigned long>(info.height < 0 ? -info.height : info.height);
  image->depth = 8;
  image->matte = format.matte;
  const bool indexed = bits <= 8;
  image->storage_class = indexed ? PseudoClass : DirectClass;
  // A count of zero in the header stands for the full palette of the depth, so 4 bits give 16
  // colours and 8 bits give 256.
  image->colors = indexed ? (info.number_colors != 0 ? info.number_colors : 1U << bits) : 0;
  const bool encoded = info.compression == BI_RLE8 || info.compression == BI_RLE4;
  image->compression = encoded ? RLECompression : NoCompression;
  if (info.x_pixels != 0 || info.y_pixels != 0)
  {
    image->units = PixelsPerCentimeterResolution;
    // The header counts pixels per metre, so 3780 becomes 37.8 per centimetre.
    image->x_resolution = info.x_pixels / 100.0;
    image->y_resolution = info.y_pixels / 100.0;
  }
  DIBRowLayout layout;
  // The layout takes the size stated by the file. It must be filled before the size option shrinks
  // the image below, since the rows in the data keep their full width and number.
  layout.columns = image->columns;
  layout.rows = image->rows;
  layout.compression = info.compression;
  layout.top_down = info.height < 0;
  layout.zero_alpha_is_opaque = true;
  // Bitmap rows are padded to four bytes: 5 columns of 24 bits are 15 bytes of samples but 16
  // bytes in the data.
  if (!GetDIBBytesPerLine(image->columns, bits, &layout.bytes_per_line))
    return FailReader(exception, CorruptImageError, "NegativeOrZeroImageSize", image);
  if (indexed)
  {
    if (!AllocateImageColormap(image, image->colors))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    // Palette entries after this header take four bytes each, and the table must be consumed
    // before the rows that follow it.
    if (!ReadDIBColorTable(image, 4))
      return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  }
  // Plain rows must all be in the data; run-length codes are bound by the
  // limits only.
  if (!CheckImageHeader(image, encoded ? 0 : layout.bytes_per_line, encoded ? 1 : image->columns,
                        "NegativeOrZeroImageSize", exception))
    return AbortReader(image);
  // A smaller size asked for keeps the top left of the bitmap.
  if (image_info->size != nullptr)
  {
    // The zeroed fields make an absent width or height harmless, as zero never crops. A size can
    // only shrink the image: 100x100 asked of a 640x80 bitmap gives 100x80.
    RectangleInfo geometry{};
    (void)ParseAbsoluteGeometry(image_info->size, &geometry);
    if (geometry.width != 0 && geometry.width < image->columns)
      image->columns = geometry.width;
    if (geometry.height != 0 && geometry.height < image->rows)
      image->rows = geometry.height;
  }
  (void)ReadDIBRows(image, format, layout, exception);
  return CloseReader(image);
}

bool WriteDIBImage(const ImageInfo *image_info, Image *image)
{
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  if (!WriterColorspaceIsRGB(image))
    return FailWriter(image, ImageError, "UnableToTransformColorspace");
  // A palette cannot carry alpha: such images are written in full colour.
  if (image->storage_class == PseudoClass &&
      (image->colors > 256 || image->colormap == nullptr || image->matte))
    image->storage_class = DirectClass;
  const bool pseudo = image->storage_class == PseudoClass;
  // These depths are for full colour; a palette image replaces them below.
  unsigned bits = image->matte ? 32 : 24;
  std::uint32_t number_colors = 0;
  if (pseudo)
  {
    // Index bits are set for non-zero indexes: only two entries fit one bit.
    bits = image->colors <= 2 && IsMonochromeImage(image, &image->exception) ? 1 : 8;
    // The count follows the depth and not the palette in use: a 10-colour image is written at 8
    // bits and announces 256 entries.
    number_colors = 1U << bits;
  }
  std::size_t bytes_per_line = 0, image_size = 0;
  // The header holds width and height as signed 32-bit numbers and the data size as an unsigned
  // one. Checking before the first write keeps a truncated number out of the file.
  if (image->columns > INT32_MAX || image->rows > INT32_MAX ||
      !GetDIBBytesPerLine(image->columns, bits, &bytes_per_line) ||
      !CheckedMultiply(bytes_per_line, image->rows, &image_size) || image_size > UINT32_MAX)
    return FailWriter(image, ImageError, "WidthOrHeightExceedsLimit");
  std::uint32_t compression = BI_RGB;
  std::vector<unsigned char> encoded;
  // Run-length coding is the default for 8-bit images; only an explicit request for no compression
  // turns it off.
  const bool rle = bits == 8 && image_info->compression != NoCompression;
  if (rle)
  {
    // The rows are encoded into memory first because their final size goes into the header, which
    // precedes them.
    if (!EncodeDIBRunLengthRows(image, encoded))
      return false;
    if (encoded.size() > UINT32_MAX)
      return FailWriter(image, ImageError, "WidthOrHeightExceedsLimit");
    image_size = encoded.size();
    compression = BI_RLE8;
  }
  WriteBlobLSBLong(image, 40);
  WriteBlobLSBLong(image, image->columns);
  // A positive height marks the rows as stored from the bottom up.
  WriteBlobLSBLong(image, image->rows);
  WriteBlobLSBShort(image, 1);
  WriteBlobLSBShort(image, bits);
  WriteBlobLSBLong(image, compression);
  WriteBlobLSBLong(image, image_size);
  WriteBlobLSBLong(image, GetDIBPixelsPerMetre(image, image->x_resolution));
  WriteBlobLSBLong(image, GetDIBPixelsPerMetre(image, image->y_resolution));
  // The first count is the colours used, the second the important ones. Both are zero for full
  // colour, which has no table.
  WriteBlobLSBLong(image, number_colors);
  WriteBlobLSBLong(image, number_colors);
  if (pseudo)
  {
    WriteDIBColorTable(image, number_colors, 4);
  }
  if (rle)
  {
    if (WriteBlob(image, encoded.size(), encoded.data()) != encoded.size())
      return FailWriter(image, FileOpenError, "UnableToWriteFile");
  }
  else if (!WriteDIBRows(image, bits, bytes_per_line))
    return false;
  CloseBlob(image);
  return true;
}

namespace
{
const FormatRow format_rows[] = {
    {.tag = "DIB",
     .description = "Microsoft Windows 3.X Packed Device-Independent Bitmap",
     .decoder = ReadDIBImage,
     .encoder = WriteDIBImage,
     .magic = IsDIB,
     .adjoin = false,
     .stealth = true,
     .sequential_read = true},
};
} // namespace

void RegisterDIBImage()
{
  RegisterFormatRows("DIB", format_rows);
}

void UnregisterDIBImage()
{
  UnregisterFormatRows(format_rows);
}
