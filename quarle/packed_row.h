// Rows of packed 8-bit RGB and RGBA samples to and from pixels: the byte
// shuffles behind the 8-bit quantum layouts and the RGB coders; and rows of
// 8-bit colormap indexes.
#ifndef QUARLE_PACKED_ROW_H
#define QUARLE_PACKED_ROW_H

#include <cstddef>

#include "quarle/image.h"

// Samples in file order (red, green, blue) to pixels, every pixel made opaque.
// samples holds 3 x columns bytes; the buffers must not overlap.
void ImportRGBRow(const unsigned char *samples, std::size_t columns, PixelPacket *pixels);

// As ImportRGBRow, but each pixel keeps the opacity it has.
void ImportRGBRowKeepOpacity(const unsigned char *samples, std::size_t columns,
                             PixelPacket *pixels);

// Pixels to samples in file order (red, green, blue): 3 x columns bytes.
void ExportRGBRow(const PixelPacket *pixels, std::size_t columns, unsigned char *samples);

// Samples red, green, blue, alpha (255 opaque) to pixels, whose opacity is
// 255 - alpha. samples holds 4 x columns bytes; the buffers must not overlap.
void ImportRGBARow(const unsigned char *samples, std::size_t columns, PixelPacket *pixels);

// Samples in the order blue, green, red (as BMP stores them) to pixels, every
// pixel made opaque. samples holds 3 x columns bytes; no overlap.
void ImportBGRRow(const unsigned char *samples, std::size_t columns, PixelPacket *pixels);

// Samples blue, green, red, alpha (255 opaque) to pixels whose opacity is
// 255 - alpha; with alpha false the fourth byte is passed over and every pixel
// made opaque. samples holds 4 x columns bytes; no overlap.
void ImportBGRARow(const unsigned char *samples, std::size_t columns, PixelPacket *pixels,
                   bool alpha);

// Pixels to samples red, green, blue, alpha (alpha = 255 - opacity).
void ExportRGBARow(const PixelPacket *pixels, std::size_t columns, unsigned char *samples);

// Bytes that are indexes into a colormap of at least 256 entries (so that
// every byte is a valid index) to pixels, and to indexes unless indexes is
// null.
void ImportIndexByteRow(const unsigned char *bytes, std::size_t columns,
                        const PixelPacket *colormap, PixelPacket *pixels, IndexPacket *indexes);

#endif
