// The row kernel of the swirl: the vector form of its per-pixel rule, which
// leaves to the caller every pixel it cannot prove to be the same as the
// per-pixel rule's.
#ifndef QUARLE_FX_KERNELS_H
#define QUARLE_FX_KERNELS_H

#include <cstddef>

#include "quarle/image.h"

namespace fx
{
// The circle a swirl or implosion works in, over the source's pixels.
struct WarpFrame
{
  const PixelPacket *pixels; // the source, rows of columns pixels
  std::size_t columns, rows;
  double center_x, center_y; // columns / 2, rows / 2
  double scale_x, scale_y;   // make the circle cover an oblong image
  double radius;
};

// Whether SwirlRow's vector form runs here: with eight lanes (AVX-512) where
// the processor has them, else four (AVX2); never at KernelWidth::Plain.
bool SwirlRowVectorRuns();

// Row y of the swirl by angle (radians) into q (columns pixels): the fastest
// form the processor runs. Pixels outside the circle are copied. Inside it the
// sine and cosine come from a polynomial within 2^-40 of the C library's, and
// a pixel is written only when no result within that distance could give it
// another value: the point and the four blended samples lie further from a
// whole number than the error can reach. Every other pixel gets exact[x] = 1
// (else 0) and is the caller's, to make by the per-pixel rule. scratch holds
// SwirlScratchSize(columns) doubles. False, with nothing written, where no
// vector form runs: the whole row is then the caller's.
bool SwirlRow(const WarpFrame &frame, double angle, long y, PixelPacket *q, unsigned char *exact,
              double *scratch);
// The plain form: the per-pixel rule is the plain form of the row, so it
// leaves the whole row to the caller and answers false.
bool SwirlRowPlain(const WarpFrame &frame, double angle, long y, PixelPacket *q,
                   unsigned char *exact, double *scratch);

inline std::size_t SwirlScratchSize(std::size_t columns)
{
  return 3 * (columns + 8);
}
} // namespace fx

#endif
