// DR Halo CUT reader: run-length encoded rows of colormap indexes, the colours
// from a companion palette file or a gray ramp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/image_utility.h"
#include "quarle/utility.h"

namespace
{
// Palette files hold a 40-byte header, then 6-byte entries that never cross
// a 512-byte block.
constexpr std::size_t kPaletteHeaderSize = 40;
constexpr std::size_t kPaletteBlockSize = 512;
constexpr std::size_t kPaletteEntrySize = 6;

// The unpacked length of the first row and, from it, the bits per pixel; 0
// when the row is malformed or matches no depth.
unsigned ScanCUTFirstRow(Image *image, unsigned long width, std::size_t *unpacked)
{
  long count = ReadBlobLSBShort(image);
  std::size_t length = 0;
  for (;;)
  {
    const int header = ReadBlobByte(image);
    if (header < 0)
      return 0;
    const unsigned n = static_cast<unsigned>(header) & 0x7f;
    if (n == 0)
      break;
    length += n;
    if ((header & 0x80) != 0)
    {
      if (ReadBlobByte(image) < 0)
        return 0;
      count -= 2;
    }
    else
    {
      unsigned char literal[127];
      if (ReadBlob(image, n, literal) != n)
        return 0;
      count -= 1 + static_cast<long>(n);
    }
  }
  *unpacked = length;
  if (count != 1 || length == 0)
    return 0;
  if (8 * length == width)
    return 1;
  if (2 * length == width)
    return 4;
  if (length == width)
    return 8;
  return 0;
}

// Unpacks one row's runs into row until the ending 0 header or the end of the
// data; runs are cut to the row, literal bytes past it still read. False at
// the end of the data.
bool UnpackCUTRow(Image *image, std::span<unsigned char> row)
{
  (void)ReadBlobLSBShort(image); // byte count
  std::size_t done = 0;
  for (;;)
  {
    const int header = ReadBlobByte(image);
    if (header < 0)
      return false;
    const std::size_t n = static_cast<unsigned>(header) & 0x7f;
    if (n == 0)
      return true;
    const std::size_t room = std::min(n, row.size() - done);
    if ((header & 0x80) != 0)
    {
      const int value = ReadBlobByte(image);
      if (value < 0)
        return false;
      std::fill_n(row.begin() + static_cast<std::ptrdiff_t>(done), room,
                  static_cast<unsigned char>(value));
    }
    else
    {
      unsigned char literal[127];
      if (ReadBlob(image, n, literal) != n)
        return false;
      std::copy_n(literal, room, row.begin() + static_cast<std::ptrdiff_t>(done));
    }
    done += room;
  }
}

// Writes one packed row of indexes as row y, raising *highest to the largest
// index; false when the row could not be stored or the depth is not one of 1,
// 2, 4 and 8.
bool InsertCUTRow(unsigned bits_per_pixel, std::span<const unsigned char> row, unsigned long y,
                  Image *image, RowWriter *target, unsigned *highest, ExceptionInfo *exception)
{
  if (bits_per_pixel != 1 && bits_per_pixel != 2 && bits_per_pixel != 4 && bits_per_pixel != 8)
    return false;
  PixelPacket *q = target->Begin(y);
  if (q == nullptr)
    return false;
  IndexPacket *indexes = target->Indexes();
  const unsigned per_byte = 8 / bits_per_pixel;
  const unsigned mask = (1U << bits_per_pixel) - 1;
  for (unsigned long x = 0; x < image->columns; x++)
  {
    // The most significant bits hold the leftmost pixel.
    const std::size_t at = x / per_byte;
    const unsigned shift = 8 - bits_per_pixel * (1 + static_cast<unsigned>(x % per_byte));
    const unsigned value = at < row.size() ? (row[at] >> shift) & mask : 0;
    indexes[x] = ConstrainColormapIndex(image, value, exception);
    q[x] = image->colormap[indexes[x]];
    *highest = std::max<unsigned>(*highest, indexes[x]);
  }
  return target->End();
}

// The palette file's name for the picture's path with the given extension
// ("" for the path without its extension).
std::string CUTPaletteName(const std::string &path, const char *extension)
{
  std::size_t dot = std::string::npos;
  for (std::size_t i = path.size(); i > 0; i--)
  {
    if (path[i - 1] == '/')
      break;
    if (path[i - 1] == '.')
    {
      dot = i - 1;
      break;
    }
  }
  return path.substr(0, dot) + extension;
}

// Reads a palette file into image's colormap; false when no file opens or it
// holds no palette.
bool ReadCUTPalette(Image *image, const std::string &path, ExceptionInfo *exception, bool *failed)
{
  std::FILE *file = nullptr;
  for (const char *extension : {".PAL", ".pal", ""})
  {
    const std::string name = CUTPaletteName(path, extension);
    if (name == path)
      continue;
    file = std::fopen(name.c_str(), "rb");
    if (file != nullptr)
      break;
  }
  if (file == nullptr)
    return false;
  // The largest palette a colormap takes (256 entries, 1536 bytes, and the
  // block ends it skips) ends well within this.
  std::vector<unsigned char> bytes(kPaletteHeaderSize + 2 * kPaletteBlockSize * 4, 0);
  const std::size_t length = std::fread(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  if (length < kPaletteHeaderSize || bytes[0] != 'A' || bytes[1] != 'H')
    return false;
  auto word = [&](std::size_t at) { return static_cast<unsigned>(bytes[at] | bytes[at + 1] << 8); };
  const unsigned maximum_index = word(12);
  if (maximum_index == 0)
    return false;
  unsigned maxima[3] = {word(14), word(16), word(18)};
  for (unsigned &m : maxima)
    if (m == 0)
      m = 255;
  const unsigned long entries = ConstrainColormapCount(maximum_index + 1ULL);
  if (!AllocateImageColormap(image, entries))
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    *failed = true;
    return false;
  }
  std::size_t at = kPaletteHeaderSize;
  for (unsigned long i = 0; i < entries; i++)
  {
    if (at % kPaletteBlockSize > kPaletteBlockSize - kPaletteEntrySize)
      at = (at / kPaletteBlockSize + 1) * kPaletteBlockSize;
    Quantum value[3];
    for (int k = 0; k < 3; k++)
    {
      const unsigned v = word(at + 2 * static_cast<std::size_t>(k));
      const unsigned m = maxima[k];
      const unsigned long scaled = m == 255 ? v : (v * 255UL + m / 2) / m;
      value[k] = static_cast<Quantum>(std::min<unsigned long>(scaled, 255));
    }
    image->colormap[i] = PixelPacket{value[2], value[1], value[0], FullyOpaque};
    at += kPaletteEntrySize;
  }
  return true;
}

Image *ReadCUTImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  const unsigned width = ReadBlobLSBShort(image);
  const unsigned height = ReadBlobLSBShort(image);
  const unsigned reserved = ReadBlobLSBShort(image);
  if (EOFBlob(image) || width == 0 || height == 0 || reserved != 0)
    return FailReader(exception, CorruptImageError, "NotACUTImageFile", image);
  image->columns = width;
  image->rows = height;
  image->depth = 8;
  image->storage_class = PseudoClass;
  // Each row takes at least its byte count, a run and the ending 0 byte.
  if (!CheckImageHeader(image, 5, width, "NotACUTImageFile", exception))
    return AbortReader(image);
  std::size_t unpacked = 0;
  const unsigned bits_per_pixel = ScanCUTFirstRow(image, width, &unpacked);
  if (bits_per_pixel == 0)
    return FailReader(exception, CorruptImageError, "NotACUTImageFile", image);
  bool failed = false;
  const bool palette = ReadCUTPalette(image, image_info->filename, exception, &failed);
  if (failed)
    return AbortReader(image);
  if (!palette && !AllocateImageColormap(image, 256))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  std::vector<unsigned char> row(unpacked);
  if (SeekBlob(image, 6, SEEK_SET) != 6)
    return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  unsigned highest = 0;
  bool stored = true;
  {
    RowWriter target(image);
    for (unsigned long y = 0; y < image->rows && stored; y++)
    {
      std::fill(row.begin(), row.end(), 0);
      if (!UnpackCUTRow(image, row))
        break;
      stored = InsertCUTRow(bits_per_pixel, row, y, image, &target, &highest, exception);
    }
  }
  if (!stored)
    return FailReader(exception, CorruptImageError, "UnableToReadImageData", image);
  // Two gray levels without a palette are black and white.
  if (!palette && highest <= 1 && image->colors > 1)
  {
    image->colormap[1] = PixelPacket{MaxSample, MaxSample, MaxSample, FullyOpaque};
    if (!SyncImage(image))
      return FailReader(exception, CorruptImageError, "UnableToReadImageData", image);
  }
  if (EOFBlob(image))
    return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  return CloseReader(image);
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "CUT", .description = "DR Halo", .decoder = ReadCUTImage, .seekable_stream = true},
};
} // namespace

void RegisterCUTImage()
{
  RegisterFormatRows("CUT", format_rows);
}

void UnregisterCUTImage()
{
  UnregisterFormatRows(format_rows);
}
