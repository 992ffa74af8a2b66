// Seattle Film Works SFW reader: a baseline JPEG stream with remapped marker
// codes and no Huffman tables, repaired in memory and decoded upside down.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/embedded_image.h"
#include "coders/format_rows.h"
#include "quarle/blob.h"
#include "quarle/read_write.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/resource.h"
#include "quarle/transform.h"
#include "quarle/utility.h"

namespace
{
// The Huffman table segment of the repaired stream: the typical tables of
// ITU-T T.81 Annex K.3 (tables K.3 to K.6), each as its class and
// identifier, the 16 code counts by length and the values.
constexpr std::array<unsigned char, 420> kHuffmanSegment = {
    0xFF, 0xC4, 0x01, 0xA2,
    // DC luminance (K.3)
    0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
    // DC chrominance (K.4)
    0x01, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
    // AC luminance (K.5)
    0x10, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D, 0x01, 0x02, 0x03, 0x00, 0x04, 0x11,
    0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91,
    0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09,
    0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57,
    0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77,
    0x78, 0x79, 0x7A, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4,
    0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2,
    0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8,
    0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA,
    // AC chrominance (K.6)
    0x11, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77, 0x00, 0x01, 0x02, 0x03, 0x11, 0x04,
    0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14,
    0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16,
    0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56,
    0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76,
    0x77, 0x78, 0x79, 0x7A, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94,
    0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2,
    0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9,
    0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
    0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};

constexpr unsigned char kStartPattern[] = {0xFF, 0xC8, 0xFF, 0xD0};
constexpr unsigned char kEndPattern[] = {0xFF, 0xC9};

// The first position at or after start where the whole pattern stands, or
// the buffer's size when there is none.
std::size_t SFWScan(std::span<const unsigned char> data, std::size_t start,
                    std::span<const unsigned char> pattern)
{
  if (data.size() < pattern.size())
    return data.size();
  for (std::size_t i = start; i + pattern.size() <= data.size(); i++)
    if (std::memcmp(data.data() + i, pattern.data(), pattern.size()) == 0)
      return i;
  return data.size();
}

// Rewrites the code after the 0xFF at position to its JPEG code.
void TranslateSFWMarker(std::span<unsigned char> data, std::size_t position)
{
  unsigned char &code = data[position + 1];
  switch (code)
  {
  case 0xA0:
    code = 0xC0;
    break;
  case 0xA4:
    code = 0xC4;
    break;
  case 0xC8:
    code = 0xD8;
    break;
  case 0xC9:
    code = 0xD9;
    break;
  case 0xCA:
    code = 0xDA;
    break;
  case 0xCB:
    code = 0xDB;
    break;
  case 0xD0:
    code = 0xE0;
    break;
  default:
    break;
  }
}

// Records the reason with the file name; the decoder's failure after the
// first image is gone.
Image *FailSFW(ExceptionInfo *exception, ExceptionType severity, const char *reason,
               const char *filename)
{
  ThrowException(exception, severity, reason, filename);
  return nullptr;
}

// The whole blob; stops at its end whatever size it claims. Empty with
// *reason set (a resource limit) when it cannot be read whole.
std::vector<unsigned char> ReadWholeBlob(Image *image, const char **reason)
{
  std::vector<unsigned char> data;
  const SignedSize size = GetBlobSize(image);
  if (size > 0)
  {
    unsigned char *block = ReadBlobBlock(image, static_cast<std::uint64_t>(size));
    if (block != nullptr)
    {
      data.assign(block, block + size);
      ReleaseMemory(&block);
      return data;
    }
  }
  // A stream without a size (a device, a pipe) is read up to its end, within
  // the time limit and what working memory leaves.
  const SignedSize available = GetWorkingMemoryAvailable();
  unsigned char buffer[65536];
  for (;;)
  {
    if (TimeLimitReached())
    {
      *reason = "TimeLimitExceeded";
      return {};
    }
    const std::size_t n = ReadBlob(image, sizeof(buffer), buffer);
    if (n == 0)
      break;
    if (available >= 0 && data.size() + n > static_cast<std::uint64_t>(available))
    {
      *reason = "MemoryAllocationFailed";
      return {};
    }
    data.insert(data.end(), buffer, buffer + n);
  }
  return data;
}

Image *ReadSFWImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  const char *limit = nullptr;
  std::vector<unsigned char> data = ReadWholeBlob(image, &limit);
  if (limit != nullptr)
    return FailReader(exception, ResourceLimitError, limit, image);
  if (data.size() < 3 || LocaleNCompare(reinterpret_cast<const char *>(data.data()), "SFW", 3) != 0)
    return FailReader(exception, CorruptImageError, "NotASFWImageFile", image);
  char filename[MaxTextSize];
  CopyFixedText(filename, image->filename);
  CloseBlob(image);
  DestroyImageList(image);
  const std::span<unsigned char> buffer(data);
  // The start of image, its application segment with room for the JFIF
  // identifier and version, and each segment's length: all within the data.
  const std::size_t start = SFWScan(buffer, 0, kStartPattern);
  if (start + 13 > buffer.size())
    return FailSFW(exception, CorruptImageError, "NotASFWImageFile", filename);
  TranslateSFWMarker(buffer, start);
  TranslateSFWMarker(buffer, start + 2);
  std::memcpy(buffer.data() + start + 6, "JFIF\0\1\0", 7);
  std::size_t marker = start + 2;
  for (;;)
  {
    const std::size_t length =
        static_cast<std::size_t>(buffer[marker + 2]) << 8 | buffer[marker + 3];
    marker += 2 + length;
    if (marker + 4 > buffer.size())
      return FailSFW(exception, CorruptImageError, "NotASFWImageFile", filename);
    TranslateSFWMarker(buffer, marker);
    if (buffer[marker + 1] == 0xDA)
      break;
  }
  const std::size_t scan = marker;
  const std::size_t end = SFWScan(buffer, scan - 1, kEndPattern);
  if (end >= buffer.size())
    return FailSFW(exception, CorruptImageError, "NotASFWImageFile", filename);
  TranslateSFWMarker(buffer, end);
  const char *file_failure = nullptr;
  Image *picture = ReadEmbeddedImage(
      image_info, "jpeg",
      {buffer.subspan(start, scan - start), kHuffmanSegment, buffer.subspan(scan, end + 2 - scan)},
      exception, &file_failure);
  if (file_failure != nullptr)
    return FailSFW(exception, FileOpenError, file_failure, filename);
  if (picture == nullptr)
    return nullptr;
  ScopedException flip_exception;
  Image *flipped = FlipImage(picture, flip_exception.get());
  if (flipped == nullptr)
    return picture;
  CopyFixedText(flipped->filename, filename);
  DestroyImageList(picture);
  return flipped;
}

// A single-image file's "SFW94" header.
bool IsSFW(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 5 && LocaleNCompare(text, "SFW94", 5) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "SFW",
     .description = "Seattle Film Works",
     .decoder = ReadSFWImage,
     .magic = IsSFW,
     .adjoin = false},
};
} // namespace

void RegisterSFWImage()
{
  RegisterFormatRows("SFW", format_rows);
}

void UnregisterSFWImage()
{
  UnregisterFormatRows(format_rows);
}
