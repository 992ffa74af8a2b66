// The row kernels of the filtered resize. Each sample is the weighted sum of
// its source samples, added in list order from zero in double precision; each
// kernel comes as X, the fastest form the processor runs, and XPlain, the
// plain form, with the same results.
#ifndef QUARLE_RESIZE_KERNELS_H
#define QUARLE_RESIZE_KERNELS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarle/image.h"
#include "quarle/resource.h"

// One weight of a resize pass and the source column (or row) it applies to.
struct ContributionInfo
{
  double weight;
  std::int32_t pixel;
};

namespace resize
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

// What FilterRowPair needs beside a pass's whole list of weights, made once
// for the pass by PlanRowPairs in the form the processor runs then (single
// precision with fused multiply-add where it has AVX2 and FMA; nothing for
// the others).
struct RowPairPlan
{
  bool single = false;        // the single-precision form runs
  std::vector<float> singles; // the list's weights as floats
  std::vector<float> bounds;  // per destination: how far its float sums may stray
  std::vector<float> pairs;   // two source rows as floats, pixel by pixel
};

// Makes plan for the destinations spans[0 .. destinations) whose weights
// fill list (list_size of them), over source rows of source_columns pixels.
// The weights' copies are charged to charge before they are made; throws
// std::bad_alloc when they do not fit.
void PlanRowPairs(const Span *spans, std::size_t destinations, const ContributionInfo *list,
                  std::size_t list_size, unsigned long source_columns, WorkingMemoryCharge *charge,
                  RowPairPlan *plan);

// Two destination rows of the horizontal pass at once, q0 from p0 and q1
// from p1, with FilterRow's values, under the spans and list plan was made
// for (plan's scratch is rewritten).
void FilterRowPair(const PixelPacket *p0, const PixelPacket *p1, const Span *spans,
                   const ContributionInfo *list, unsigned long columns, RowPairPlan *plan,
                   PixelPacket *q0, PixelPacket *q1);
void FilterRowPairPlain(const PixelPacket *p0, const PixelPacket *p1, const Span *spans,
                        const ContributionInfo *list, unsigned long columns, PixelPacket *q0,
                        PixelPacket *q1);
} // namespace resize

#endif
