// PSX TIM reader: PlayStation textures of 4, 8, 16 or 24 bits per pixel with
// an optional colour lookup table; blocks may follow one another.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/list.h"
#include "quarle/utility.h"

namespace
{
constexpr std::uint32_t kTIMIdentifier = 0x10;
constexpr std::uint32_t kTIMHasCLUT = 0x08;

// A 16-bit colour word: five bits each of red, green and blue from the low
// bits up; bit 15 (the transparency flag) is not shown.
PixelPacket TIMColor(unsigned word)
{
  return PixelPacket{static_cast<Quantum>(((word >> 10) & 0x1f) << 3),
                     static_cast<Quantum>(((word >> 5) & 0x1f) << 3),
                     static_cast<Quantum>((word & 0x1f) << 3), FullyOpaque};
}

unsigned TIMBitsPerPixel(std::uint32_t flags)
{
  switch (flags & 0x07)
  {
  case 1:
    return 8;
  case 2:
    return 16;
  case 3:
    return 24;
  default:
    return 4;
  }
}

// Stores one row of data into the frame's pixels (or indexes).
void StoreTIMRow(Image *image, unsigned bits_per_pixel, std::span<const unsigned char> data,
                 PixelPacket *q, IndexPacket *indexes, ExceptionInfo *exception)
{
  for (unsigned long x = 0; x < image->columns; x++)
  {
    switch (bits_per_pixel)
    {
    case 4:
    {
      // Two indexes per byte, the left pixel in the low nibble.
      const unsigned index = (data[x / 2] >> ((x & 1) * 4)) & 0x0f;
      indexes[x] = ConstrainColormapIndex(image, index, exception);
      q[x] = image->colormap[indexes[x]];
      break;
    }
    case 8:
      indexes[x] = ConstrainColormapIndex(image, data[x], exception);
      q[x] = image->colormap[indexes[x]];
      break;
    case 16:
      q[x] = TIMColor(static_cast<unsigned>(data[2 * x] | data[2 * x + 1] << 8));
      break;
    default:
      q[x] = PixelPacket{data[3 * x + 2], data[3 * x + 1], data[3 * x], FullyOpaque};
      break;
    }
  }
}

Image *ReadTIMImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  if (ReadBlobLSBLong(image) != kTIMIdentifier || EOFBlob(image))
    return FailReader(exception, CorruptImageError, "NotATIMImageFile", image);
  // Ends the sequence at a frame the data cannot hold: a later frame is
  // dropped with the reason recorded, a first one fails the read.
  auto end_short = [&](const char *reason) -> bool
  {
    if (image->previous == nullptr)
      return false;
    ThrowException(exception, CorruptImageError, reason, image->filename);
    DeleteImageFromList(&image);
    return true;
  };
  for (;;)
  {
    const std::uint32_t flags = ReadBlobLSBLong(image);
    const unsigned bits_per_pixel = TIMBitsPerPixel(flags);
    std::vector<PixelPacket> clut;
    if ((flags & kTIMHasCLUT) != 0)
    {
      const std::uint32_t clut_length = ReadBlobLSBLong(image);
      unsigned char rectangle[8];
      (void)ReadBlob(image, sizeof(rectangle), rectangle);
      clut.resize(bits_per_pixel == 8 ? 256 : 16);
      for (PixelPacket &entry : clut)
        entry = TIMColor(ReadBlobLSBShort(image));
      // A table of several palettes shows the first; the image block
      // follows the whole table.
      const std::uint64_t used = 12 + 2 * clut.size();
      if (clut_length > used &&
          SeekBlob(image, static_cast<SignedSize>(clut_length - used), SEEK_CUR) < 0)
        return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
    }
    (void)ReadBlobLSBLong(image); // block length
    (void)ReadBlobLSBLong(image); // x, y
    const unsigned width = ReadBlobLSBShort(image);
    const unsigned height = ReadBlobLSBShort(image);
    if (EOFBlob(image))
    {
      if (end_short("UnexpectedEndOfFile"))
        break;
      return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
    }
    // The width counts 16-bit units.
    image->columns = width * 16UL / bits_per_pixel;
    image->rows = height;
    image->depth = 8;
    image->storage_class = bits_per_pixel <= 8 ? PseudoClass : DirectClass;
    // Each row holds width 16-bit units.
    const std::size_t row_bytes = 2 * static_cast<std::size_t>(width);
    if (!CheckImageHeader(image, 2ULL * width, image->columns == 0 ? 1 : image->columns,
                          "NegativeOrZeroImageSize", exception))
    {
      if (image->previous == nullptr)
        return AbortReader(image);
      DeleteImageFromList(&image);
      break;
    }
    if (bits_per_pixel <= 8)
    {
      // Without a lookup table the indexes show through a gray ramp.
      const unsigned long colors = clut.empty() ? (bits_per_pixel == 8 ? 256 : 16) : clut.size();
      if (!AllocateImageColormap(image, colors))
        return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
      for (std::size_t i = 0; i < clut.size(); i++)
        image->colormap[i] = clut[i];
    }
    if (image_info->ping && IsLastFrameInRange(image_info, image))
      break;
    const std::uint64_t length = static_cast<std::uint64_t>(row_bytes) * height;
    CoderBuffer<unsigned char> data(ReadBlobBlock(image, length));
    if (data == nullptr)
    {
      if (GetBlobAvailable(image) < 0)
        return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
      if (end_short("UnexpectedEndOfFile"))
        break;
      return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
    }
    const std::span<const unsigned char> rows(data.get(), static_cast<std::size_t>(length));
    auto fill = [&](unsigned long y, PixelPacket *q, IndexPacket *indexes)
    {
      StoreTIMRow(image, bits_per_pixel, rows.subspan(y * row_bytes, row_bytes), q, indexes,
                  exception);
      return true;
    };
    const RowsEnd end = DecodeRows(image, image->rows, exception, fill);
    if (end == RowsEnd::Refused)
      return RefuseReader(exception, image);
    const NextFrameStatus next =
        EndReaderFrame(image_info, &image, exception,
                       [&] { return ReadBlobLSBLong(image) == kTIMIdentifier && !EOFBlob(image); });
    if (next == NextFrameStatus::Failed)
      return nullptr;
    if (next == NextFrameStatus::Stop)
      break;
  }
  return CloseReader(image);
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "TIM", .description = "PSX TIM", .decoder = ReadTIMImage},
};
} // namespace

void RegisterTIMImage()
{
  RegisterFormatRows("TIM", format_rows);
}

void UnregisterTIMImage()
{
  UnregisterFormatRows(format_rows);
}
