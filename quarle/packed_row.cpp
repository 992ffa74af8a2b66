// Rows of packed 8-bit RGB and RGBA samples to and from pixels, and rows of
// colormap index bytes, by the kernels of packed_row_kernels.
#include "quarle/packed_row.h"

#include "quarle/packed_row_kernels.h"

// Like the other functions here, it hands its buffers on unchecked, so the caller answers for
// their sizes; with columns 0 nothing is read or written.
void ImportRGBRow(const unsigned char *samples, std::size_t columns, PixelPacket *pixels)
{
  packed_row::ImportRGB(samples, columns, pixels);
}

void ImportRGBRowKeepOpacity(const unsigned char *samples, std::size_t columns, PixelPacket *pixels)
{
  // The opacity bytes already in pixels are read back and kept, so they must be set before this
  // call.
  packed_row::ImportRGBKeepOpacity(samples, columns, pixels);
}

void ExportRGBRow(const PixelPacket *pixels, std::size_t columns, unsigned char *samples)
{
  packed_row::ExportRGB(pixels, columns, samples);
}

void ImportRGBARow(const unsigned char *samples, std::size_t columns, PixelPacket *pixels)
{
  packed_row::ImportRGBA(samples, columns, pixels);
}

void ImportBGRRow(const unsigned char *samples, std::size_t columns, PixelPacket *pixels)
{
  packed_row::ImportBGR(samples, columns, pixels);
}

void ImportBGRARow(const unsigned char *samples, std::size_t columns, PixelPacket *pixels,
                   bool alpha)
{
  packed_row::ImportBGRA(samples, columns, pixels, alpha);
}

void ExportRGBARow(const PixelPacket *pixels, std::size_t columns, unsigned char *samples)
{
  packed_row::ExportRGBA(pixels, columns, samples);
}

void ImportIndexByteRow(const unsigned char *bytes, std::size_t columns,
                        const PixelPacket *colormap, PixelPacket *pixels, IndexPacket *indexes)
{
  // The whole colormap may be loaded even when bytes uses few entries: the AVX-512 form reads all
  // 256 once columns reaches 64, so a shorter colormap would be overrun.
  packed_row::ImportIndexBytes(bytes, columns, colormap, pixels, indexes);
}
