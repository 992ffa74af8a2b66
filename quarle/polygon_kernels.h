// The row kernel of the polygon fill: the fill colour laid over the pixels
// near the outline, each by its own coverage. It comes as the fastest form
// the processor runs and the plain form, with the same results.
#ifndef QUARLE_POLYGON_KERNELS_H
#define QUARLE_POLYGON_KERNELS_H

#include <cstddef>
#include <span>

#include "quarle/image_record.h"
#include "quarle/render.h"

namespace polygon
{
// A pixel of a row near the outline: its place in the row and how much of
// the fill covers it.
struct EdgeCoverage
{
  std::size_t offset;
  double coverage;
};

// colour over *q, its opacity scaled by coverage, by the over rule of
// AlphaCompositePixel. A destination that is fully transparent counts as
// opaque; a coverage that leaves the colour fully transparent changes
// nothing.
inline void PaintCoverage(const PixelPacket &colour, double coverage, PixelPacket *q)
{
  const double opacity = MaxSample - (MaxSample - colour.opacity) * coverage;
  if (opacity == MaxSample)
    return;
  const double destination = q->opacity == FullyTransparent ? 0.0 : q->opacity;
  AlphaCompositePixel(&colour, opacity, q, destination, q);
}

// PaintCoverage of colour over row[pixel.offset] by pixel.coverage for every
// pixel (no offset twice): the fastest form (AVX2) the processor runs.
void PaintEdges(const PixelPacket &colour, std::span<const EdgeCoverage> pixels, PixelPacket *row);
// The portable form, with the same results.
void PaintEdgesPlain(const PixelPacket &colour, std::span<const EdgeCoverage> pixels,
                     PixelPacket *row);
} // namespace polygon

#endif
