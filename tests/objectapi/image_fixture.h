// Small object-API images made in memory for the image-handle tests.
#ifndef QUARLE_TESTS_OBJECTAPI_IMAGE_FIXTURE_H
#define QUARLE_TESTS_OBJECTAPI_IMAGE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "objectapi/Image.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "tests/common/pixel_fixture.h"

namespace image_fixture
{
// A handle on an image of columns x rows from red, green, blue byte triples,
// row by row.
inline Quarle::Image MakeHandle(unsigned int columns, unsigned int rows,
                                const std::vector<unsigned char> &rgb)
{
  auto pixel = [&](unsigned long x, unsigned long y)
  {
    const unsigned char *p = &rgb[3 * (y * columns + x)];
    return fixture::Rgba(p[0], p[1], p[2]);
  };
  return Quarle::Image(fixture::MakeImage(columns, rows, pixel).release());
}

// An image of one colour.
inline Quarle::Image MakeUniform(unsigned int columns, unsigned int rows, unsigned char red,
                                 unsigned char green, unsigned char blue)
{
  std::vector<unsigned char> rgb;
  rgb.reserve(std::size_t{columns} * rows * 3);
  for (unsigned int i = 0; i < columns * rows; i++)
  {
    rgb.push_back(red);
    rgb.push_back(green);
    rgb.push_back(blue);
  }
  return MakeHandle(columns, rows, rgb);
}

// The pixel at x, y as "#RRGGBB" (through the core, not the handle's accessors).
inline std::string PixelText(const Quarle::Image &image, long x, long y)
{
  ScopedException exception;
  const PixelPacket p = AcquireOnePixel(image.constImage(), x, y, exception.get());
  char text[16];
  std::snprintf(text, sizeof(text), "#%02X%02X%02X", p.red, p.green, p.blue);
  return text;
}

// True when the format registry has a decoder for the tag.
inline bool HasDecoder(const char *tag)
{
  ScopedException exception;
  const QuarleInfo *info = GetQuarleInfo(tag, exception.get());
  return info != nullptr && info->decoder != nullptr;
}

#define SKIP_WITHOUT_XC()                                                                          \
  do                                                                                               \
  {                                                                                                \
    if (!image_fixture::HasDecoder("XC"))                                                          \
      GTEST_SKIP() << "the XC format has no decoder";                                              \
  } while (0)
} // namespace image_fixture

#endif
