// Drawing on an image: the QVG interpreter, one traced primitive list at a
// time, clip paths and patterns stored by the interpreter, an image through an
// affine transform, the over rule every drawing routine composites with, and
// the clip mask made from an image's own clipping path.
#ifndef QUARLE_RENDER_H
#define QUARLE_RENDER_H

#include "quarle/draw.h"

// Interprets the settings' QVG text (or the file an "@" text names) on the
// image; 1 on success, 0 on failure with the reason in the image's exception.
// The settings are not changed.
bool DrawImage(Image *image, const DrawInfo *draw_info);
// Draws one traced primitive list with the settings; true on success.
bool DrawPrimitive(Image *image, const DrawInfo *draw_info, const PrimitiveInfo *primitive_info);
// Renders the clip path stored under name into the image's clip mask (black
// inside, white outside); false when the definition is missing or fails.
bool DrawClipPath(Image *image, const DrawInfo *draw_info, const char *name);
// Makes the image's clipping path (its "8BIM:1999,2998" attribute) its clip
// mask, decoded and negated; false when there is no path, it cannot be decoded
// (the reason is in the image's exception) or its size differs.
[[nodiscard]] bool ClipImage(Image *image);
// Renders the pattern stored under name into a new image placed in *pattern
// (replacing the image there); false when the definition is missing or fails.
bool DrawPatternPath(Image *image, const DrawInfo *draw_info, const char *name, Image **pattern);
// Lays source over image through the transform (over rule). False, with the
// reason in the image's exception, for a transform that cannot be inverted.
bool DrawAffineImage(Image *image, const Image *source, const AffineMatrix *affine);
// The over rule: source colour with opacity source_opacity over the
// destination colour with destination_opacity (0 opaque .. 255 transparent),
// each result rounded; the colour is not divided by the resulting coverage.
inline void AlphaCompositePixel(const PixelPacket *source, double source_opacity,
                                const PixelPacket *destination, double destination_opacity,
                                PixelPacket *result)
{
  const double s = source_opacity;
  const double d = destination_opacity;
  const double cover = (MaxSample - d) * s / MaxSample;
  auto blend = [&](double a, double b)
  { return static_cast<Quantum>((a * (MaxSample - s) + b * cover) / MaxSample + 0.5); };
  const Quantum red = blend(source->red, destination->red);
  const Quantum green = blend(source->green, destination->green);
  const Quantum blue = blend(source->blue, destination->blue);
  const Quantum opacity = static_cast<Quantum>(MaxSample - ((MaxSample - s) + cover) + 0.5);
  result->red = red;
  result->green = green;
  result->blue = blue;
  result->opacity = opacity;
}

namespace detail
{
// DrawImage for a text taken from data (a stored clip-path or pattern body):
// a leading "@" never names a file.
bool DrawDefinition(Image *image, const DrawInfo *draw_info);
} // namespace detail

#endif
