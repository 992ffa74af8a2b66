// Chunk bytes of the PNG module: big-endian fields, whole chunks with their
// CRC for the MNG and JNG writers, and the box fields of MNG chunks.
#include <cstdint>
#include <cstring>

#include <libdeflate.h>

#include "coders/png_private.h"
#include "quarle/blob.h"
#include "quarle/log.h"

// Turns values into the bytes of a chunk and reads signed box fields back. The Store functions
// fill memory the caller provides, while WritePNGLong and WritePNGChunk send bytes to the image's
// blob and report whether all of them were accepted. A chunk payload is therefore laid out in a
// buffer first, then passed to WritePNGChunk, which frames it. On the reading side, the box and
// pair readers share GetPNGLong and the helpers that sign and add its result.
bool WritePNGLong(Image *image, std::uint32_t value)
{
  unsigned char bytes[4];
  StorePNGLong(bytes, value);
  return WriteBlob(image, 4, bytes) == 4;
}

void StorePNGLong(unsigned char *bytes, std::uint32_t value)
{
  bytes[0] = static_cast<unsigned char>(value >> 24);
  bytes[1] = static_cast<unsigned char>(value >> 16);
  bytes[2] = static_cast<unsigned char>(value >> 8);
  bytes[3] = static_cast<unsigned char>(value);
}

void StorePNGShort(unsigned char *bytes, std::uint16_t value)
{
  bytes[0] = static_cast<unsigned char>(value >> 8);
  bytes[1] = static_cast<unsigned char>(value);
}

// Copies exactly four bytes, so type needs no terminator and none is stored.
void StorePNGType(unsigned char *bytes, const char *type)
{
  std::memcpy(bytes, type, 4);
}

void LogPNGChunk(bool logging, const char *type, unsigned long length)
{
  if (logging)
    LogEvent(CoderEvent, kPNGModule, "LogPNGChunk", __LINE__,
             "  Writing %c%c%c%c chunk, length: %lu", type[0], type[1], type[2], type[3], length);
}

// The length field counts only data, while the CRC covers the type and data but not the length.
// The writes stop at the first short one and return false; bytes already written stay in the blob.
bool WritePNGChunk(Image *image, const char *type, std::span<const unsigned char> data)
{
  LogPNGChunk(IsEventLogged(CoderEvent), type, static_cast<unsigned long>(data.size()));
  unsigned char head[8];
  StorePNGLong(head, static_cast<std::uint32_t>(data.size()));
  StorePNGType(head + 4, type);
  std::uint32_t crc = libdeflate_crc32(0, head + 4, 4);
  if (!data.empty())
    crc = libdeflate_crc32(crc, data.data(), data.size());
  return WriteBlob(image, 8, head) == 8 &&
         (data.empty() || WriteBlob(image, data.size(), data.data()) == data.size()) &&
         WritePNGLong(image, crc);
}

// Fills nine bytes: x, y, then the unit flag. With known units the values become pixels per metre,
// so 72 per inch gives 2834.65, stored as 2835. Otherwise the numbers are only rounded and the
// flag is 0.
void StorePNGResolution(const Image *image, unsigned char *data)
{
  double x = image->x_resolution, y = image->y_resolution;
  unsigned char unit = 1;
  if (image->units == PixelsPerInchResolution)
  {
    x *= 39.37007874015747; // 100 / 2.54
    y *= 39.37007874015747;
  }
  else if (image->units == PixelsPerCentimeterResolution)
  {
    x *= 100.0;
    y *= 100.0;
  }
  else
    unit = 0;
  StorePNGLong(data, static_cast<std::uint32_t>(x + 0.5));
  StorePNGLong(data + 4, static_cast<std::uint32_t>(y + 0.5));
  data[8] = unit;
}

// Fills 32 bytes, x before y for each point, scaled by 100000: 0.3127 is stored as 31270.
void StorePNGChromaticity(const ChromaticityInfo &chromaticity, unsigned char *data)
{
  const PrimaryInfo *points[] = {&chromaticity.white_point, &chromaticity.red_primary,
                                 &chromaticity.green_primary, &chromaticity.blue_primary};
  for (int i = 0; i < 4; i++)
  {
    StorePNGLong(data + 8 * i, static_cast<std::uint32_t>(points[i]->x * 100000.0 + 0.5));
    StorePNGLong(data + 8 * i + 4, static_cast<std::uint32_t>(points[i]->y * 100000.0 + 0.5));
  }
}

std::uint32_t GetPNGLong(const unsigned char *bytes)
{
  // Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of an int.
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

namespace
{
// A signed 32-bit field; a delta added to a previous value saturates at the
// 32-bit bounds instead of wrapping.
long SignedPNGLong(const unsigned char *bytes)
{
  // The 32-bit cast comes first so that FF FF FF FF gives -1 even where long has 64 bits.
  return static_cast<long>(static_cast<std::int32_t>(GetPNGLong(bytes)));
}

long AddDelta(long previous, long delta)
{
  // Summed in 64 bits because long may have only 32.
  const std::int64_t sum = std::int64_t{previous} + delta;
  if (sum > INT32_MAX)
    return INT32_MAX;
  if (sum < INT32_MIN)
    return INT32_MIN;
  return static_cast<long>(sum);
}
} // namespace

// Reads 16 bytes in the order left, right, top, bottom. previous matters only when delta is set.
MngBox ReadMNGBox(const MngBox &previous, bool delta, const unsigned char *bytes)
{
  MngBox box{SignedPNGLong(bytes), SignedPNGLong(bytes + 4), SignedPNGLong(bytes + 8),
             SignedPNGLong(bytes + 12)};
  if (delta)
  {
    box.left = AddDelta(previous.left, box.left);
    box.right = AddDelta(previous.right, box.right);
    box.top = AddDelta(previous.top, box.top);
    box.bottom = AddDelta(previous.bottom, box.bottom);
  }
  return box;
}

// With delta set, x and y must already hold the previous values.
void ReadMNGPair(long *x, long *y, bool delta, const unsigned char *bytes)
{
  const long new_x = SignedPNGLong(bytes);
  const long new_y = SignedPNGLong(bytes + 4);
  *x = delta ? AddDelta(*x, new_x) : new_x;
  *y = delta ? AddDelta(*y, new_y) : new_y;
}

// Boxes that don't overlap give crossed edges: 0 to 10 with 20 to 30 yields left 20, right 10.
MngBox IntersectMNGBox(const MngBox &a, const MngBox &b)
{
  return MngBox{a.left > b.left ? a.left : b.left, a.right < b.right ? a.right : b.right,
                a.top > b.top ? a.top : b.top, a.bottom < b.bottom ? a.bottom : b.bottom};
}
