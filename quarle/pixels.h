// Caller pixel arrays: copying rectangles of an image to and from plain arrays
// described by a channel map ("RGB", "CMYKA", "I", ...) and an element type,
// and building a new image from such an array.
#ifndef QUARLE_PIXELS_H
#define QUARLE_PIXELS_H

#include "quarle/image.h"

// The element type of a caller's array. Integer elements carry the 8-bit
// sample widened (v x 257, v x 16843009); real elements carry v / 255.
enum StorageType
{
  CharPixel = 0,    // unsigned 8-bit
  ShortPixel = 1,   // unsigned 16-bit
  IntegerPixel = 2, // unsigned 32-bit
  LongPixel = 3,    // unsigned 32-bit
  FloatPixel = 4,   // single precision, 0.0 to 1.0
  DoublePixel = 5   // double precision, 0.0 to 1.0
};

// Writes the rows x columns pixels at (x, y) into pixels, each as the samples
// the map's letters name (R, G, B, A opacity, I intensity, C, M, Y, K; any
// case), row by row. True when every row was written. False, with the reason
// in exception, for a letter outside that set ("UnrecognizedPixelMap"), a
// C, M, Y or K letter on an image that is not CMYK
// ("ColorSeparatedImageRequired"), a storage type outside the enumeration, or
// a row that cannot be read (the rows before it are written).
[[nodiscard]] bool ExportImagePixels(const Image *image, long x, long y, unsigned long columns,
                                     unsigned long rows, const char *map, StorageType type,
                                     void *pixels, ExceptionInfo *exception);

// Reads rows x columns pixels from pixels into the rectangle at (x, y). "A"
// sets matte; C, M, Y and K make the image CMYK; "I" gives it a 256-entry gray
// colormap and reads colormap indexes. Real elements are clamped to 0.0..1.0.
// True when every row was committed; false, with the reason in the image's
// exception, for a bad map or storage type (the image is then left alone) or
// a row that cannot be fetched or committed.
[[nodiscard]] bool ImportImagePixels(Image *image, long x, long y, unsigned long columns,
                                     unsigned long rows, const char *map, StorageType type,
                                     const void *pixels);

// A new image of columns x rows holding the array (a background-coloured,
// opaque image first); null with the reason in exception, whose severity is
// cleared first. Both sizes must be non-zero ("NonzeroWidthAndHeightRequired").
Image *ConstituteImage(unsigned long columns, unsigned long rows, const char *map, StorageType type,
                       const void *pixels, ExceptionInfo *exception);

#endif
