// Drawing on an image: the QVG interpreter, one traced primitive list at a
// time, clip paths and patterns stored by the interpreter, an image through an
// affine transform, and the over rule every drawing routine composites with.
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
// Renders the pattern stored under name into a new image placed in *pattern
// (replacing the image there); false when the definition is missing or fails.
bool DrawPatternPath(Image *image, const DrawInfo *draw_info, const char *name, Image **pattern);
// Lays source over image through the transform (over rule). False, with the
// reason in the image's exception, for a transform that cannot be inverted.
bool DrawAffineImage(Image *image, const Image *source, const AffineMatrix *affine);
// The over rule: source colour with opacity source_opacity over the
// destination colour with destination_opacity (0 opaque .. 255 transparent),
// each result rounded; the colour is not divided by the resulting coverage.
void AlphaCompositePixel(const PixelPacket *source, double source_opacity,
                         const PixelPacket *destination, double destination_opacity,
                         PixelPacket *result);

namespace detail
{
// DrawImage for a text taken from data (a stored clip-path or pattern body):
// a leading "@" never names a file.
bool DrawDefinition(Image *image, const DrawInfo *draw_info);
} // namespace detail

#endif
