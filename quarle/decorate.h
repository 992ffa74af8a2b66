// Edge decorations: an ornamental bevelled frame, a plain border, and raised
// or sunken edges drawn into the image itself.
#ifndef QUARLE_DECORATE_H
#define QUARLE_DECORATE_H

#include <cstdint>

#include "quarle/image.h"

// Size of the framed result, offset of the image inside it, and the widths of
// the inner and outer bevels.
struct FrameInfo
{
  std::int32_t width;
  std::int32_t height;
  std::int32_t x;
  std::int32_t y;
  std::int32_t inner_bevel;
  std::int32_t outer_bevel;
};

// A new image: the image inside a frame of its matte colour with an outer and
// an inner bevel. Null with an OptionError in exception for a negative bevel,
// a frame smaller than the image plus its bevels, or offsets smaller than the
// bevels.
Image *FrameImage(const Image *image, const FrameInfo *frame_info, ExceptionInfo *exception);
// A new image: the image inside a plain border of its border colour, width
// pixels left and right and height pixels above and below; null with the
// reason in exception.
Image *BorderImage(const Image *image, const RectangleInfo *border_info, ExceptionInfo *exception);
// Lightens the top and left edges and darkens the bottom and right ones (the
// reverse when raise is false), width and height pixels deep, in place. False
// with an OptionError in the image's exception when the edges would meet.
bool RaiseImage(Image *image, const RectangleInfo *raise_info, bool raise);

#endif
