// BlurImage's rows (BlurRowFilter): the plain loops of the separable blur,
// and the filter object that runs them or the single-precision passes of
// convolve_blur_pass_kernels.cpp.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "quarle/convolve_kernels.h"
#include "quarle/convolve_kernels_shared.h"
#include "quarle/cpu.h"

namespace convolve
{
using detail::StoreSample;
using detail::TruncateToQuantum;

namespace
{
// The separable blur's plain loops. A line is held as four planes of doubles (red, green,
// blue, opacity); each output sample sums kernel times source in kernel order,
// so the vector loops give the same sums as a pixel-by-pixel loop.

struct Planes
{
  std::vector<double> sample[4];
  void Resize(std::size_t n)
  {
    for (auto &s : sample)
      s.resize(n);
  }
};

void LoadPlanes(const PixelPacket *p, std::size_t n, Planes &planes)
{
  double *r = planes.sample[0].data(), *g = planes.sample[1].data(), *b = planes.sample[2].data(),
         *o = planes.sample[3].data();
  for (std::size_t i = 0; i < n; i++)
  {
    r[i] = p[i].red;
    g[i] = p[i].green;
    b[i] = p[i].blue;
    o[i] = p[i].opacity;
  }
}

// A position whose window is cut by the line's ends: the sum over the taps
// that fall inside, divided (after adding 0.5) by the sum of their weights.
double ClippedTap(const std::vector<double> &kernel, const double *s, long x, long length)
{
  const long h = static_cast<long>(kernel.size()) / 2;
  const long first = std::max(0L, x - h), last = std::min(length - 1, x + h);
  double sum = 0.0, scale = 0.0;
  for (long i = first; i <= last; i++)
  {
    sum += kernel[static_cast<std::size_t>(i - x + h)] * s[i];
    scale += kernel[static_cast<std::size_t>(i - x + h)];
  }
  return (sum + 0.5) / scale;
}

// Blurs one row (as planes) into q[0..length).
void BlurRow(const std::vector<double> &kernel, const Planes &planes, long length, PixelPacket *q,
             std::vector<double> &acc)
{
  const long width = static_cast<long>(kernel.size()), h = width / 2;
  const long middle_begin = width > length ? length : h;
  const long middle_end = width > length ? length : length - h;
  for (int c = 0; c < 4; c++)
  {
    const double *s = planes.sample[c].data();
    for (long x = 0; x < middle_begin; x++)
      StoreSample(q[x], c, TruncateToQuantum(ClippedTap(kernel, s, x, length)));
    if (middle_end > middle_begin)
    {
      const std::size_t n = static_cast<std::size_t>(middle_end - middle_begin);
      std::fill(acc.begin(), acc.begin() + static_cast<long>(n), 0.0);
      for (long j = 0; j < width; j++)
        MultiplyAdd(acc.data(), s + j, kernel[static_cast<std::size_t>(j)], n);
      for (std::size_t i = 0; i < n; i++)
        StoreSample(q[middle_begin + static_cast<long>(i)], c, TruncateToQuantum(acc[i] + 0.5));
    }
    for (long x = std::max(middle_end, middle_begin); x < length; x++)
      StoreSample(q[x], c, TruncateToQuantum(ClippedTap(kernel, s, x, length)));
  }
}

// The column pass over rows as planes: rows[i] holds the row-blurred row i of
// the window needed for output row y (a ring of the last rows).
void BlurColumnsOfRow(const std::vector<double> &kernel, const std::vector<const Planes *> &rows,
                      long y, long length, unsigned long columns, PixelPacket *q,
                      std::vector<double> &acc)
{
  const long width = static_cast<long>(kernel.size()), h = width / 2;
  const long first = std::max(0L, y - h), last = std::min(length - 1, y + h);
  const bool clipped = first != y - h || last != y + h;
  for (int c = 0; c < 4; c++)
  {
    std::fill(acc.begin(), acc.begin() + static_cast<long>(columns), 0.0);
    double scale = 0.0;
    for (long i = first; i <= last; i++)
    {
      const double k = kernel[static_cast<std::size_t>(i - y + h)];
      MultiplyAdd(acc.data(), rows[static_cast<std::size_t>(i - first)]->sample[c].data(), k,
                  columns);
      scale += k;
    }
    for (unsigned long x = 0; x < columns; x++)
      StoreSample(q[x], c, TruncateToQuantum(clipped ? (acc[x] + 0.5) / scale : acc[x] + 0.5));
  }
}
} // namespace

#ifdef QUARLE_X86_KERNELS
// The output rows of a band of the eight-lane column pass: each block of a
// row-blurred row is made singles once for all the rows of the band it
// feeds.
constexpr long kBatchRows = 64;
// The most the band's extra rows of the ring may take: a wide picture gets a
// shorter band.
constexpr std::size_t kBatchRingBytes = std::size_t{4} << 20;
#endif

bool BlurPassVectorRuns(const std::vector<double> &kernel)
{
#ifdef QUARLE_X86_KERNELS
  BlurSingles singles;
  return PrepareBlurSingles(kernel, &singles);
#else
  (void)kernel;
  return false;
#endif
}

struct BlurRowFilter::State
{
  std::vector<double> kernel;
  long width = 0, columns = 0, rows = 0, ring_size = 0, h = 0;
  bool single = false;
#ifdef QUARLE_X86_KERNELS
  // The single-precision form: row-blurred rows as samples, row_samples apart.
  BlurSingles singles;
  std::vector<Quantum> rings;
  std::size_t samples = 0, row_samples = 0;
  std::vector<float> singles_line;
  std::vector<const Quantum *> window;
  // The rows of a band (1: row by row), and the window, singles and outputs
  // of the column pass's batches.
  long batch = 1;
  std::vector<const Quantum *> batch_window;
  std::vector<float> batch_lines;
  std::vector<Quantum *> batch_out;
  // Per ring row: the fourth sample every pixel of it has, or -1.
  std::vector<int> ring_fourth;
#endif
  // The plain form: row-blurred rows as planes.
  std::vector<Planes> ring;
  std::vector<double> acc;
  Planes line;
  std::vector<PixelPacket> blurred;
  std::vector<const Planes *> planes_window;

  void Size(const std::vector<double> &weights, unsigned long image_columns,
            unsigned long image_rows, long batch_rows)
  {
    kernel = weights;
    width = static_cast<long>(weights.size());
    columns = static_cast<long>(image_columns);
    rows = static_cast<long>(image_rows);
    ring_size = std::min(width + batch_rows - 1, rows);
    h = width / 2;
  }
};

BlurRowFilter::BlurRowFilter() = default;
BlurRowFilter::~BlurRowFilter() = default;

bool BlurRowFilter::PreparePlain(const std::vector<double> &kernel, unsigned long columns,
                                 unsigned long rows)
{
  state_ = std::make_unique<State>();
  State &state = *state_;
  try
  {
    state.Size(kernel, columns, rows, 1);
    state.ring.resize(static_cast<std::size_t>(state.ring_size));
    for (Planes &planes : state.ring)
      planes.Resize(columns);
    state.acc.resize(std::max(columns, static_cast<unsigned long>(1)));
    state.line.Resize(columns);
    state.blurred.resize(columns);
    state.planes_window.resize(static_cast<std::size_t>(std::min(state.width, state.rows)));
  }
  catch (const std::bad_alloc &)
  {
    return false;
  }
  return true;
}

bool BlurRowFilter::Prepare(const std::vector<double> &kernel, unsigned long columns,
                            unsigned long rows)
{
#ifdef QUARLE_X86_KERNELS
  BlurSingles singles;
  if (PrepareBlurSingles(kernel, &singles))
  {
    state_ = std::make_unique<State>();
    State &state = *state_;
    try
    {
      // The sixteen-lane pass converts its samples cheaply enough row by
      // row.
      const std::size_t row_bytes = 4 * static_cast<std::size_t>(std::max(columns, 1UL));
      const long batch =
          FilterPassWideVectorRuns()
              ? 1
              : static_cast<long>(std::clamp<std::size_t>(kBatchRingBytes / row_bytes, 1,
                                                          static_cast<std::size_t>(kBatchRows)));
      state.Size(kernel, columns, rows, batch);
      state.singles = std::move(singles);
      state.single = true;
      state.samples = 4 * static_cast<std::size_t>(columns);
      // Rows have room for the passes' last blocks.
      state.row_samples = (state.samples + kPassBlock - 1) / kPassBlock * kPassBlock + kPassBlock;
      state.window.resize(static_cast<std::size_t>(state.ring_size));
      state.rings.resize(static_cast<std::size_t>(state.ring_size) * state.row_samples);
      state.singles_line.resize(BlurLineRoom(kernel.size(), columns));
      state.batch = batch;
      if (batch > 1)
      {
        const std::size_t lines = static_cast<std::size_t>(state.width + batch - 1);
        state.batch_window.resize(lines);
        state.batch_lines.resize(lines * kBlurBatchBlock);
        state.batch_out.resize(static_cast<std::size_t>(batch));
        state.ring_fourth.assign(static_cast<std::size_t>(state.ring_size), -1);
      }
    }
    catch (const std::bad_alloc &)
    {
      return false;
    }
    return true;
  }
#endif
  return PreparePlain(kernel, columns, rows);
}

long BlurRowFilter::BandRows() const
{
#ifdef QUARLE_X86_KERNELS
  return state_->batch;
#else
  return 1;
#endif
}

void BlurRowFilter::TakeRow(long n, const PixelPacket *p)
{
  State &state = *state_;
#ifdef QUARLE_X86_KERNELS
  if (state.single)
  {
    Quantum *out =
        state.rings.data() + static_cast<std::size_t>(n % state.ring_size) * state.row_samples;
    BlurRowSingle(state.kernel, state.singles, p, state.columns, state.singles_line.data(), out);
    if (state.batch > 1)
      state.ring_fourth[static_cast<std::size_t>(n % state.ring_size)] =
          EvenFourth(out, static_cast<std::size_t>(state.columns));
    return;
  }
#endif
  const std::size_t columns = static_cast<std::size_t>(state.columns);
  LoadPlanes(p, columns, state.line);
  BlurRow(state.kernel, state.line, state.columns, state.blurred.data(), state.acc);
  LoadPlanes(state.blurred.data(), columns,
             state.ring[static_cast<std::size_t>(n % state.ring_size)]);
}

void BlurRowFilter::Rows(long y, long count, PixelPacket *q)
{
  State &state = *state_;
  const std::size_t columns = static_cast<std::size_t>(state.columns);
#ifdef QUARLE_X86_KERNELS
  // The rows whose windows the image holds whole take the batches; the rest
  // one at a time.
  const long begin = std::max(y, state.h), end = std::min(y + count, state.rows - state.h);
  if (state.batch > 1 && begin < end)
  {
    for (long n = y; n < begin; n++)
      Row(n, q + static_cast<std::size_t>(n - y) * columns);
    for (long i = begin - state.h; i < end + state.h; i++)
      state.batch_window[static_cast<std::size_t>(i - (begin - state.h))] =
          state.rings.data() + static_cast<std::size_t>(i % state.ring_size) * state.row_samples;
    for (long n = begin; n < end; n++)
      state.batch_out[static_cast<std::size_t>(n - begin)] =
          reinterpret_cast<Quantum *>(q + static_cast<std::size_t>(n - y) * columns);
    // Rows whose pixels all have one fourth sample are summed on their
    // first three.
    int fourth = state.ring_fourth[static_cast<std::size_t>((begin - state.h) % state.ring_size)];
    for (long i = begin - state.h; i < end + state.h && fourth >= 0; i++)
      if (state.ring_fourth[static_cast<std::size_t>(i % state.ring_size)] != fourth)
        fourth = -1;
    BlurColumnsBatch(state.kernel, state.singles, state.batch_window.data(),
                     static_cast<std::size_t>(end - begin), state.samples, fourth,
                     state.batch_lines.data(), state.batch_out.data());
    for (long n = end; n < y + count; n++)
      Row(n, q + static_cast<std::size_t>(n - y) * columns);
    return;
  }
#endif
  for (long n = y; n < y + count; n++)
    Row(n, q + static_cast<std::size_t>(n - y) * columns);
}

void BlurRowFilter::Row(long y, PixelPacket *q)
{
  State &state = *state_;
  const long needed = std::min(state.rows - 1, y + state.h);
  const long first = std::max(0L, y - state.h);
#ifdef QUARLE_X86_KERNELS
  if (state.single)
  {
    for (long i = first; i <= needed; i++)
      state.window[static_cast<std::size_t>(i - first)] =
          state.rings.data() + static_cast<std::size_t>(i % state.ring_size) * state.row_samples;
    BlurColumnsSingle(state.kernel, state.singles, state.window, y, state.rows, state.samples, q);
    return;
  }
#endif
  for (long i = first; i <= needed; i++)
    state.planes_window[static_cast<std::size_t>(i - first)] =
        &state.ring[static_cast<std::size_t>(i % state.ring_size)];
  BlurColumnsOfRow(state.kernel, state.planes_window, y, state.rows,
                   static_cast<unsigned long>(state.columns), q, state.acc);
}
} // namespace convolve
