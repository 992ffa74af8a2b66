// What the files of the kernel filters' room share: the limit and the block
// of the single-precision passes, and the blur's passes, which
// convolve_blur_pass_kernels.cpp defines and convolve_blur_kernels.cpp calls
// from BlurRowFilter. Kernel files include it, nothing else; it holds no
// intrinsic.
#ifndef QUARLE_CONVOLVE_KERNELS_SHARED_H
#define QUARLE_CONVOLVE_KERNELS_SHARED_H

#include <cstddef>
#include <vector>

#include "quarle/image_record.h"
#include "quarle/cpu.h"

namespace convolve
{
#ifdef QUARLE_X86_KERNELS
// A sample's single-precision sum t (the sum plus a half) may lie at most
// scale * t + floor from the double sum plus a half of the plain loop; a
// sample whose t lies closer than that to an integer takes the exact sum.
// The scale only serves sums of non-negative terms (t is never negative).
struct SingleLimit
{
  float scale = 0.0f;
  float floor = 0.0f;
  // A sum this far from a whole number or further may lie within the limit
  // of a rounding edge (where sum + 1/2 is whole) and takes the exact sum;
  // it holds for every sum the kernel makes from samples.
  float distance = 0.0f;
};

// The passes work in blocks of this many outputs: lines are read and outputs
// written up to the count rounded up to it.
constexpr std::size_t kPassBlock = 64;

// BlurImage's kernel as singles and the limit their sums keep.
struct BlurSingles
{
  std::vector<float> weights;
  SingleLimit limit;
  bool fold = false; // the weights are symmetric
};

// The weights of BlurImage's kernel (normalised, odd width) as singles, or
// false when the processor lacks AVX2 and fused multiply-add, a weight is not
// finite, or single sums would too often come near a rounding edge: then the
// plain loops do the work.
bool PrepareBlurSingles(const std::vector<double> &kernel, BlurSingles *singles);

// The singles a line of BlurRowSingle needs for a kernel of width taps on
// rows of columns pixels.
std::size_t BlurLineRoom(std::size_t width, std::size_t columns);

// BlurImage's row pass: source row p (columns pixels) blurred into out, which
// has room for a pass block past the row; line has BlurLineRoom singles. Each
// sample is the one the plain row pass gives.
void BlurRowSingle(const std::vector<double> &kernel, const BlurSingles &singles,
                   const PixelPacket *p, long columns, float *line, Quantum *out);

// BlurImage's column pass for output row y of rows: window[i] is row
// max(0, y - width / 2) + i of the row-blurred rows, count samples each
// (readable a pass block further). Each sample is the one the plain column
// pass gives.
void BlurColumnsSingle(const std::vector<double> &kernel, const BlurSingles &singles,
                       const std::vector<const Quantum *> &window, long y, long rows,
                       std::size_t count, PixelPacket *q);

// The samples of each row that BlurColumnsBatch makes singles at a time.
constexpr std::size_t kBlurBatchBlock = 64;

// BlurImage's column pass for outputs rows at once, whose windows the image
// holds whole: window[r] (r < outputs + width - 1) is row first + r of the
// row-blurred rows, readable to count rounded up to kBlurBatchBlock; output o
// (from the rows o .. o + width - 1) goes to out[o], count samples. lines has
// room for (outputs + width - 1) * kBlurBatchBlock singles. Each sample is the
// one the plain column pass gives. For processors with AVX2 and fused
// multiply-add.
// Where every pixel of every row of the window has fourth (0..255) as its
// fourth sample, only the first three are summed; fourth is -1 otherwise.
void BlurColumnsBatch(const std::vector<double> &kernel, const BlurSingles &singles,
                      const Quantum *const *window, std::size_t outputs, std::size_t count,
                      int fourth, float *lines, Quantum *const *out);

// The fourth sample that every one of count pixels at p has, or -1. For
// processors with AVX2.
int EvenFourth(const Quantum *p, std::size_t count);
#endif
} // namespace convolve

#endif
