// The row kernels of the shears: blending a run of pixels over their
// neighbours and turning blocks of pixels (rows to columns). Each comes as the
// fastest form the processor runs and the plain form, with the same results.
#ifndef QUARLE_SHEAR_KERNELS_H
#define QUARLE_SHEAR_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "quarle/image.h"

namespace shear
{
// Red, green and blue of source over previous by alpha / 255; the opacity is
// previous's.
inline PixelPacket Blend(const PixelPacket &source, double alpha, const PixelPacket &previous)
{
  auto mix = [alpha](Quantum s, Quantum p)
  { return static_cast<Quantum>((s * alpha + p * (255.0 - alpha)) / 255.0 + 0.5); };
  PixelPacket q;
  q.red = mix(source.red, previous.red);
  q.green = mix(source.green, previous.green);
  q.blue = mix(source.blue, previous.blue);
  q.opacity = previous.opacity;
  return q;
}

// count blends of source[i] over previous[i] into out[i]: the fastest form
// (AVX-512, AVX2) the processor runs.
void BlendRun(const PixelPacket *source, const PixelPacket *previous, std::size_t count,
              double alpha, PixelPacket *out);
// The portable form, with the same results.
void BlendRunPlain(const PixelPacket *source, const PixelPacket *previous, std::size_t count,
                   double alpha, PixelPacket *out);

// How many of the count pixels from p, from the first on, are the colour
// word (the pixel's four samples as one word, as detail::PackPixel makes it):
// the fastest form the processor runs (sixteen pixels a step in AVX2).
std::size_t LeadingRun(const PixelPacket *p, std::size_t count, std::uint32_t word);
// The plain form, with the same results.
std::size_t LeadingRunPlain(const PixelPacket *p, std::size_t count, std::uint32_t word);
// How many of the count pixels from p, from the last back, are the colour
// word; the fastest form and the plain one.
std::size_t TrailingRun(const PixelPacket *p, std::size_t count, std::uint32_t word);
std::size_t TrailingRunPlain(const PixelPacket *p, std::size_t count, std::uint32_t word);

// to[c * to_stride + r] = from[r * from_stride + c] for rows r and columns c:
// the fastest form (AVX2 tiles) the processor runs.
void Transpose(const PixelPacket *from, std::size_t from_stride, PixelPacket *to,
               std::size_t to_stride, std::size_t rows, std::size_t columns);
// The portable form.
void TransposePlain(const PixelPacket *from, std::size_t from_stride, PixelPacket *to,
                    std::size_t to_stride, std::size_t rows, std::size_t columns);
} // namespace shear

#endif
