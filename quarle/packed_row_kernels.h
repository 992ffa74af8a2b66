// The row kernel behind ImportIndexByteRow: bytes that index a colormap of 256
// entries to pixels. It comes as the fastest form the processor runs and the
// plain form, with the same results.
#ifndef QUARLE_PACKED_ROW_KERNELS_H
#define QUARLE_PACKED_ROW_KERNELS_H

#include <cstddef>

#include "quarle/image_record.h"

namespace detail
{
// pixels[x] = colormap[bytes[x]] and, unless indexes is null, indexes[x] =
// bytes[x], for x below columns; colormap has 256 entries. The fastest form
// (AVX-512 byte permutes) the processor runs.
void ImportIndexBytes(const unsigned char *bytes, std::size_t columns, const PixelPacket *colormap,
                      PixelPacket *pixels, IndexPacket *indexes);
// The portable form, with the same results.
void ImportIndexBytesPlain(const unsigned char *bytes, std::size_t columns,
                           const PixelPacket *colormap, PixelPacket *pixels, IndexPacket *indexes);
} // namespace detail

#endif
