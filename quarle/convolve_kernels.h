// The row work of the kernel filters (ConvolveImage, BlurImage and the
// unsharp mask). Each comes as the fastest form the processor runs (sums in
// single precision, each sample proven against the double sum of the plain
// loop, and wide forms of the unsharp mask's rule) and the plain form with
// the same results.
#ifndef QUARLE_CONVOLVE_KERNELS_H
#define QUARLE_CONVOLVE_KERNELS_H

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "quarle/effect_frame.h"

namespace convolve
{
// acc[x] += k * s[x] for x < n; every output sums its taps in the order of the
// calls, as a pixel-by-pixel loop would. The fastest form the processor runs
// (the loop built for AVX2).
void MultiplyAdd(double *acc, const double *s, double k, std::size_t n);
// The plain form, with the same results.
void MultiplyAddPlain(double *acc, const double *s, double k, std::size_t n);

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
// (ConvolveRowFilter::PrepareSharpening), or false where the offsets do not give the rule's
// result for every pair of samples.
bool PrepareSharpenOffsets(double amount, double limit, SharpenOffsets *offsets);

// ConvolveImage's rows, made one at a time from the source rows around them
// by the kernel (normalised, width x width, width odd). A source row holds
// SourceColumns() pixels from column -width / 2; each output sample is the
// double sum over its window in kernel order plus a half, truncated to a
// sample.
class ConvolveRowFilter
{
public:
  ConvolveRowFilter();
  ~ConvolveRowFilter();
  ConvolveRowFilter(const ConvolveRowFilter &) = delete;
  ConvolveRowFilter &operator=(const ConvolveRowFilter &) = delete;

  // The fastest form the processor runs for rows of columns pixels: a kernel
  // close enough to a column times a row takes two one-dimensional passes,
  // any other single-precision sums, proven sample by sample. False when
  // memory runs out.
  bool Prepare(const double *kernel, std::size_t width, std::size_t columns);
  // The plain form: double sums, the same results.
  bool PreparePlain(const double *kernel, std::size_t width, std::size_t columns);
  // The unsharp mask's blur and rule in one pass: the two-pass form, each
  // row sharpened by offsets (from PrepareSharpenOffsets) against its source
  // row. False, with nothing prepared, when that form does not run here for
  // this kernel or memory runs out.
  bool PrepareSharpening(const double *kernel, std::size_t width, std::size_t columns,
                         const SharpenOffsets &offsets);

  std::size_t SourceColumns() const;
  // Source row v is p; rows are taken in order, from -width / 2 on.
  void TakeRow(long v, const PixelPacket *p);
  // The same from three pieces: width / 2 pixels left of the image, the
  // image's own row and width / 2 pixels right of it.
  void TakeRow(long v, const PixelPacket *left, const PixelPacket *middle,
               const PixelPacket *right);
  // Output row y into q, from the source rows y - width / 2 .. y + width / 2.
  void Row(long y, PixelPacket *q);

private:
  struct RowPiece
  {
    const PixelPacket *pixels;
    std::size_t count;
  };
  void TakePieces(long v, std::span<const RowPiece> pieces);
  struct State;
  std::unique_ptr<State> state_;
};

// BlurImage's rows: the one-dimensional kernel (normalised, odd width) along
// each source row, then down the columns of the row-blurred rows; rows of
// columns pixels, rows of them in all.
class BlurRowFilter
{
public:
  BlurRowFilter();
  ~BlurRowFilter();
  BlurRowFilter(const BlurRowFilter &) = delete;
  BlurRowFilter &operator=(const BlurRowFilter &) = delete;

  // The fastest form the processor runs (single-precision passes, proven
  // sample by sample). False when memory runs out.
  bool Prepare(const std::vector<double> &kernel, unsigned long columns, unsigned long rows);
  // The plain form: double sums, the same results.
  bool PreparePlain(const std::vector<double> &kernel, unsigned long columns, unsigned long rows);

  // The output rows Rows makes best at once (1 for the forms that go row by
  // row).
  long BandRows() const;
  // Source row n is p; rows are taken in order, from 0 on.
  void TakeRow(long n, const PixelPacket *p);
  // Output rows y .. y + count - 1 (count at most BandRows()) into q, one
  // after another, once the source rows up to y + count - 1 + width / 2 (or
  // the last) are taken.
  void Rows(long y, long count, PixelPacket *q);

private:
  // Output row y into q, once the source rows up to y + width / 2 (or the
  // last) are taken.
  void Row(long y, PixelPacket *q);

  struct State;
  std::unique_ptr<State> state_;
};

// UnsharpMaskImage's rule: each sample s of a source row and b of its blurred
// row gives s + (s - b) amount where |2 (s - b)| reaches limit, else s,
// rounded as RoundToQuantum rounds.
class SharpenPixelRule
{
public:
  // The fastest form the processor runs. False when memory runs out.
  bool Prepare(double amount, double limit);
  // The plain form: every pair of samples worked out once, the same results.
  bool PreparePlain(double amount, double limit);
  // q[x] (blurred) becomes the rule's result for p[x] and q[x], x < columns.
  void Row(const PixelPacket *p, PixelPacket *q, std::size_t columns) const;

private:
  enum class Form
  {
    Table, // the plain form
    Avx2,
    Wide,
  };
  double amount_ = 0.0, limit_ = 0.0;
  Form form_ = Form::Table;
  std::vector<Quantum> pairs_; // the plain form's table, source * 256 + blurred
};

// blurred[i] becomes the rule's result for source[i] and blurred[i], i <
// count: the fastest form the processor runs.
void SharpenRow(const Quantum *source, Quantum *blurred, std::size_t count,
                const SharpenOffsets &offsets);
// The plain form, with the same results.
void SharpenRowPlain(const Quantum *source, Quantum *blurred, std::size_t count,
                     const SharpenOffsets &offsets);

// Whether a vector form of SharpenRow runs here (AVX2, or AVX-512 F, BW and
// VL).
bool SharpenRowVectorRuns();

// Whether the sixteen-lane forms of the single-precision passes run here
// (AVX-512 F and BW with fused multiply-add, not below
// cpu::KernelWidth::Widest); below them the eight-lane forms run.
bool FilterPassWideVectorRuns();

// Whether BlurRowFilter::Prepare takes its single-precision passes for this kernel
// (normalised, odd width) here: AVX2 and fused multiply-add, finite weights,
// and single sums that seldom come near a rounding edge.
bool BlurPassVectorRuns(const std::vector<double> &kernel);
} // namespace convolve

#endif
