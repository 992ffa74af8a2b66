// The row kernels of the median filter for windows of 3 x 3 and 5 x 5: each
// output sample is the middle one of its channel's window.
#ifndef QUARLE_NEIGHBOURHOOD_KERNELS_H
#define QUARLE_NEIGHBOURHOOD_KERNELS_H

#include <cstddef>

#include "quarle/image.h"

namespace neighbourhood
{
// Output row q (columns pixels) of the median of a width x width window,
// width 3 or 5: strip holds the width rows of stride pixels around the row,
// starting width / 2 pixels to its left. The fastest form the processor runs.
void MedianRow(const PixelPacket *strip, std::size_t stride, std::size_t columns, int width,
               PixelPacket *q);
// The portable form, with the same results.
void MedianRowPlain(const PixelPacket *strip, std::size_t stride, std::size_t columns, int width,
                    PixelPacket *q);
} // namespace neighbourhood

#endif
