// Bytes of bitmap files written by the tests themselves (little-endian words,
// info headers, whole BMP files) and the pixels read back as text.
#ifndef TESTS_CODERS_BITMAP_BYTES_H
#define TESTS_CODERS_BITMAP_BYTES_H

#include <cstdint>
#include <string>

#include "quarle/quarle.h"
#include "tests/common/byte_words.h"

namespace bitmap_bytes
{
using byte_words::LE16;
using byte_words::LE32;

// A 40-byte info header.
inline std::string InfoHeader(std::int32_t width, std::int32_t height, unsigned bits,
                              std::uint32_t compression = 0, std::uint32_t colors = 0,
                              unsigned planes = 1)
{
  return LE32(40) + LE32(static_cast<std::uint32_t>(width)) +
         LE32(static_cast<std::uint32_t>(height)) + LE16(planes) + LE16(bits) + LE32(compression) +
         LE32(0) + LE32(2835) + LE32(2835) + LE32(colors) + LE32(0);
}

// Colour table entries of 4 (or 3) bytes: blue, green, red.
inline std::string Entry(unsigned red, unsigned green, unsigned blue, bool four = true)
{
  std::string e = {static_cast<char>(blue), static_cast<char>(green), static_cast<char>(red)};
  return four ? e + '\0' : e;
}

// A BMP file: file header, info header, colour table and pixel data; the
// file-size field is the real size plus size_error.
inline std::string BMPFile(const std::string &info, const std::string &table,
                           const std::string &pixels, int size_error = 0)
{
  const std::uint32_t offset = static_cast<std::uint32_t>(14 + info.size() + table.size());
  const auto size = static_cast<std::uint32_t>(offset + pixels.size() + size_error);
  return "BM" + LE32(size) + LE32(0) + LE32(offset) + info + table + pixels;
}
// "red,green,blue,opacity" of one pixel.
inline std::string PixelText(const Image *image, long x, long y)
{
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  const PixelPacket p = AcquireOnePixel(image, x, y, &exception);
  DestroyExceptionInfo(&exception);
  return std::to_string(p.red) + "," + std::to_string(p.green) + "," + std::to_string(p.blue) +
         "," + std::to_string(p.opacity);
}
} // namespace bitmap_bytes

#endif
