// The row kernel of the conversion to gray: each pixel's colour samples become
// the integer part of 0.114 blue + 0.587 green + 0.299 red + 0.5 (computed as
// in doubles), its opacity stays, and the gray goes to its index as well when
// indexes is not null.
#ifndef QUARLE_GRAY_ROW_KERNELS_H
#define QUARLE_GRAY_ROW_KERNELS_H

#include "quarle/image.h"

namespace gray_row
{
// The fastest form the processor runs.
void GrayRow(PixelPacket *q, IndexPacket *indexes, unsigned long columns);
// The portable form, with the same results.
void GrayRowPlain(PixelPacket *q, IndexPacket *indexes, unsigned long columns);
} // namespace gray_row

#endif
