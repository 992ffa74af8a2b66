// The row kernels behind packed_row.h: packed 8-bit RGB, BGR, RGBA and BGRA
// samples to and from pixels, and bytes that index a colormap of 256 entries
// to pixels. Each comes as X, the fastest form the processor runs (chosen at
// every call), and XPlain, the portable form with the same results; the
// buffers of a call never overlap.
#ifndef QUARLE_PACKED_ROW_KERNELS_H
#define QUARLE_PACKED_ROW_KERNELS_H

#include <cstddef>

#include "quarle/image_record.h"

namespace packed_row
{
// Samples red, green, blue (3 x columns bytes) to pixels made opaque.
void ImportRGB(const unsigned char *samples, std::size_t columns, PixelPacket *pixels);
void ImportRGBPlain(const unsigned char *samples, std::size_t columns, PixelPacket *pixels);

// As ImportRGB, but each pixel keeps the opacity it has.
void ImportRGBKeepOpacity(const unsigned char *samples, std::size_t columns, PixelPacket *pixels);
void ImportRGBKeepOpacityPlain(const unsigned char *samples, std::size_t columns,
                               PixelPacket *pixels);

// Pixels to samples red, green, blue.
void ExportRGB(const PixelPacket *pixels, std::size_t columns, unsigned char *samples);
void ExportRGBPlain(const PixelPacket *pixels, std::size_t columns, unsigned char *samples);

// Samples red, green, blue, alpha (255 opaque) to pixels whose opacity is
// 255 - alpha.
void ImportRGBA(const unsigned char *samples, std::size_t columns, PixelPacket *pixels);
void ImportRGBAPlain(const unsigned char *samples, std::size_t columns, PixelPacket *pixels);

// Samples blue, green, red to pixels made opaque.
void ImportBGR(const unsigned char *samples, std::size_t columns, PixelPacket *pixels);
void ImportBGRPlain(const unsigned char *samples, std::size_t columns, PixelPacket *pixels);

// Samples blue, green, red, alpha to pixels whose opacity is 255 - alpha;
// with alpha false the fourth byte is passed over and the pixels made opaque.
void ImportBGRA(const unsigned char *samples, std::size_t columns, PixelPacket *pixels, bool alpha);
void ImportBGRAPlain(const unsigned char *samples, std::size_t columns, PixelPacket *pixels,
                     bool alpha);

// Pixels to samples red, green, blue, alpha (alpha = 255 - opacity).
void ExportRGBA(const PixelPacket *pixels, std::size_t columns, unsigned char *samples);
void ExportRGBAPlain(const PixelPacket *pixels, std::size_t columns, unsigned char *samples);

// pixels[x] = colormap[bytes[x]] and, unless indexes is null, indexes[x] =
// bytes[x], for x below columns; colormap has 256 entries.
void ImportIndexBytes(const unsigned char *bytes, std::size_t columns, const PixelPacket *colormap,
                      PixelPacket *pixels, IndexPacket *indexes);
void ImportIndexBytesPlain(const unsigned char *bytes, std::size_t columns,
                           const PixelPacket *colormap, PixelPacket *pixels, IndexPacket *indexes);
} // namespace packed_row

#endif
