// The row work of the kernel filters (ConvolveImage, BlurImage and the
// unsharp mask). Each comes as the fastest form the processor runs (sums in
// single precision, each sample proven against the double sum of the plain
// loop, and wide forms of the unsharp mask's rule) and the plain form with
// the same results.
#ifndef QUARLE_CONVOLVE_KERNELS_H
#define QUARLE_CONVOLVE_KERNELS_H

#include <cstddef>
#include <vector>

#include "quarle/effect_frame.h"

struct ExceptionInfo;
struct Image;

namespace convolve
{
// acc[x] += k * s[x] for x < n; every output sums its taps in the order of the
// calls, as a pixel-by-pixel loop would. The fastest form the processor runs
// (the loop built for AVX2).
void MultiplyAdd(double *acc, const double *s, double k, std::size_t n);
// The plain form, with the same results.
void MultiplyAddPlain(double *acc, const double *s, double k, std::size_t n);

// ConvolveImage's rows: every row of result (a fresh clone of image's size)
// made from image by the kernel (normalised, width x width, width odd and no
// larger than the image), each sample the double sum over its window in
// kernel order plus a half, truncated to a sample. The fastest form: a kernel
// close enough to a column times a row takes two one-dimensional passes, any
// other single-precision sums, proven sample by sample. False, with nothing
// recorded, when memory runs out; otherwise true with how the rows ended
// (they stop at a failed read, write or a stop answer). Unless the rows all
// ended well, the caller destroys the result.
bool ConvolveRows(const Image *image, Image *result, std::size_t width, const double *kernel,
                  RowsEnd *end, ExceptionInfo *exception);
// The plain form: double sums, the same results.
bool ConvolveRowsPlain(const Image *image, Image *result, std::size_t width, const double *kernel,
                       RowsEnd *end, ExceptionInfo *exception);

// BlurImage's rows: result (a fresh clone of image's size) made from image
// by the one-dimensional kernel (normalised, odd width) along the rows and
// then down the columns, reporting progress under tag. Answers as
// ConvolveRows answers.
bool BlurRows(const Image *image, Image *result, const std::vector<double> &kernel, const char *tag,
              RowsEnd *end, ExceptionInfo *exception);
// The plain form: double sums, the same results.
bool BlurRowsPlain(const Image *image, Image *result, const std::vector<double> &kernel,
                   const char *tag, RowsEnd *end, ExceptionInfo *exception);

// UnsharpMaskImage's rule on the rows of blurred (image blurred, of its
// size): each sample s of image and b of blurred gives s + (s - b) amount
// where |2 (s - b)| reaches limit, else s, rounded as RoundToQuantum rounds.
// Answers as ConvolveRows answers.
bool SharpenRows(const Image *image, Image *blurred, double amount, double limit, RowsEnd *end,
                 ExceptionInfo *exception);
// The plain form: every pair of samples worked out once, the same results.
bool SharpenRowsPlain(const Image *image, Image *blurred, double amount, double limit, RowsEnd *end,
                      ExceptionInfo *exception);

// The unsharp mask's rule for a source sample s and its blurred sample b,
// taken as s plus a whole offset of d = s - b: offset(d) is
// floor(d amount + 0.5) in single precision where |d| reaches reach, else 0,
// and the sum is clamped to 0..255.
struct SharpenOffsets
{
  float amount = 0.0f;
  int reach = 0;
};

// The offsets of amount and limit for the blur and the rule in one pass
// (SharpenWhileBlurring), or false where the offsets do not give the rule's
// result for every pair of samples.
bool PrepareSharpenOffsets(double amount, double limit, SharpenOffsets *offsets);

// UnsharpMaskImage's blur and rule in one pass: ConvolveRows's separable form
// with the kernel (normalised, width x width), each row sharpened by offsets
// (from PrepareSharpenOffsets) against its source row as soon as it is
// blurred. False, with nothing written, when the kernel is not close enough
// to a column times a row; otherwise true with how the rows ended, as
// ConvolveRows answers.
bool SharpenWhileBlurring(const Image *image, Image *result, std::size_t width,
                          const double *kernel, const SharpenOffsets &offsets, RowsEnd *end,
                          ExceptionInfo *exception);

// blurred[i] becomes the rule's result for source[i] and blurred[i], i <
// count: the fastest form the processor runs.
void SharpenRow(const Quantum *source, Quantum *blurred, std::size_t count,
                const SharpenOffsets &offsets);
// The plain form, with the same results.
void SharpenRowPlain(const Quantum *source, Quantum *blurred, std::size_t count,
                     const SharpenOffsets &offsets);

// Whether SharpenRow's vector form runs here (AVX-512 F, BW and VL).
bool SharpenRowVectorRuns();

// Whether the sixteen-lane forms of the single-precision passes run here
// (AVX-512 F and BW with fused multiply-add, not below
// cpu::KernelWidth::Widest); below them the eight-lane forms run.
bool FilterPassWideVectorRuns();

// Whether BlurRows takes its single-precision passes for this kernel
// (normalised, odd width) here: AVX2 and fused multiply-add, finite weights,
// and single sums that seldom come near a rounding edge.
bool BlurPassVectorRuns(const std::vector<double> &kernel);
} // namespace convolve

#endif
