// The row kernels of the filtered resize. Each sample is the weighted sum of
// its source samples, added in list order from zero in double precision; each
// kernel comes as the fastest form the processor runs and the plain form,
// with the same results.
#ifndef QUARLE_RESIZE_KERNELS_H
#define QUARLE_RESIZE_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "quarle/cpu.h"
#include "quarle/image.h"

// One weight of a resize pass and the source column (or row) it applies to.
struct ContributionInfo
{
  double weight;
  std::int32_t pixel;
};

namespace detail
{
// Where one destination column (or row) reads: the first source index, the
// count, where its weights start in the pass's list, and the nearest source
// index (for the colormap indexes).
struct Span
{
  long start;
  long count;
  std::size_t offset;
  long nearest;
};

// One destination row of the horizontal pass: q[x] (x < columns) sums the
// pixels of p that spans[x] names under its weights in list.
void FilterRow(const PixelPacket *p, const Span *spans, const ContributionInfo *list,
               unsigned long columns, PixelPacket *q);
void FilterRowPlain(const PixelPacket *p, const Span *spans, const ContributionInfo *list,
                    unsigned long columns, PixelPacket *q);

// One destination row of the vertical pass from count source rows of
// samples values each, stride samples apart, under weights.
void FilterColumns(const Quantum *p, std::size_t stride, const ContributionInfo *weights,
                   long count, std::size_t samples, Quantum *q);
void FilterColumnsPlain(const Quantum *p, std::size_t stride, const ContributionInfo *weights,
                        long count, std::size_t samples, Quantum *q);

// How far a single-precision sum of the count weights times samples may lie
// from the double sum, or a negative value when both are exact and equal.
float SingleBoundOf(const ContributionInfo *weights, long count);

#ifdef QUARLE_X86_KERNELS
// Whether the single-precision kernels below run here (AVX2 and fused
// multiply-add).
bool SinglesRun();

// Two source rows as floats, pixel by pixel: the four samples of row 0 then
// those of row 1, eight floats for each column.
void WidenRowPair(const PixelPacket *p0, const PixelPacket *p1, unsigned long columns,
                  float *pairs);

// Two destination rows of the horizontal pass in single precision from the
// rows p0 and p1 widened into pairs, with singles the list's weights as
// floats and bounds[x] the bound of destination x; a sample near a rounding
// edge is summed again in double precision, so q0 and q1 get FilterRow's
// values.
void FilterRowPairSingle(const PixelPacket *p0, const PixelPacket *p1, const float *pairs,
                         const Span *spans, const ContributionInfo *list, const float *singles,
                         const float *bounds, unsigned long columns, PixelPacket *q0,
                         PixelPacket *q1);
#endif
} // namespace detail

#endif
