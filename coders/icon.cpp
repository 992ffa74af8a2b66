// Microsoft icon and cursor reader: a directory of entries, each a bitmap
// (colour rows and a 1-bit transparency mask) or a PNG image.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "coders/bmp_codec.h"
#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/read_write.h"
#include "quarle/format.h"
#include "quarle/list.h"
#include "quarle/utility.h"

namespace
{
// Reads an icon or cursor file into a list of frames, one for each directory entry it decodes.
// ReadICONImage checks the file header, collects the size and offset of the entries, and adds up
// the pixels their own headers announce through EntryPixels before it decodes anything. It then
// seeks to each entry in turn, looks at the first eight bytes and hands the data to the PNG or the
// bitmap decoder. The directory has to be read whole first, because the later steps move the
// blob's position by absolute offset.
struct IconEntry
{
  std::uint32_t size = 0, offset = 0;
};

// Assembles a little-endian value byte by byte, so neither alignment nor the host's byte order
// matters. There is no bounds check: the caller must make sure that at + 3 lies inside data.
std::uint32_t LSBLong(std::span<const unsigned char> data, std::size_t at)
{
  return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
         static_cast<std::uint32_t>(data[at + 2]) << 16 |
         static_cast<std::uint32_t>(data[at + 3]) << 24;
}

unsigned LSBShort(std::span<const unsigned char> data, std::size_t at)
{
  return static_cast<unsigned>(data[at] | data[at + 1] << 8);
}

// Copies the pixels of a decoded PNG entry into the frame; false with the
// reason in exception.
bool ReadPNGEntry(Image *image, std::span<const unsigned char> data, ExceptionInfo *exception)
{
  ImageInfo *info = CloneImageInfo(nullptr);
  std::snprintf(info->filename, MaxTextSize, "PNG:entry");
  std::snprintf(info->format, MaxTextSize, "PNG");
  // The nested decode reports into a record of its own, which is copied to the caller's below.
  // Warnings are thus passed on even when a picture came back.
  ExceptionInfo local;
  InitializeExceptionInfo(&local);
  Image *png = BlobToImage(info, data.data(), data.size(), &local);
  DestroyImageInfo(info);
  if (local.severity != UndefinedException)
    ThrowException(exception, local.severity, local.reason, local.description);
  DestroyExceptionInfo(&local);
  if (png == nullptr)
    return false;
  // The frame takes the PNG's real size, not the one in the icon directory. The row copy below
  // relies on both images having the same width.
  image->columns = png->columns;
  image->rows = png->rows;
  image->matte = png->matte;
  image->storage_class = DirectClass;
  bool ok = CheckImageHeader(image, 0, 1, "NegativeOrZeroImageSize", exception);
  auto fill = [&](unsigned long y, PixelPacket *q, IndexPacket *)
  {
    const PixelPacket *p =
        AcquireImagePixels(png, 0, static_cast<long>(y), png->columns, 1, exception);
    if (p == nullptr)
      return false;
    std::memcpy(q, p, image->columns * sizeof(PixelPacket));
    return true;
  };
  if (ok)
    (void)DecodeRows(image, image->rows, exception, fill);
  DestroyImageList(png);
  return ok;
}

// Decodes a bitmap entry: its info header, colour table, colour rows and
// mask rows. False with the reason in exception.
bool ReadBitmapEntry(Image *image, std::span<const unsigned char> data, bool ping,
                     ExceptionInfo *exception)
{
  // The fields read below reach up to byte 35, so 40 bytes cover them all. The declared header
  // size also has to fit the data, since the colour table is located from it.
  if (data.size() < 40 || LSBLong(data, 0) < 40 || LSBLong(data, 0) > data.size())
  {
    ThrowException(exception, CorruptImageError, "ImproperImageHeader", image->filename);
    return false;
  }
  const std::uint32_t header_size = LSBLong(data, 0);
  const auto width = static_cast<std::int32_t>(LSBLong(data, 4));
  const auto height = static_cast<std::int32_t>(LSBLong(data, 8));
  const unsigned bits = LSBShort(data, 14);
  const std::uint32_t compression = LSBLong(data, 16);
  const std::uint32_t number_colors = LSBLong(data, 32);
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
  {
    ThrowException(exception, CorruptImageError, "NotAnICOImageFile", image->filename);
    return false;
  }
  if (compression != BI_RGB)
  {
    ThrowException(exception, CorruptImageError, "UnrecognizedImageCompression", image->filename);
    return false;
  }
  // The height counts the colour rows and the mask rows.
  const std::int64_t rows = (height < 0 ? -static_cast<std::int64_t>(height) : height) / 2;
  // Halving turns a height of 1 or -1 into 0 rows, which is refused here along with a plain 0. A
  // height of 64 gives 32 rows. The height was widened before negation, so the smallest 32-bit
  // value cannot overflow.
  if (width <= 0 || rows == 0)
  {
    ThrowException(exception, CorruptImageError, "NegativeOrZeroImageSize", image->filename);
    return false;
  }
  image->columns = static_cast<unsigned long>(width);
  image->rows = static_cast<unsigned long>(rows);
  image->depth = 8;
  image->matte = 1;
  image->storage_class = DirectClass;
  std::size_t bytes_per_line = 0, mask_bytes_per_line = 0;
  (void)GetDIBBytesPerLine(image->columns, bits, &bytes_per_line);
  (void)GetDIBBytesPerLine(image->columns, 1, &mask_bytes_per_line);
  std::size_t table = 0;
  if (bits <= 8)
  {
    // The header's colour count when it is one the bits can index.
    image->colors =
        number_colors != 0 && number_colors <= (1U << bits) ? number_colors : 1U << bits;
    // Each table entry takes four bytes. With 4 bits a pixel, a header count of 0 or 17 falls back
    // to 16 colours and a 64-byte table.
    table = 4 * static_cast<std::size_t>(image->colors);
    if (!AllocateImageColormap(image, image->colors))
    {
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
      return false;
    }
    image->storage_class = DirectClass;
  }
  // Computed in 128 bits so that huge dimensions cannot wrap round to a small end. A 32 by 32
  // entry at 4 bits a pixel has a 40-byte header, a 64-byte table and 32 rows of 16 bytes, and so
  // ends its colours at 616.
  const unsigned __int128 colour_end = static_cast<unsigned __int128>(header_size) + table +
                                       static_cast<unsigned __int128>(bytes_per_line) * rows;
  if (colour_end > data.size())
  {
    ThrowException(exception, CorruptImageError, "InsufficientImageDataInFile", image->filename);
    return false;
  }
  if (!CheckImageHeader(image, 0, 1, "NegativeOrZeroImageSize", exception))
    return false;
  if (bits <= 8)
    for (unsigned i = 0; i < image->colors; i++)
    {
      const unsigned char *p = data.data() + header_size + 4 * i;
      image->colormap[i] = PixelPacket{p[0], p[1], p[2], FullyOpaque};
    }
  // A ping stops here with size and colour table set, after the same header and length checks as a
  // full read.
  if (ping)
    return true;
  const std::size_t colour_start = header_size + table;
  // The narrowing is exact, as colour_end was found to be no larger than the data. For the same
  // reason the subtraction in the mask test cannot go below zero.
  const std::size_t mask_start = static_cast<std::size_t>(colour_end);
  // A missing mask leaves the pixels opaque.
  const bool have_mask =
      static_cast<unsigned __int128>(mask_bytes_per_line) * image->rows <= data.size() - mask_start;
  DIBRowFormat format;
  format.bits = bits;
  if (bits == 16)
    format = MakeSixteenBitFormat(false);
  bool use_mask = bits != 32;
  if (bits == 32)
  {
    // Alpha rules unless every alpha byte is 0, when the mask does.
    bool alpha = false;
    // The fourth byte of each pixel is its alpha. Rows of 32-bit pixels need no padding, so steps
    // of four stay aligned from one row to the next.
    for (std::size_t i = colour_start + 3; i < mask_start && !alpha; i += 4)
      alpha = data[i] != 0;
    format = MakeThirtyTwoBitFormat(alpha);
    use_mask = !alpha;
  }
  // Recorded without giving up: the colour rows are complete and still get decoded. An entry ruled
  // by its alpha does not need the mask, so its absence goes unreported.
  if (use_mask && !have_mask)
    ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
  const bool top_down = height < 0;
  (void)DecodeRows(
      image, image->rows, exception,
      [&](unsigned long y, PixelPacket *q, IndexPacket *)
      {
        // A positive height means the rows are stored bottom up: with 32 rows, y = 0 reads stored
        // row 31. The mask rows follow the same order and use the same r.
        const std::size_t r = top_down ? y : image->rows - 1 - y;
        ImportDIBRow(format, data.subspan(colour_start + r * bytes_per_line, bytes_per_line),
                     image->columns, image, q, nullptr, exception);
        if (use_mask && have_mask)
        {
          // The leftmost pixel is the highest bit of a mask byte. For x = 10 this reads byte 1 and
          // shifts by 5; a set bit makes the pixel transparent.
          const unsigned char *mask = data.data() + mask_start + r * mask_bytes_per_line;
          for (unsigned long x = 0; x < image->columns; x++)
            q[x].opacity =
                ((mask[x >> 3] >> (7 - (x & 7))) & 1) != 0 ? FullyTransparent : FullyOpaque;
        }
        return true;
      });
  return true;
}

// The pixels an entry decodes to, from the header at its start: a PNG's IHDR,
// or a bitmap's info header (whose height counts the mask rows too) but no
// more than its bytes hold at one bit a pixel, since a bitmap cut short is
// refused before its pixels are made; 0 when the entry holds neither.
std::uint64_t EntryPixels(Image *image, const IconEntry &entry, SignedSize blob_size)
{
  // 24 bytes reach the end of a PNG's width and height, at 16 to 23, and cover a bitmap's at 4 to
  // 11.
  unsigned char header[24];
  if (entry.offset >= blob_size || SeekBlob(image, entry.offset, SEEK_SET) < 0 ||
      ReadBlob(image, sizeof(header), header) != sizeof(header))
    return 0;
  const std::span<const unsigned char> bytes(header);
  if (std::memcmp(header, "\211PNG\r\n\032\n", 8) == 0)
  {
    const std::uint64_t width =
        std::uint64_t{header[16]} << 24 | header[17] << 16 | header[18] << 8 | header[19];
    const std::uint64_t height =
        std::uint64_t{header[20]} << 24 | header[21] << 16 | header[22] << 8 | header[23];
    // Two factors below 2^32 cannot overflow the 64-bit product.
    return width * height;
  }
  const auto width = static_cast<std::int32_t>(LSBLong(bytes, 4));
  const auto height = static_cast<std::int32_t>(LSBLong(bytes, 8));
  if (width <= 0)
    return 0;
  const std::int64_t rows = (height < 0 ? -static_cast<std::int64_t>(height) : height) / 2;
  // A 1000-byte entry that claims 60000 by 60000 pixels counts as 8000, so a false header alone
  // cannot get the whole file refused.
  return std::min(static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(rows),
                  std::uint64_t{entry.size} * 8);
}
} // namespace

Image *ReadICONImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  const unsigned reserved = ReadBlobLSBShort(image);
  const unsigned resource_type = ReadBlobLSBShort(image);
  // As a signed value, a count above 32767 turns negative and fails the lower bound below.
  const auto count = static_cast<std::int16_t>(ReadBlobLSBShort(image));
  if (EOFBlob(image) || reserved != 0 || (resource_type != 1 && resource_type != 2) || count < 1 ||
      count > 256)
    return FailReader(exception, CorruptImageError, "NotAnICOImageFile", image);
  std::vector<IconEntry> entries(static_cast<std::size_t>(count));
  for (IconEntry &entry : entries)
  {
    unsigned char bytes[16];
    if (ReadBlob(image, sizeof(bytes), bytes) != sizeof(bytes))
      return FailReader(exception, CorruptImageError, "NotAnICOImageFile", image);
    // Only size and offset are kept from the 16 bytes; dimensions and depth come from the entry's
    // own header.
    entry.size = LSBLong(bytes, 8);
    entry.offset = LSBLong(bytes, 12);
  }
  const SignedSize blob_size = GetBlobSize(image);
  // Every entry may name the same large picture: the frames the directory
  // asks for must fit the limits in all before the first is decoded.
  unsigned __int128 pixels = 0;
  for (std::size_t i = 0; i < entries.size(); i++)
  {
    pixels += EntryPixels(image, entries[i], blob_size);
    // Stops after the last requested entry: subimage 3 with subrange 2 ends at i = 4. Entries
    // before subimage are counted too, because the loop below decodes from the first one on.
    if (image_info->subrange != 0 && i >= image_info->subimage + image_info->subrange - 1)
      break;
  }
  // Clamped rather than cut, so an enormous sum cannot reach the limit check as a small number.
  const std::uint64_t total = pixels > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(pixels);
  if (!CheckDelegateFrames(1, total, 1, 0, image->filename, exception))
    return AbortReader(image);
  std::vector<unsigned char> held;
  for (std::size_t i = 0; i < entries.size(); i++)
  {
    if (i > 0)
    {
      const NextFrameStatus status = AppendNextFrame(image_info, &image, exception);
      if (status == NextFrameStatus::Failed)
        return nullptr;
      if (status == NextFrameStatus::Stop)
        break;
    }
    // The entry's bytes, as many as the file holds.
    const IconEntry &entry = entries[i];
    // An entry of 5000 bytes at offset 1000 in a 4000-byte file yields 3000. An offset at or past
    // the end yields 0, which the next test refuses.
    const std::size_t length =
        entry.offset < blob_size
            ? static_cast<std::size_t>(std::min<SignedSize>(entry.size, blob_size - entry.offset))
            : 0;
    const unsigned char *bytes = nullptr;
    // At least eight bytes are required because the signature comparison below reads that many.
    if (length >= 8 && SeekBlob(image, entry.offset, SEEK_SET) >= 0)
    {
      if (GetBlobStreamType(image) != MemoryStream)
        held.resize(length);
      bytes = ReadBlobRow(image, length, held.data());
    }
    if (bytes == nullptr)
    {
      ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
      // With no earlier frame the read fails. Otherwise the empty frame just appended is dropped
      // and the earlier ones are returned, with the error recorded. An entry that is present but
      // fails to decode discards the whole list instead.
      if (image->previous == nullptr)
        return AbortReader(image);
      DeleteImageFromList(&image);
      break;
    }
    const std::span<const unsigned char> data(bytes, length);
    // Only the last frame of the range may skip its pixels; bitmaps before it are decoded in full.
    const bool ping = image_info->ping && IsLastFrameInRange(image_info, image);
    const bool png = std::memcmp(bytes, "\211PNG\r\n\032\n", 8) == 0;
    const bool ok =
        png ? ReadPNGEntry(image, data, exception) : ReadBitmapEntry(image, data, ping, exception);
    if (!ok)
      return AbortReader(image);
    if (IsLastFrameInRange(image_info, image))
      break;
  }
  return CloseReader(image);
}

namespace
{
// All three names share one decoder and offer no encoder. The stream must be seekable because
// entries are reached by their offsets.
const FormatRow format_rows[] = {
    {.tag = "CUR",
     .description = "Microsoft icon",
     .module = "CUR",
     .decoder = ReadICONImage,
     .adjoin = false,
     .seekable_stream = true},
    {.tag = "ICO",
     .description = "Microsoft icon",
     .decoder = ReadICONImage,
     .adjoin = false,
     .seekable_stream = true},
    {.tag = "ICON",
     .description = "Microsoft icon",
     .decoder = ReadICONImage,
     .adjoin = false,
     .seekable_stream = true},
};
} // namespace

void RegisterICONImage()
{
  RegisterFormatRows("ICON", format_rows);
}

void UnregisterICONImage()
{
  UnregisterFormatRows(format_rows);
}
