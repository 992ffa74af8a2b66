// Images exported as plain 32-bit bitmaps, the form the clipboard carries.
#ifndef QUARLE_BITMAP_H
#define QUARLE_BITMAP_H

#include <cstddef>

#include "quarle/error.h"
#include "quarle/geometry.h"
#include "quarle/image.h"

// A bitmap of 32 bits per pixel: height rows from the top, bytes_per_line
// (width x 4) bytes apart, each pixel the four bytes of a PixelPacket in
// memory order (blue, green, red, opacity; opacity 0 is opaque). Owned by the
// caller; free it with DestroyBitmap.
struct BitmapInfo
{
  unsigned long width;
  unsigned long height;
  std::size_t bytes_per_line;
  unsigned char *pixels;
};

// The whole image as a bitmap; the image itself is first converted to RGB.
// Null, with the reason in the image's exception, for an empty image, when
// memory runs out, or when the conversion or a row read fails.
BitmapInfo *ImageToBitmap(Image *image);
// The part of the image inside geometry (clipped to the image) as a bitmap;
// an image in another colourspace is first converted to RGB. Null, with the
// reason in exception, for a region outside the image
// ("GeometryDoesNotContainImage") or one clipped to nothing
// ("GeometryDimensionsAreZero"), when memory runs out, a row read fails or the
// progress hook asks to stop.
BitmapInfo *CropImageToBitmap(Image *image, const RectangleInfo *geometry,
                              ExceptionInfo *exception);
// Frees a bitmap and its pixels; a null bitmap is ignored.
void DestroyBitmap(BitmapInfo *bitmap);

#endif
