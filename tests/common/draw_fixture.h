// Canvases for the drawing tests: a plain image of one colour, a QVG text drawn
// on it, and the pixels read back.
#ifndef TESTS_COMMON_DRAW_FIXTURE_H
#define TESTS_COMMON_DRAW_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "tests/common/pixel_fixture.h"
#include "quarle/quarle.h"

namespace fixture
{
// A columns x rows image of one colour (white unless given).
inline ImagePtr Canvas(unsigned long columns, unsigned long rows,
                       PixelPacket colour = Rgba(255, 255, 255))
{
  return MakeImage(columns, rows, std::vector<PixelPacket>(columns * rows, colour));
}

// Settings with the default options and the given QVG text.
inline DrawInfoPtr Settings(const std::string &qvg)
{
  DrawInfoPtr draw_info(CloneDrawInfo(nullptr, nullptr));
  CloneString(&draw_info->primitive, qvg.c_str());
  return draw_info;
}

// Draws qvg on image; answers DrawImage's result.
inline bool Draw(Image *image, const std::string &qvg)
{
  DrawInfoPtr draw_info = Settings(qvg);
  return DrawImage(image, draw_info.get());
}

inline PixelPacket PixelAt(const Image *image, long x, long y)
{
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  const PixelPacket pixel = AcquireOnePixel(image, x, y, &exception);
  DestroyExceptionInfo(&exception);
  return pixel;
}

// The reason text recorded in the image, or "".
inline std::string Reason(const Image *image)
{
  return image->exception.reason != nullptr ? image->exception.reason : "";
}
inline std::string Description(const Image *image)
{
  return image->exception.description != nullptr ? image->exception.description : "";
}
} // namespace fixture

#endif
