// Scitex HandShake reader: continuous-tone pictures as CMYK images, each row
// stored as its cyan, magenta, yellow and black planes.
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/fixed_codec.h"
#include "coders/format_rows.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A size field: a decimal number after optional blanks, within 32 bits; 0
// when the field holds none.
std::uint64_t SCTSize(std::span<const unsigned char> field)
{
  std::string_view text(reinterpret_cast<const char *>(field.data()), field.size());
  while (!text.empty() && (text.front() == ' ' || text.front() == '+' || text.front() == '\0'))
    text.remove_prefix(1);
  std::uint64_t value = 0;
  if (!ParseHeaderDecimal(text, &value) || value > UINT32_MAX)
    return 0;
  return value;
}

Image *ReadSCTImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  // Name, picture type, then the fields up to the sizes and the pixel data.
  std::array<unsigned char, 2048> header{};
  if (ReadBlob(image, header.size(), header.data()) != header.size())
    return FailReader(exception, CorruptImageError, "NotASCTImageFile", image);
  const char type[3] = {static_cast<char>(header[80]), static_cast<char>(header[81]), '\0'};
  bool known = false;
  for (const char *name : {"CT", "LW", "BM", "PG", "TX"})
    known = known || LocaleNCompare(type, name, 2) == 0;
  if (!known)
    return FailReader(exception, CorruptImageError, "NotASCTImageFile", image);
  if (LocaleNCompare(type, "CT", 2) != 0)
    return FailReader(exception, CoderError, "OnlyContinuousTonePictureSupported", image);
  const std::uint64_t rows = SCTSize(std::span(header).subspan(1056, 14));
  const std::uint64_t columns = SCTSize(std::span(header).subspan(1070, 14));
  image->columns = static_cast<unsigned long>(columns);
  image->rows = static_cast<unsigned long>(rows);
  image->depth = 8;
  image->colorspace = CMYKColorspace;
  // A picture of no rows or columns has nothing to show.
  if (!CheckImageHeader(image, 4, 1, "NegativeOrZeroImageSize", exception))
    return AbortReader(image);
  if (image_info->ping)
    return CloseReader(image);
  // Each plane of a row of odd width is followed by a pad byte.
  const std::size_t plane = image->columns + (image->columns & 1);
  CoderBuffer<unsigned char> buffer = AcquireCoderBuffer<unsigned char>(4 * plane);
  if (buffer == nullptr)
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  (void)DecodeRows(
      image, image->rows, exception,
      [&](unsigned long) { return ReadBlobRow(image, 4 * plane, buffer.get()); },
      [&](unsigned long, const unsigned char *p, PixelPacket *q, IndexPacket *indexes)
      {
        const std::span<const unsigned char> row(p, 4 * plane);
        const std::span<const unsigned char> cyan = row.first(plane), magenta = row.subspan(plane),
                                             yellow = row.subspan(2 * plane),
                                             black = row.subspan(3 * plane);
        for (unsigned long x = 0; x < image->columns; x++)
          q[x] = PixelPacket{static_cast<Quantum>(MaxSample - yellow[x]),
                             static_cast<Quantum>(MaxSample - magenta[x]),
                             static_cast<Quantum>(MaxSample - cyan[x]),
                             static_cast<Quantum>(MaxSample - black[x])};
        // The indexes a CMYK image keeps hold no alpha here.
        if (indexes != nullptr)
          std::memset(indexes, 0, image->columns * sizeof(IndexPacket));
        return true;
      });
  if (EOFBlob(image))
    ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
  return CloseReader(image);
}

// The "CT" that opens a Scitex file.
bool IsSCT(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 2 && LocaleNCompare(text, "CT", 2) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "SCT",
     .description = "Scitex HandShake",
     .decoder = ReadSCTImage,
     .magic = IsSCT,
     .adjoin = false},
};
} // namespace

void RegisterSCTImage()
{
  RegisterFormatRows("SCT", format_rows);
}

void UnregisterSCTImage()
{
  UnregisterFormatRows(format_rows);
}
