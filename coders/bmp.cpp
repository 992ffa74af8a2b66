// Microsoft Windows and OS/2 bitmap coder: OS/2 1.x, Windows 3 and V4/V5
// headers, 1- to 32-bit rows, BI_RLE8, BI_RLE4 and BI_BITFIELDS data, OS/2
// bitmap arrays; writes version 2, 3 and 4 headers.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "coders/bmp_codec.h"
#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/raster_common.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/utility.h"

namespace
{
constexpr const char *kModule = "BMP";
#define LogBMP(...) LogEvent(CoderEvent, kModule, "unknown", __LINE__, __VA_ARGS__)

bool IsType(const unsigned char *type, const char *name)
{
  // The type bytes have no terminating null, so the length of 2 is what bounds the comparison.
  return LocaleNCompare(reinterpret_cast<const char *>(type), name, 2) == 0;
}

// Gives null for a value outside the list, so a caller must test the result before printing it
// with %s. The writer prints it untested because it sets just BI_RGB, BI_RLE8 or BI_BITFIELDS.
const char *CompressionName(std::uint32_t compression)
{
  switch (compression)
  {
  case BI_RGB:
    return "BI_RGB";
  case BI_RLE8:
    return "BI_RLE8";
  case BI_RLE4:
    return "BI_RLE4";
  case BI_BITFIELDS:
    return "BI_BITFIELDS";
  case 4:
    return "BI_JPEG";
  case 5:
    return "BI_PNG";
  default:
    return nullptr;
  }
}

} // namespace

bool IsBMP(const unsigned char *magic, const std::size_t length)
{
  // The length is tested first, so shorter data are not indexed. This accepts more types than the
  // reader decodes: ReadBMPImage unwraps BA and then takes BM or CI.
  return length >= 2 && (IsType(magic, "BA") || IsType(magic, "BM") || IsType(magic, "IC") ||
                         IsType(magic, "PI") || IsType(magic, "CI") || IsType(magic, "CP"));
}

// Each pass of the loop reads one bitmap: its headers, its colour table, then its rows. The next
// one is found through the array offset, or right behind the pixels when there is none. Positions
// are kept as blob offsets because the parts of a bitmap are reached by seeking.
Image *ReadBMPImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  LogBMP("enter");
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  unsigned char type[2];
  // The two type bytes are read ahead of the loop and again at its end, so a pass starts with them
  // consumed. That is why start_position subtracts count: at blob position 2 the bitmap starts at
  // 0.
  std::size_t count = ReadBlob(image, 2, type);
  SignedSize start_position = 0, previous_start = -1;
  bool in_array = false;
  for (;;)
  {
    // An array offset counts from the array's first header; a bitmap that
    // follows another directly starts where its own type stands.
    if (!in_array)
      start_position = TellBlob(image) - static_cast<SignedSize>(count);
    std::uint32_t array_offset = 0;
    // An array header stands in front of the bitmap's own header and has a type of its own. After
    // several in a row the last offset counts. A short read ends the loop through count.
    while (count == 2 && IsType(type, "BA"))
    {
      (void)ReadBlobLSBLong(image); // size
      array_offset = ReadBlobLSBLong(image);
      (void)ReadBlobLSBLong(image); // screen width and height
      count = ReadBlob(image, 2, type);
    }
    LogBMP("  Quarle: %c%c", count > 0 ? type[0] : ' ', count > 1 ? type[1] : ' ');
    if (count != 2 || !(IsType(type, "BM") || IsType(type, "CI")))
      return FailReader(exception, CorruptImageError, "NotABMPImageFile", image);
    const std::uint32_t file_size = ReadBlobLSBLong(image);
    (void)ReadBlobLSBLong(image); // reserved
    const std::uint32_t offset_bits = ReadBlobLSBLong(image);
    if (static_cast<SignedSize>(file_size) != GetBlobSize(image))
      return FailReader(exception, CorruptImageError, "LengthAndFilesizeDoNotMatch", image);
    const char *reason = nullptr;
    DIBInfo info;
    // Noted before the header is read, since the colour table is found from here plus info.size,
    // however many bytes ReadDIBInfoHeader consumes.
    const SignedSize info_start = TellBlob(image);
    const bool read = ReadDIBInfoHeader(image, &info, &reason);
    LogBMP("  BMP size: %lu", static_cast<unsigned long>(info.size));
    LogBMP(info.size == 12 ? "  Format: OS/2 Bitmap" : "  Format: MS Windows bitmap");
    // The end of the data is tested before the fields are validated, so a cut header is reported
    // as such and not as a bad size or plane count.
    if (read && EOFBlob(image))
      return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
    // When the read failed, reason is already set and the short circuit keeps
    // ValidateDIBInfoHeader from replacing it.
    if (!read || (reason = ValidateDIBInfoHeader(info)) != nullptr)
      return FailReader(exception, CorruptImageError, reason, image);
    LogBMP("  Geometry: %ldx%ld", static_cast<long>(info.width), static_cast<long>(info.height));
    LogBMP("  Bits per pixel: %d", static_cast<int>(info.bits_per_pixel));
    if (const char *name = CompressionName(info.compression))
      LogBMP("  Compression: %s", name);
    else
      LogBMP("  Compression: UNKNOWN (%lu)", static_cast<unsigned long>(info.compression));
    LogBMP("  Number of colors: %lu", static_cast<unsigned long>(info.number_colors));

    // With rgb_alpha false, the fourth byte of a plain 32-bit pixel is not taken for alpha. Matte
    // then depends on a BI_BITFIELDS alpha mask.
    const DIBRowFormat format = MakeDIBRowFormat(info, false);
    image->columns = static_cast<unsigned long>(info.width);
    // A negative height marks rows stored top-down: -480 gives 480 rows here, and the sign goes on
    // to layout.top_down.
    image->rows = static_cast<unsigned long>(info.height < 0 ? -info.height : info.height);
    image->depth = 8;
    image->matte = format.matte;
    image->compression =
        info.compression == BI_RLE8 || info.compression == BI_RLE4 ? RLECompression : NoCompression;
    const bool indexed = info.bits_per_pixel <= 8;
    image->storage_class = indexed ? PseudoClass : DirectClass;
    // A count of 0 means a full table: 16 entries at 4 bits, 256 at 8.
    image->colors =
        indexed ? (info.number_colors != 0 ? info.number_colors : 1U << info.bits_per_pixel) : 0;
    // A table that would run into the pixel data is as long as the room
    // before them (OS/2 headers give no count).
    const std::size_t entry_size = info.size == 12 ? 3 : 4;
    const SignedSize table_start = info_start + info.size;
    const SignedSize pixels_start = start_position + offset_bits;
    // For example, a 12-byte header at 14 puts the table at 26. With pixels at 74 there is room
    // for 48 / 3 = 16 entries, so an 8-bit image gets 16 colours instead of 256. A gap smaller
    // than one entry still leaves one colour.
    if (indexed && pixels_start > table_start &&
        static_cast<std::uint64_t>(pixels_start - table_start) / entry_size < image->colors)
      image->colors =
          std::max<unsigned>(1, static_cast<unsigned>((pixels_start - table_start) / entry_size));
    // The header counts pixels per metre, so 3000 becomes 30 per centimetre. When both are 0 the
    // image keeps the units and resolution it had.
    if (info.x_pixels != 0 || info.y_pixels != 0)
    {
      image->units = PixelsPerCentimeterResolution;
      image->x_resolution = info.x_pixels / 100.0;
      image->y_resolution = info.y_pixels / 100.0;
    }
    std::size_t bytes_per_line;
    if (!GetDIBBytesPerLine(image->columns, info.bits_per_pixel, &bytes_per_line))
      return FailReader(exception, CorruptImageError, "NegativeOrZeroImageSize", image);
    if (indexed)
    {
      LogBMP("  Reading colormap of %ld colors", static_cast<long>(image->colors));
      // ReadDIBColorTable stores into image->colormap, so the map must be allocated first.
      if (!AllocateImageColormap(image, image->colors))
        return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
      // The seek passes over header bytes that ReadDIBInfoHeader left unread, such as the tail of
      // a header longer than the fields it knows.
      if (SeekBlob(image, table_start, SEEK_SET) < 0 || !ReadDIBColorTable(image, entry_size))
        return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
    }
    // The header's offset decides where the pixels are, so a gap behind the headers or the table
    // is skipped.
    if (SeekBlob(image, pixels_start, SEEK_SET) < 0)
      return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
    // Plain rows must all be in the file; run-length codes of a few bytes may
    // cover any number of pixels, so only the limits bound them.
    const bool encoded = image->compression == RLECompression;
    if (!CheckImageHeader(image, encoded ? 0 : bytes_per_line, encoded ? 1 : image->columns,
                          "NegativeOrZeroImageSize", exception))
      return AbortReader(image);
    if (image_info->ping && IsLastFrameInRange(image_info, image))
      break;
    DIBRowLayout layout;
    layout.columns = image->columns;
    layout.rows = image->rows;
    layout.bytes_per_line = bytes_per_line;
    layout.compression = info.compression;
    layout.top_down = info.height < 0;
    if (encoded)
      LogBMP("  Decoding RLE pixels");
    else
      LogBMP("  Reading pixels (%ld bytes)", static_cast<long>(bytes_per_line * image->rows));
    // A ping passes over plain rows the blob holds (a file, memory): it
    // reads the headers of the frames alone.
    std::size_t pixel_bytes = 0;
    // The product must be known to fit before it is compared or added to a position, hence the
    // order of these tests. If the blob does not hold all the rows, ReadDIBRows runs and reports
    // the short data.
    const bool pass_over = image_info->ping && !encoded &&
                           CheckedMultiply(bytes_per_line, layout.rows, &pixel_bytes) &&
                           pixel_bytes <= INT64_MAX &&
                           GetBlobAvailable(image) >= static_cast<SignedSize>(pixel_bytes);
    // For plain rows both ways leave the blob just behind the pixels, where a bitmap that follows
    // directly is looked for.
    const bool complete =
        pass_over
            ? SeekBlob(image, pixels_start + static_cast<SignedSize>(pixel_bytes), SEEK_SET) >= 0
            : ReadDIBRows(image, format, layout, exception);
    // An error in the rows ends the loop without failing the read: the frame and those before it
    // are still returned. A stop that left no error goes on to the tests below.
    if (!complete && exception->severity >= ErrorException)
      break;
    if (IsLastFrameInRange(image_info, image))
      break;
    // start_position stays at the array's first header while in_array is set, and previous_start
    // holds the last offset followed. After offset 500, a second 500 or a smaller one ends the
    // loop.
    if (array_offset != 0)
    {
      // A later bitmap of an array must lie past this one, or a chain that
      // points back would be read for ever.
      if (static_cast<SignedSize>(array_offset) <= start_position ||
          static_cast<SignedSize>(array_offset) <= previous_start ||
          SeekBlob(image, array_offset, SEEK_SET) < 0)
        break;
      previous_start = array_offset;
      in_array = true;
    }
    else
    {
      // Without an array the guard is the blob position: it must have moved past the start of this
      // bitmap before another is looked for.
      previous_start = std::max(previous_start, start_position);
      in_array = false;
      if (TellBlob(image) <= previous_start)
        break;
    }
    // These bytes become the type of the next pass. They are checked before a frame is appended,
    // so trailing data of another kind add no empty frame to the list.
    count = ReadBlob(image, 2, type);
    if (count != 2 || !IsBMP(type, 2))
      break;
    const NextFrameStatus status = AppendNextFrame(image_info, &image, exception);
    if (status == NextFrameStatus::Failed)
      return nullptr;
    if (status == NextFrameStatus::Stop)
      break;
  }
  LogBMP("return");
  return CloseReader(image);
}

namespace
{
// The writer's choices for one frame.
struct BMPLayout
{
  // The defaults describe an uncompressed 24-bit image behind a 40-byte header: 14 bytes of file
  // header and 40 more put the pixels at 54. A number_colors of 0 means no table.
  unsigned bits = 24, header_size = 40;
  std::uint32_t compression = BI_RGB, number_colors = 0, offset = 54;
  bool pseudo = false;
};

std::uint32_t EndpointWord(double value)
{
  // The clamp keeps the cast in range: 63 * 67108863 is 4227858369, below the 32-bit limit. A
  // coordinate of 0.64 becomes 42949672.
  return static_cast<std::uint32_t>(std::clamp(value, 0.0, 63.0) * 67108863.0);
}

// The three coordinates add up to 1, and the third is derived from the other two. SetPrimary
// divides by the sum of the words when reading, so x and y come back from their proportions.
void WritePrimary(Image *image, const PrimaryInfo &primary)
{
  WriteBlobLSBLong(image, EndpointWord(primary.x));
  WriteBlobLSBLong(image, EndpointWord(primary.y));
  WriteBlobLSBLong(image, EndpointWord(1.0 - primary.x - primary.y));
}

// The inverse of the switch at the end of ReadDIBInfoHeader, so the two must change together. An
// undefined intent gives 0, for which the reader leaves the image's intent alone.
std::uint32_t IntentWord(RenderingIntent intent)
{
  switch (intent)
  {
  case SaturationIntent:
    return 1;
  case PerceptualIntent:
    return 4;
  case AbsoluteIntent:
    return 8;
  case RelativeIntent:
    return 2;
  default:
    return 0;
  }
}
} // namespace

// The format name picks the header version; the callback then settles the layout of a frame
// completely before its first byte is written, because the header states sizes and offsets of what
// follows.
bool WriteBMPImage(const ImageInfo *image_info, Image *image)
{
  LogBMP("enter");
  unsigned version = 4;
  if (LocaleCompare(image_info->format, "BMP2") == 0)
    version = 2;
  else if (LocaleCompare(image_info->format, "BMP3") == 0)
    version = 3;
  const auto frame = [image_info, &version](Image *image)
  {
    if (!WriterColorspaceIsRGB(image))
      return FailWriter(image, ImageError, "UnableToTransformColorspace");
    LogBMP("   Writing BMP version %ld datastream", static_cast<long>(version));
    BMPLayout layout;
    // The 14-byte file header plus an information header of 12 or 40 bytes. The table and the
    // larger version 4 headers are added below.
    layout.offset = version == 2 ? 26 : 54;
    // The colour table holds at most 256 entries and no alpha, so such an image goes out as direct
    // colour. Its pixels then take 24 bits, or 32 in version 4 with matte.
    if (image->storage_class == PseudoClass &&
        (image->colors > 256 || image->colormap == nullptr || image->matte))
      image->storage_class = DirectClass;
    if (image->storage_class == PseudoClass)
    {
      layout.pseudo = true;
      // The table is as long as the bit count allows, not as the image's own. Five colours take 4
      // bits and 16 entries, so in version 3 the pixels start at 54 + 64 = 118.
      layout.bits = image->colors <= 2 ? 1 : image->colors <= 16 ? 4 : 8;
      layout.number_colors = 1U << layout.bits;
      layout.offset += (version == 2 ? 3 : 4) * layout.number_colors;
    }
    else if (version == 4 && image->matte)
    {
      layout.bits = 32;
      layout.compression = BI_BITFIELDS;
    }
    const bool intent = image->rendering_intent != UndefinedIntent || image->color_profile.length;
    const bool colour_information = intent || image->gamma != 0.0;
    if (version == 2)
      layout.header_size = 12;
    else if (version == 4 && !image->matte && !colour_information)
      version = 3;
    // Must come after the version may have dropped to 3 above. The offset already counts 40 bytes,
    // so a 124-byte header adds 84 and moves 54 to 138.
    if (version == 4)
    {
      layout.header_size = intent ? 124 : 108;
      layout.offset += layout.header_size - 40;
    }
    LogBMP("   Storage class=%s", layout.pseudo ? "PseudoClass" : "DirectClass");
    LogBMP("   Image depth=%lu", static_cast<unsigned long>(image->depth));
    LogBMP("   Matte=%s", image->matte ? "True" : "False");
    LogBMP("   BMP bits_per_pixel=%d", static_cast<int>(layout.bits));
    // Version 2 keeps sizes in 16 bits, the others in signed 32 bits.
    const unsigned long limit = version == 2 ? 32767 : INT32_MAX;
    std::size_t bytes_per_line = 0, image_size = 0;
    // bytes_per_line has to be computed before it is multiplied, which the order of the tests
    // ensures. The last test keeps offset plus image_size, the file size field, within 32 bits.
    if (image->columns > limit || image->rows > limit ||
        !GetDIBBytesPerLine(image->columns, layout.bits, &bytes_per_line) ||
        !CheckedMultiply(bytes_per_line, image->rows, &image_size) ||
        image_size > UINT32_MAX - layout.offset)
      return FailWriter(image, ImageError, "WidthOrHeightExceedsLimit");
    std::vector<unsigned char> encoded;
    // The 12-byte header has no compression field, so version 2 stays plain. Eight-bit rows are
    // run-length coded unless NoCompression was asked for.
    const bool rle = version >= 3 && layout.bits == 8 && image_info->compression != NoCompression;
    if (rle)
    {
      layout.compression = BI_RLE8;
      // The codes are collected in memory before the header is written, because their length goes
      // into it.
      if (!EncodeDIBRunLengthRows(image, encoded))
        return false;
      // The earlier limit was for plain rows. Codes can be longer: a row without repeats takes two
      // bytes per pixel.
      if (encoded.size() > UINT32_MAX - layout.offset)
        return FailWriter(image, ImageError, "WidthOrHeightExceedsLimit");
      image_size = encoded.size();
    }
    LogBMP("   Compression=%s", CompressionName(layout.compression));
    if (layout.number_colors != 0)
      LogBMP("   Number_colors=%lu", static_cast<unsigned long>(layout.number_colors));
    else
      LogBMP("   Number_colors=unspecified");
    WriteBlob(image, 2, "BM");
    WriteBlobLSBLong(image, layout.offset + image_size);
    WriteBlobLSBLong(image, 0);
    WriteBlobLSBLong(image, layout.offset);
    WriteBlobLSBLong(image, layout.header_size);
    if (version == 2)
    {
      WriteBlobLSBShort(image, image->columns);
      WriteBlobLSBShort(image, image->rows);
      WriteBlobLSBShort(image, 1);
      WriteBlobLSBShort(image, layout.bits);
    }
    else
    {
      // A positive height declares the rows bottom-up, the order in which WriteDIBRows and
      // EncodeDIBRunLengthRows deliver them.
      WriteBlobLSBLong(image, image->columns);
      WriteBlobLSBLong(image, image->rows);
      WriteBlobLSBShort(image, 1);
      WriteBlobLSBShort(image, layout.bits);
      WriteBlobLSBLong(image, layout.compression);
      WriteBlobLSBLong(image, image_size);
      WriteBlobLSBLong(image, GetDIBPixelsPerMetre(image, image->x_resolution));
      WriteBlobLSBLong(image, GetDIBPixelsPerMetre(image, image->y_resolution));
      WriteBlobLSBLong(image, layout.number_colors);
      WriteBlobLSBLong(image, layout.number_colors);
    }
    // These words bring the header to its stated length: 40 + 16 for the masks + 4 + 36 for the
    // primaries + 12 is 108, and the four words below make 124. The masks match the blue, green,
    // red, alpha bytes of ExportDIBRow.
    if (version == 4)
    {
      // Alpha is alpha (255 opaque) under its own mask, as other readers take it.
      WriteBlobLSBLong(image, 0x00FF0000);
      WriteBlobLSBLong(image, 0x0000FF00);
      WriteBlobLSBLong(image, 0x000000FF);
      WriteBlobLSBLong(image, 0xFF000000);
      WriteBlobLSBLong(image, 1); // calibrated RGB
      WritePrimary(image, image->chromaticity.red_primary);
      WritePrimary(image, image->chromaticity.green_primary);
      WritePrimary(image, image->chromaticity.blue_primary);
      for (int i = 0; i < 3; i++)
        WriteBlobLSBLong(image, 0); // gamma
      if (layout.header_size == 124)
      {
        WriteBlobLSBLong(image, IntentWord(image->rendering_intent));
        for (int i = 0; i < 3; i++)
          WriteBlobLSBLong(image, 0); // profile offset and size, reserved
      }
    }
    if (layout.pseudo)
    {
      LogBMP("  Colormap: %ld entries", static_cast<long>(layout.number_colors));
      // The table must take exactly the bytes counted into layout.offset, so the entry size
      // follows the same rule as there.
      WriteDIBColorTable(image, layout.number_colors, version == 2 ? 3 : 4);
    }
    LogBMP("  Pixels:  %lu bytes", static_cast<unsigned long>(image_size));
    if (rle)
    {
      if (WriteBlob(image, encoded.size(), encoded.data()) != encoded.size())
        return FailWriter(image, FileOpenError, "UnableToWriteFile");
    }
    else if (!WriteDIBRows(image, layout.bits, bytes_per_line))
      return false;
    return true;
  };
  if (!EncodeFrames(image_info, image, {.more = image_info->adjoin != 0, .close_first = true},
                    frame))
    return false;
  LogBMP("return");
  return true;
}

namespace
{
// BMP2 and BMP3 have no decoder: their names tell WriteBMPImage which version to write, while BMP
// reads whatever header it finds.
const FormatRow format_rows[] = {
    {.tag = "BMP",
     .description = "Microsoft Windows bitmap image",
     .decoder = ReadBMPImage,
     .encoder = WriteBMPImage,
     .magic = IsBMP,
     .adjoin = false,
     .seekable_stream = true,
     .sequential_read = true},
    {.tag = "BMP2",
     .description = "Microsoft Windows bitmap image v2",
     .module = "BMP2",
     .encoder = WriteBMPImage,
     .magic = IsBMP,
     .adjoin = false,
     .seekable_stream = true,
     .sequential_read = true},
    {.tag = "BMP3",
     .description = "Microsoft Windows bitmap image v3",
     .module = "BMP3",
     .encoder = WriteBMPImage,
     .magic = IsBMP,
     .adjoin = false,
     .seekable_stream = true,
     .sequential_read = true},
};
} // namespace

void RegisterBMPImage()
{
  RegisterFormatRows("BMP", format_rows);
}

void UnregisterBMPImage()
{
  UnregisterFormatRows(format_rows);
}
