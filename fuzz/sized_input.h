// The settings of a fuzz input for a format whose reader takes its size from
// the caller (raw samples, YUV, MONO, MAP): three leading bytes choose the
// size and the sample layout, the rest is the file. Shared by the harness,
// which reads them, and the seed writer, which writes them.
#ifndef QUARLE_FUZZ_SIZED_INPUT_H
#define QUARLE_FUZZ_SIZED_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "quarle/image.h"
#include "quarle/utility.h"

namespace fuzz
{
// Bytes in front of the file.
constexpr std::size_t kSizedPrefix = 3;
// Sides up to this: a frame of 64x64 samples is read in microseconds, and
// larger sides exercise no other path.
constexpr unsigned long kMaxSizedSide = 64;

struct SizedInput
{
  unsigned long columns = 1;
  unsigned long rows = 1;
  unsigned long depth = 8;
  InterlaceType interlace = NoInterlace;
  EndianType endian = MSBEndian;
  bool row_chroma = false; // YUV chroma on every row ("2x1"), else the reader's default
};

// The tags whose readers need a size from the caller and read their samples
// from the data.
inline bool IsSizedTag(const std::string &tag)
{
  for (const char *sized : {"GRAY", "R", "C", "G", "M", "B", "Y", "O", "K", "RGB", "RGBA", "CMYK",
                            "CMYKA", "YUV", "UYVY", "PAL", "MONO", "MAP"})
    if (tag == sized)
      return true;
  return false;
}

// The settings the first kSizedPrefix bytes give (the defaults for a shorter
// input). Partition interlace is never chosen: it reads files beside the
// named one, and a fuzz input is a blob.
inline SizedInput ReadSizedPrefix(const std::uint8_t *data, std::size_t size)
{
  SizedInput input;
  if (size < kSizedPrefix)
    return input;
  input.columns = 1 + data[0] % kMaxSizedSide;
  input.rows = 1 + data[1] % kMaxSizedSide;
  input.depth = (data[2] & 1) != 0 ? 16 : 8;
  const InterlaceType interlaces[] = {NoInterlace, LineInterlace, PlaneInterlace};
  input.interlace = interlaces[((data[2] >> 1) & 3) % 3];
  input.endian = (data[2] & 8) != 0 ? LSBEndian : MSBEndian;
  input.row_chroma = (data[2] & 16) != 0;
  return input;
}

// The prefix that ReadSizedPrefix reads back as input.
inline std::string WriteSizedPrefix(const SizedInput &input)
{
  const int interlace = input.interlace == LineInterlace    ? 1
                        : input.interlace == PlaneInterlace ? 2
                                                            : 0;
  std::string prefix(kSizedPrefix, '\0');
  prefix[0] = static_cast<char>((input.columns - 1) % kMaxSizedSide);
  prefix[1] = static_cast<char>((input.rows - 1) % kMaxSizedSide);
  prefix[2] = static_cast<char>((input.depth == 16 ? 1 : 0) | interlace << 1 |
                                (input.endian == LSBEndian ? 8 : 0) | (input.row_chroma ? 16 : 0));
  return prefix;
}

// Gives the options the size and sample layout of input.
inline void ApplySizedInput(const SizedInput &input, ImageInfo *info)
{
  const std::string size = std::to_string(input.columns) + "x" + std::to_string(input.rows);
  (void)CloneString(&info->size, size.c_str());
  info->depth = input.depth;
  info->interlace = input.interlace;
  info->endian = input.endian;
  if (input.row_chroma)
    (void)CloneString(&info->sampling_factor, "2x1");
}
} // namespace fuzz

#endif
