// The row kernel of the over rule between plain images, on whole pixel words
// in whole numbers.
#ifndef QUARLE_COMPOSITE_KERNELS_H
#define QUARLE_COMPOSITE_KERNELS_H

#include <cstdint>

#include "quarle/image.h"

namespace composite
{
// Over in whole numbers. The colour is near(m / 65025) with m = 255 Sc Sa +
// Dc Da So, and the opacity near(n / 255) with n = 65025 - 255 Sa - Da So.
// Both denominators are odd, so neither value ever lies within 1/130050 of a
// rounding edge, far beyond the rounding of the formula in doubles: these give
// the same samples. weight is Da So.
inline std::uint32_t OverSample(std::uint32_t sc, std::uint32_t dc, std::uint32_t sa,
                                std::uint32_t weight)
{
  return (2u * (255u * sc * sa + dc * weight) + 65025u) / 130050u;
}

inline std::uint32_t OverOpacity(std::uint32_t sa, std::uint32_t weight)
{
  return (2u * (65025u - 255u * sa - weight) + 255u) / 510u;
}

// Over on a row of plain (not CMYK) pixels, p over q into q; a mask of 0
// stands for an image without a matte channel, whose opacity counts as 0. The
// fastest form the processor runs (the loop built for AVX2).
void OverRow(const PixelPacket *p, PixelPacket *q, unsigned long width, std::uint32_t source_mask,
             std::uint32_t destination_mask);
// The plain form, with the same results.
void OverRowPlain(const PixelPacket *p, PixelPacket *q, unsigned long width,
                  std::uint32_t source_mask, std::uint32_t destination_mask);
} // namespace composite

#endif
