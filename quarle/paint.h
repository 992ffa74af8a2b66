// Paint operations: flood fills of a connected region with a colour, a pattern
// or an opacity, and the replacement of every pixel of one colour.
#ifndef QUARLE_PAINT_H
#define QUARLE_PAINT_H

#include "quarle/draw.h"

// Fills the region connected to (x, y) with the settings' fill colour, or
// their fill pattern. FloodfillMethod fills the pixels that match target;
// any other method those that match neither target nor the fill colour. True
// when it filled; false for a start outside the image, a fill colour that
// matches the target, or memory that runs out (recorded in the image).
bool ColorFloodfillImage(Image *image, const DrawInfo *draw_info, PixelPacket target, long x,
                         long y, PaintMethod method);
// Sets the opacity of the region connected to (x, y); true when it filled.
bool MatteFloodfillImage(Image *image, PixelPacket target, unsigned int opacity, long x, long y,
                         PaintMethod method);
// Replaces every pixel (or colormap entry) that matches target by fill; true.
bool OpaqueImage(Image *image, PixelPacket target, PixelPacket fill);
// Gives every pixel that matches target the opacity (adding an opaque matte
// channel first when the image has none); true.
bool TransparentImage(Image *image, PixelPacket target, unsigned int opacity);

#endif
