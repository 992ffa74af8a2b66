// Alias/Wavefront RLA reader: a 740-byte header, a table of scanline offsets
// and one run-length encoded record per channel of each scanline.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
constexpr std::size_t kRLAHeaderSize = 740;
constexpr std::size_t kRLADescriptionOffset = 272;
constexpr std::size_t kRLADescriptionSize = 128;

std::int16_t SignedShort(std::span<const unsigned char> p)
{
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] << 8 | p[1]));
}

// Sets one channel of a pixel: red, green, blue, then opacity from every
// further (matte) channel.
void SetRLAChannel(PixelPacket *pixel, unsigned channel, unsigned char value)
{
  switch (channel)
  {
  case 0:
    pixel->red = value;
    break;
  case 1:
    pixel->green = value;
    break;
  case 2:
    pixel->blue = value;
    break;
  default:
    pixel->opacity = static_cast<Quantum>(MaxSample - value);
    break;
  }
}

// Decodes the channel records of one scanline into row. The sample counter
// runs on over the whole image, each sample landing at its column modulo the
// width.
void DecodeRLAScanline(Image *image, unsigned channels, std::span<PixelPacket> row,
                       std::uint64_t *counter)
{
  const std::uint64_t columns = row.size();
  auto put = [&](unsigned channel, unsigned char value)
  {
    SetRLAChannel(&row[static_cast<std::size_t>(*counter % columns)], channel, value);
    (*counter)++;
  };
  for (unsigned channel = 0; channel < channels; channel++)
  {
    long length = ReadBlobMSBShort(image);
    while (length > 0)
    {
      const int byte = ReadBlobByte(image);
      if (byte < 0)
        return;
      length--;
      if (length == 0)
        break;
      const int count = byte > 127 ? byte - 256 : byte;
      if (count < 0)
      {
        for (int i = 0; i < -count; i++)
        {
          const int value = ReadBlobByte(image);
          if (value < 0)
            return;
          length--;
          put(channel, static_cast<unsigned char>(value));
        }
      }
      else
      {
        const int value = ReadBlobByte(image);
        if (value < 0)
          return;
        length--;
        for (int i = 0; i <= count; i++)
          put(channel, static_cast<unsigned char>(value));
      }
    }
  }
}

Image *ReadRLAImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  std::array<unsigned char, kRLAHeaderSize> header{};
  if (ReadBlob(image, header.size(), header.data()) != header.size())
    return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
  const std::span<const unsigned char> fields(header);
  // The active window: left, right, bottom, top, each edge inside it (a
  // 512-column window runs from 0 to 511).
  const long columns =
      static_cast<long>(SignedShort(fields.subspan(10))) - SignedShort(fields.subspan(8)) + 1;
  const long rows =
      static_cast<long>(SignedShort(fields.subspan(14))) - SignedShort(fields.subspan(12)) + 1;
  const unsigned color_channels = SignedShort(fields.subspan(20)) == 0
                                      ? 3
                                      : static_cast<std::uint16_t>(fields[20] << 8 | fields[21]);
  const unsigned matte_channels = static_cast<std::uint16_t>(fields[22] << 8 | fields[23]);
  const unsigned channels = color_channels + matte_channels;
  // The column of each sample is taken modulo the width, and a window of no
  // size holds no rows.
  if (columns <= 0 || rows <= 0)
    return FailReader(exception, CorruptImageError, "NegativeOrZeroImageSize", image);
  image->columns = static_cast<unsigned long>(columns);
  image->rows = static_cast<unsigned long>(rows);
  image->depth = 8;
  image->matte = matte_channels != 0;
  // Each scanline holds an offset and, per channel, a length and a run.
  if (!CheckImageHeader(image, 4 + 4ULL * channels, image->columns, "NegativeOrZeroImageSize",
                        exception))
    return AbortReader(image);
  if (image_info->ping)
    return CloseReader(image);
  const auto description = fields.subspan(kRLADescriptionOffset, kRLADescriptionSize);
  if (description[0] != 0)
  {
    std::string text(description.begin(), description.end());
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    if (!SetImageAttribute(image, "comment", text.c_str()))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  }
  CoderBuffer<unsigned char> table(ReadBlobBlock(image, 4ULL * image->rows));
  if (table == nullptr)
  {
    if (GetBlobAvailable(image) >= 0)
      return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  }
  const std::span<const unsigned char> offsets(table.get(), 4 * image->rows);
  std::uint64_t counter = 0;
  const SignedSize blob_size = GetBlobSize(image);
  bool lost = false;
  for (unsigned long y = 0; y < image->rows; y++)
  {
    // The table starts with the bottom row.
    const std::span<const unsigned char> entry = offsets.subspan(4 * (image->rows - 1 - y), 4);
    const std::uint32_t offset = static_cast<std::uint32_t>(entry[0]) << 24 |
                                 static_cast<std::uint32_t>(entry[1]) << 16 |
                                 static_cast<std::uint32_t>(entry[2]) << 8 | entry[3];
    // A scanline that is not in the file is lost; the others still read.
    if ((blob_size > 0 && offset >= static_cast<std::uint64_t>(blob_size)) ||
        SeekBlob(image, offset, SEEK_SET) < 0)
    {
      lost = true;
      continue;
    }
    PixelPacket *q = GetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
    if (q == nullptr)
      break;
    DecodeRLAScanline(image, channels, std::span<PixelPacket>(q, image->columns), &counter);
    if (!SyncImagePixels(image))
      break;
    if (!ReportRowProgress(image, LoadImageTag, static_cast<long>(y), exception))
      break;
  }
  if (lost || EOFBlob(image))
    ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
  return CloseReader(image);
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "RLA",
     .description = "Alias/Wavefront image",
     .decoder = ReadRLAImage,
     .adjoin = false},
};
} // namespace

void RegisterRLAImage()
{
  RegisterFormatRows("RLA", format_rows);
}

void UnregisterRLAImage()
{
  UnregisterFormatRows(format_rows);
}
