// Changing the size of an image: the filtered two-pass resize with its table of
// weight functions, point sampling, area averaging, fixed doubling and
// halving, and thumbnails.
#include "quarle/handles.h"
#include "quarle/resize.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "quarle/cache.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/resource.h"
#include "quarle/resize_kernels.h"
#include "quarle/rowloop.h"

namespace
{
using resize::FilterColumns;
using resize::FilterRow;
using resize::FilterRowPair;
using resize::PlanRowPairs;
using resize::RowPairPlan;
using resize::Span;

constexpr double Pi = 3.141592653589793;

// The weight functions of the filter table; x is the distance in source
// pixels divided by the scale of the pass, support the row's own radius.
double Box(double x, double)
{
  // The half-open range settles ties: a source pixel exactly half a unit below the centre counts,
  // one exactly half a unit above does not. For centre 1.0 and scale 1, pixel 0 lies at -0.5 and
  // weighs 1, pixel 1 lies at 0.5 and weighs 0, so the two are not blended.
  return x >= -0.5 && x < 0.5 ? 1.0 : 0.0;
}

// Falls linearly from 1 at the centre to 0 at distance 1, so at scale 1 a destination centre
// between two source pixels mixes them by closeness: distances -0.25 and 0.75 give 0.75 and 0.25.
double Triangle(double x, double)
{
  if (x >= -1.0 && x < 0.0)
    return 1.0 + x;
  if (x >= 0.0 && x < 1.0)
    return 1.0 - x;
  return 0.0;
}

double Hermite(double x, double)
{
  if (x >= -1.0 && x < 1.0)
    return 2.0 * std::fabs(x) * x * x - 3.0 * x * x + 1.0;
  return 0.0;
}

// A raised cosine with no cut-off of its own: beyond distance 1 it would rise again, so it relies
// on PlanPass limiting the span to the radius of 1 in the table.
double Hanning(double x, double)
{
  return 0.5 + 0.5 * std::cos(Pi * x);
}

// Like Hanning it is not cut off here, but it ends at 0.54 - 0.46 = 0.08 rather than 0 at distance
// 1, leaving a small step at the edge of the span.
double Hamming(double x, double)
{
  return 0.54 + 0.46 * std::cos(Pi * x);
}

// Reaches 0.42 - 0.5 + 0.08 = 0 at distance 1. Bessel and SincWindowed also call it as their
// window with x divided by the support, so a change here alters three filters.
double Blackman(double x, double)
{
  return 0.42 + 0.5 * std::cos(Pi * x) + 0.08 * std::cos(2.0 * Pi * x);
}

// The curve has no end, so the table's radius of 1.25 cuts it where it is still about 0.035. The
// constant factor does not affect the result much, because FillWeights normalises the weights.
double Gaussian(double x, double)
{
  return std::exp(-2.0 * x * x) * std::sqrt(2.0 / Pi);
}

// Three parabola pieces that meet at 0.5 on both sides of the joins at -0.5 and 0.5, with a peak
// of 0.75. As the peak is below 1, neighbours weigh in even where the centre falls on a source
// pixel.
double Quadratic(double x, double)
{
  if (x >= -1.5 && x < -0.5)
    return 0.5 * (x + 1.5) * (x + 1.5);
  if (x >= -0.5 && x < 0.5)
    return 0.75 - x * x;
  if (x >= 0.5 && x < 1.5)
    return 0.5 * (x - 1.5) * (x - 1.5);
  return 0.0;
}

// Cubic B-spline.
double Cubic(double x, double)
{
  // The pieces join at 1/6 for distance 1 and peak at 4/6, so a centre lying on a source pixel
  // still takes a third of its value from the two neighbours.
  if (x >= -2.0 && x < -1.0)
    return (x + 2.0) * (x + 2.0) * (x + 2.0) / 6.0;
  if (x >= -1.0 && x < 0.0)
    return (-3.0 * x * x * x - 6.0 * x * x + 4.0) / 6.0;
  if (x >= 0.0 && x < 1.0)
    return (3.0 * x * x * x - 6.0 * x * x + 4.0) / 6.0;
  if (x >= 1.0 && x < 2.0)
    return (2.0 - x) * (2.0 - x) * (2.0 - x) / 6.0;
  return 0.0;
}

// Catmull-Rom.
double Catrom(double x, double)
{
  // The curve is 1 at 0 and 0 at distances 1 and 2, so a centre lying on a source pixel at scale 1
  // reproduces it. Between 1 and 2 it is negative, for instance -0.0625 at 1.5, so a weighted sum
  // can leave the sample range.
  if (x >= -2.0 && x < -1.0)
    return (x * x * x + 5.0 * x * x + 8.0 * x + 4.0) / 2.0;
  if (x >= -1.0 && x < 0.0)
    return (-3.0 * x * x * x - 5.0 * x * x + 2.0) / 2.0;
  if (x >= 0.0 && x < 1.0)
    return (3.0 * x * x * x - 5.0 * x * x + 2.0) / 2.0;
  if (x >= 1.0 && x < 2.0)
    return (-x * x * x + 5.0 * x * x - 8.0 * x + 4.0) / 2.0;
  return 0.0;
}

// Mitchell-Netravali cubic with B = C = 1/3.
double Mitchell(double x, double)
{
  // The constants are the expanded polynomial coefficients, shared by the mirrored pieces with the
  // sign of the odd powers turned. Both pieces give 1/18 at distance 1 and the peak is e = 8/9, so
  // changing one constant alone breaks the join.
  constexpr double a = 7.0 / 18.0, b = 10.0 / 3.0, c = 16.0 / 9.0, d = 7.0 / 6.0, e = 8.0 / 9.0;
  if (x >= -2.0 && x < -1.0)
    return a * x * x * x + 2.0 * x * x + b * x + c;
  if (x >= -1.0 && x < 0.0)
    return -d * x * x * x - 2.0 * x * x + e;
  if (x >= 0.0 && x < 1.0)
    return d * x * x * x - 2.0 * x * x + e;
  if (x >= 1.0 && x < 2.0)
    return -a * x * x * x + 2.0 * x * x - b * x + c;
  return 0.0;
}

double Sinc(double x)
{
  // The quotient is 0/0 at the centre, where its limit is 1.
  if (x == 0.0)
    return 1.0;
  return std::sin(Pi * x) / (Pi * x);
}

// The sinc curve multiplied by its own wider copy, which falls to zero at distance 3 and so ends
// the curve smoothly. Some lobes are negative, as in Catrom.
double Lanczos(double x, double)
{
  if (x >= -3.0 && x < 3.0)
    return Sinc(x) * Sinc(x / 3.0);
  return 0.0;
}

// Computes J1(Pi x) / (2x). Near zero J1(t) is about t/2, so the quotient tends to Pi/4, which is
// returned directly to avoid dividing by zero.
double BesselOrderOneScaled(double x)
{
  if (x == 0.0)
    return Pi / 4.0;
  return BesselOrderOne(Pi * x) / (2.0 * x);
}

// The window argument x / support reaches 1 at the filter's own radius, where Blackman is 0.
// FillWeights therefore passes the radius from the table and not the scaled support of the pass.
double Bessel(double x, double support)
{
  return Blackman(x / support, support) * BesselOrderOneScaled(x);
}

// A plain sinc ended by the Blackman window at the radius passed in, 4 in the table, in the same
// way as Bessel.
double SincWindowed(double x, double support)
{
  return Blackman(x / support, support) * Sinc(x);
}

// Indexed by the numeric value of FilterType, so the order has to follow that enumeration. The
// second value is the radius in units of the scale. The two leading entries have radius 0, which
// PlanPass turns into a point pass whatever the factor.
constexpr FilterInfo kFilters[] = {
    {Box, 0.0},       {Box, 0.0},       {Box, 0.5},       {Triangle, 1.0},
    {Hermite, 1.0},   {Hanning, 1.0},   {Hamming, 1.0},   {Blackman, 1.0},
    {Gaussian, 1.25}, {Quadratic, 1.5}, {Cubic, 2.0},     {Catrom, 2.0},
    {Mitchell, 2.0},  {Lanczos, 3.0},   {Bessel, 3.2383}, {SincWindowed, 4.0}};

// Polynomials in Horner form, highest coefficient first down to the constant.
template <std::size_t N> double Horner(const double (&c)[N], double x)
{
  // The array is stored with the constant at c[0], and evaluation starts from the far end. For {1,
  // 2, 3} at x = 2 it goes 3, then 3 * 2 + 2 = 8, then 8 * 2 + 1 = 17.
  double value = c[N - 1];
  // The test lowers i before the body runs, so the body sees N - 2 down to 0 and the unsigned
  // index is not used after wrapping.
  for (std::size_t i = N - 1; i-- > 0;)
    value = value * x + c[i];
  return value;
}

// J1 for abs(x) < 8: x P(x^2)/Q(x^2).
double BesselSmall(double x)
{
  static constexpr double P[] = {
      5.811993540016061e+20,  -6.672106568924916e+19, 2.3164335806340024e+18,
      -3.588817569910106e+16, 290879526383477.56,     -1322983480332.1265,
      3413234182.3017006,     -4695753.530642996,     2701.1227108923235};
  static constexpr double Q[] = {
      1.1623987080032122e+21, 1.185770712190321e+19, 6.092061398917522e+16,
      208166122130760.75,     524371026216.76495,    1013863514.358674,
      1501793.5949985855,     1606.9315734814877,    1.0};
  // The polynomials are in x squared and the factor x outside makes the result odd. The ratio of
  // the constants P[0] / Q[0] is 0.5, matching J1(x) being about x/2 near zero.
  const double y = x * x;
  return x * Horner(P, y) / Horner(Q, y);
}

// The cosine-like amplitude of the large-argument form in BesselOrderOne, taken at z = (8/x)^2,
// which lies between 0 and 1 there. Numerator and denominator share their constant, so it tends to
// 1 as x grows.
double BesselP1(double z)
{
  static constexpr double N[] = {35224.66491336798,  62758.84524716128,  31353.963110915956,
                                 4985.4832060594335, 211.15291828539623, 1.2571716929145342};
  static constexpr double D[] = {35224.66491336798, 62694.34695935605,  31240.406381904104,
                                 4930.396490181089, 203.07751891347593, 1.0};
  return Horner(N, z) / Horner(D, z);
}

// The companion of BesselP1 at the same z. BesselOrderOne multiplies it by 8/x, so its share fades
// as the argument grows.
double BesselQ1(double z)
{
  static constexpr double N[] = {351.17519143035526, 721.0391804904475, 425.98730116544425,
                                 83.18989576738508,  4.568171629551227, 0.03532840052740124};
  static constexpr double D[] = {7491.737417180912,  15414.177339265098, 9152.231701516992,
                                 1811.1867005523513, 103.81875854621337, 1.0};
  return Horner(N, z) / Horner(D, z);
}

// The contribution lists of one pass, worked out once for every destination
// column (or row). A pass whose lists would be very large keeps only the
// spans and fills the weights of one destination at a time.
struct PassPlan
{
  // Source pixels per unit of filter distance. FillWeights divides by it, so a larger scale
  // spreads the filter over more source pixels.
  double scale = 1.0;
  // Radius of the filter in source pixels, used to set the spans.
  double support = 0.0;
  bool copies = false; // every destination pixel takes exactly one source pixel
  const FilterInfo *filter = nullptr;
  // Destination size over source size: 0.5 halves the image. Dividing a destination position by it
  // gives the source position.
  double factor = 1.0;
  // One entry per destination pixel: the source range it draws on, where its weights start in a
  // whole list, and the source pixel whose colormap index it takes.
  std::vector<Span> spans;
  std::vector<ContributionInfo> list; // every destination's weights, or one
  bool whole = true;                  // list holds every destination's weights
  RowPairPlan pairs;                  // for two rows at once over a whole list
  WorkingMemoryCharge charge;         // what the vectors above hold
};

// Charges count elements of size bytes more to the plan's working memory
// before they are allocated; throws std::bad_alloc when they do not fit, so
// that a huge target size fails before its plan is made.
void ChargePlan(WorkingMemoryCharge *charge, std::size_t count, std::size_t size)
{
  // A product that overflows counts as not fitting, so a wrapped, small byte count cannot pass the
  // check.
  std::size_t bytes;
  if (!CheckedMultiply(count, size, &bytes) || !charge->Acquire(bytes))
    throw std::bad_alloc();
}

// Above this many entries (16 bytes each) the lists are filled one destination
// at a time instead of once for the pass.
constexpr std::size_t kWholeListLimit = std::size_t{1} << 22;

// Fills list with the normalised weights of destination x.
void FillWeights(const PassPlan &plan, unsigned long x, const Span &span, ContributionInfo *list)
{
  // Maps the middle of the destination pixel to source coordinates. Source pixel i has its middle
  // at i + 0.5, hence the + 0.5 in the distance below.
  const double center = (x + 0.5) / plan.factor;
  double density = 0.0;
  for (long j = 0; j < span.count; j++)
  {
    list[j].pixel = static_cast<std::int32_t>(span.start + j);
    list[j].weight = plan.filter->function(
        (static_cast<double>(span.start + j) - center + 0.5) / plan.scale, plan.filter->support);
    density += list[j].weight;
  }
  // Division by the sum keeps flat areas at their value, also at the borders where the span is
  // cut. Halving with Triangle, destination 0 has centre 1 and weights 0.75, 0.75, 0.25; the sum
  // 1.75 makes them about 0.43, 0.43, 0.14. A sum of zero is left as it is, since it has no
  // reciprocal.
  if (density != 0.0 && density != 1.0)
  {
    const double reciprocal = 1.0 / density;
    for (long j = 0; j < span.count; j++)
      list[j].weight *= reciprocal;
  }
}

// Works out the spans (and, when small enough, the weights) of a pass from
// source_size to destination_size; throws std::bad_alloc.
void PlanPass(double factor, const FilterInfo &filter, double blur, unsigned long source_size,
              unsigned long destination_size, PassPlan *plan)
{
  plan->filter = &filter;
  plan->factor = factor;
  // When shrinking, the filter is stretched by 1 / factor so that the source pixels between the
  // centres contribute too; when enlarging it keeps its own width. A factor of 0.25 with blur 1
  // gives 4, a factor of 3 gives 1.
  plan->scale = blur * std::max(1.0 / factor, 1.0);
  plan->support = plan->scale * filter.support;
  // Written as a negated comparison so that a NaN support, as a NaN blur would give, also ends up
  // as a point pass. Box when enlarging with blur 1 has support exactly 0.5 and is one too.
  plan->copies = !(plan->support > 0.5);
  if (plan->copies)
  {
    // A point pass: the support is widened a hair past one half so that each
    // destination pixel still meets exactly one source pixel.
    plan->scale = 1.0;
    plan->support = 0.500000000001;
  }
  ChargePlan(&plan->charge, destination_size, sizeof(Span));
  plan->spans.resize(destination_size);
  std::size_t total = 0;
  long widest = 0;
  for (unsigned long x = 0; x < destination_size; x++)
  {
    const double center = (x + 0.5) / factor;
    // Both ends are clamped to the source as doubles before the conversion, so a huge support
    // cannot overflow long. With a support above one half, the pixel containing the centre is
    // inside the range, so a span holds at least one pixel. Halving with Box gives centre 1 and
    // support 1 for x = 0: start 0.5 becomes 0, stop 2.5 becomes 2.
    const long start = static_cast<long>(std::max(center - plan->support + 0.5, 0.0));
    const long stop =
        static_cast<long>(std::min(center + plan->support + 0.5, static_cast<double>(source_size)));
    Span &span = plan->spans[x];
    span.start = start;
    span.count = stop - start;
    // Running total of the counts before this one, so the lists lie back to back in a whole list.
    // It has no meaning when the list holds one destination.
    span.offset = total;
    // Clamped into the span because VerticalFilter looks the index up inside the rows it read for
    // this span. Doubling with a point pass, x = 1 has centre 0.75, which rounds to 1 and is
    // brought back to 0, the one pixel of its span.
    span.nearest = std::min(std::max(static_cast<long>(center + 0.5), start), stop - 1);
    total += static_cast<std::size_t>(span.count);
    widest = std::max(widest, span.count);
  }
  plan->whole = total <= kWholeListLimit;
  if (!plan->whole)
  {
    // One list of the widest span serves every destination in turn; WeightsOf refills it.
    ChargePlan(&plan->charge, static_cast<std::size_t>(widest), sizeof(ContributionInfo));
    plan->list.resize(static_cast<std::size_t>(widest));
    return;
  }
  ChargePlan(&plan->charge, total, sizeof(ContributionInfo));
  plan->list.resize(total);
  for (unsigned long x = 0; x < destination_size; x++)
    FillWeights(*plan, x, plan->spans[x], plan->list.data() + plan->spans[x].offset);
}

// The weights of destination x: from the whole list, or filled now.
const ContributionInfo *WeightsOf(PassPlan &plan, unsigned long x)
{
  // In the refilled case the result points to storage that the next call overwrites, so it must be
  // used up before asking for another destination. The caller need not know which case applies.
  const Span &span = plan.spans[x];
  if (plan.whole)
    return plan.list.data() + span.offset;
  FillWeights(plan, x, span, plan.list.data());
  return plan.list.data();
}

// The progress of both passes: one step per destination column and row.
struct ResizeProgress
{
  // Runs on from the first pass into the second, so the hook sees one continuous count up to span,
  // which ResizeImage sets to columns plus rows.
  std::int64_t counter = 0;
  std::uint64_t span = 0;
  ExceptionInfo *exception = nullptr;

  // Counts steps more; false when the hook asks to stop.
  bool Advance(std::uint64_t steps)
  {
    // Steps are counted singly so that a jump of several does not pass over a count that
    // QuantumTick would pick for a report.
    for (std::uint64_t i = 0; i < steps; i++, counter++)
      if (QuantumTick(counter, span) && !ReportProgress("Resize/Image", counter, span, exception))
        return false;
    return true;
  }
};

// The destination class of a pass; a copying pass keeps a PseudoClass source's
// colormap indexes.
void SetPassClass(const Image *source, Image *destination, const PassPlan &plan)
{
  // Weighted sums give colours that need not be in the colormap, so a filtering pass has to store
  // direct colours. This is set before the pass writes its pixels.
  destination->storage_class = plan.copies ? source->storage_class : DirectClass;
}

// Plans the row pairs of a pass whose lists are whole, over source rows of
// source_columns pixels.
void PlanPairs(PassPlan *plan, unsigned long source_columns)
{
  // Reads the finished weights, so it has to follow PlanPass and must not be used on a plan that
  // refills its list. What the pairing needs is charged to the same plan.
  PlanRowPairs(plan->spans.data(), plan->spans.size(), plan->list.data(), plan->list.size(),
               source_columns, &plan->charge, &plan->pairs);
}

// Source to destination of the same rows with factor on the columns; false
// when a row cannot be read or written or the progress hook stops it.
bool HorizontalFilter(const Image *source, Image *destination, double factor,
                      const FilterInfo &filter, double blur, ResizeProgress *progress,
                      ExceptionInfo *exception)
{
  PassPlan plan;
  PlanPass(factor, filter, blur, source->columns, destination->columns, &plan);
  SetPassClass(source, destination, plan);
  const unsigned long columns = destination->columns;
  std::vector<ContributionInfo> row_list;
  std::vector<Span> row_spans;
  if (!plan.whole)
  {
    // Each row then works from lists that are filled as it goes.
    ChargePlan(&plan.charge, plan.spans.size(), sizeof(Span));
    // The copy has its offsets zeroed because the refilled list starts at its front for each
    // destination. The original spans stay in use for refilling and for the nearest index.
    row_spans = plan.spans;
    for (Span &span : row_spans)
      span.offset = 0;
  }
  // With whole lists the rows go two at a time.
  const bool in_pairs = plan.whole;
  if (in_pairs)
    PlanPairs(&plan, source->columns);
  std::uint64_t reported = 0;
  for (unsigned long y = 0; y < destination->rows; y++)
  {
    // The last row of an odd number of rows has no partner and falls through to the single-row
    // code below.
    if (in_pairs && y + 1 < destination->rows)
    {
      // Two rows at once, both read and written in one region each.
      const PixelPacket *p =
          AcquireImagePixels(source, 0, static_cast<long>(y), source->columns, 2, exception);
      if (p == nullptr)
        return false;
      const IndexPacket *source_indexes = GetIndexes(source);
      PixelPacket *q = SetImagePixels(destination, 0, static_cast<long>(y), columns, 2);
      if (q == nullptr)
        return false;
      FilterRowPair(p, p + source->columns, plan.spans.data(), plan.list.data(), columns,
                    &plan.pairs, q, q + columns);
      IndexPacket *indexes = GetIndexes(destination);
      if (indexes != nullptr && source_indexes != nullptr)
        for (unsigned long i = 0; i < 2; i++)
          for (unsigned long x = 0; x < columns; x++)
            indexes[i * columns + x] =
                source_indexes[i * source->columns +
                               static_cast<unsigned long>(plan.spans[x].nearest)];
      if (!SyncImagePixels(destination))
        return false;
      // Together with the loop's own step this moves on by two rows, and the progress below then
      // counts both as done.
      y++;
      // Spreads columns steps evenly over the rows, multiplying in 128 bits so that large sizes
      // cannot overflow. With 10 columns and 4 rows the running total is 2, 5, 7, 10 after the
      // single rows, or 5 and 10 in pairs; only the difference to reported is added.
      const std::uint64_t done = static_cast<std::uint64_t>(static_cast<unsigned __int128>(y + 1) *
                                                            columns / destination->rows);
      if (!progress->Advance(done - reported))
        return false;
      reported = done;
      continue;
    }
    const PixelPacket *p =
        AcquireImagePixels(source, 0, static_cast<long>(y), source->columns, 1, exception);
    if (p == nullptr)
      return false;
    const IndexPacket *source_indexes = GetIndexes(source);
    PixelPacket *q = SetImagePixels(destination, 0, static_cast<long>(y), columns, 1);
    if (q == nullptr)
      return false;
    if (plan.whole)
      FilterRow(p, plan.spans.data(), plan.list.data(), columns, q);
    else
      for (unsigned long x = 0; x < columns; x++)
        FilterRow(p, &row_spans[x], WeightsOf(plan, x), 1, q + x);
    IndexPacket *indexes = GetIndexes(destination);
    if (indexes != nullptr && source_indexes != nullptr)
      for (unsigned long x = 0; x < columns; x++)
        indexes[x] = source_indexes[plan.spans[x].nearest];
    if (!SyncImagePixels(destination))
      return false;
    // The pass counts one step per destination column: the steps are spread
    // over the rows in order.
    const std::uint64_t done = static_cast<std::uint64_t>(static_cast<unsigned __int128>(y + 1) *
                                                          columns / destination->rows);
    if (!progress->Advance(done - reported))
      return false;
    reported = done;
  }
  // Adds what is left so that the pass ends having counted its columns, which the second pass
  // relies on for a continuous count.
  return progress->Advance(columns - reported);
}

// Source to destination of the same columns with factor on the rows.
bool VerticalFilter(const Image *source, Image *destination, double factor,
                    const FilterInfo &filter, double blur, ResizeProgress *progress,
                    ExceptionInfo *exception)
{
  PassPlan plan;
  PlanPass(factor, filter, blur, source->rows, destination->rows, &plan);
  SetPassClass(source, destination, plan);
  const unsigned long columns = destination->columns;
  for (unsigned long y = 0; y < destination->rows; y++)
  {
    // One destination row needs span.count whole source rows, read as one region. In a shrinking
    // pass neighbouring spans can overlap, and the shared rows are then requested again.
    const Span &span = plan.spans[y];
    const PixelPacket *p = AcquireImagePixels(source, 0, span.start, columns,
                                              static_cast<unsigned long>(span.count), exception);
    if (p == nullptr)
      return false;
    const IndexPacket *source_indexes = GetIndexes(source);
    const ContributionInfo *weights = WeightsOf(plan, y);
    PixelPacket *q = SetImagePixels(destination, 0, static_cast<long>(y), columns, 1);
    if (q == nullptr)
      return false;
    // The pixels are handed over as plain samples, four to a pixel, so the sample count and the
    // distance from row to row are both 4 * columns. The same weights apply to every sample of a
    // source row.
    FilterColumns(reinterpret_cast<const Quantum *>(p), 4 * static_cast<std::size_t>(columns),
                  weights, span.count, 4 * static_cast<std::size_t>(columns),
                  reinterpret_cast<Quantum *>(q));
    IndexPacket *indexes = GetIndexes(destination);
    // The region starts at span.start, so the nearest row is found relative to it. The length of
    // the copy is in bytes and relies on an index taking one byte.
    if (indexes != nullptr && source_indexes != nullptr)
      std::memcpy(indexes,
                  source_indexes + static_cast<std::size_t>(span.nearest - span.start) * columns,
                  columns);
    if (!SyncImagePixels(destination))
      return false;
    if (!progress->Advance(1))
      return false;
  }
  return true;
}

// Both passes, the vertical one first, two rows at a time: each pair of rows
// of the vertical pass (rounded to quanta as that pass stores them) goes at
// once through the horizontal pass into the result, so the image between the
// passes is never made whole. Only for images without colormap indexes, with
// a horizontal pass whose lists are planned whole. The progress steps are
// those of the two passes in their order.
bool FilterBothPasses(const Image *image, Image *result, PassPlan *down, PassPlan *across,
                      ResizeProgress *progress, ExceptionInfo *exception)
{
  // The rows between the passes already have the final row count but still the source width;
  // columns is the width after the second pass.
  const unsigned long width = image->columns, columns = result->columns;
  result->storage_class = DirectClass;
  PlanPairs(across, width);
  std::vector<PixelPacket> between(2 * static_cast<std::size_t>(width));
  for (unsigned long y = 0; y < result->rows; y += 2)
  {
    // The last step handles a single row when the row count is odd, and then the one-row filter is
    // used.
    const unsigned long n = std::min(result->rows - y, 2UL);
    // Each of the two rows is filtered to its own half of the buffer. The weights are fetched
    // inside the call that uses them, so a plan that refills its list works here as well.
    for (unsigned long k = 0; k < n; k++)
    {
      const Span &span = down->spans[y + k];
      const PixelPacket *p = AcquireImagePixels(image, 0, span.start, width,
                                                static_cast<unsigned long>(span.count), exception);
      if (p == nullptr)
        return false;
      FilterColumns(reinterpret_cast<const Quantum *>(p), 4 * static_cast<std::size_t>(width),
                    WeightsOf(*down, y + k), span.count, 4 * static_cast<std::size_t>(width),
                    reinterpret_cast<Quantum *>(between.data() + k * width));
    }
    PixelPacket *q = SetImagePixels(result, 0, static_cast<long>(y), columns, n);
    if (q == nullptr)
      return false;
    const PixelPacket *p0 = between.data(), *p1 = p0 + width;
    if (n == 2)
      FilterRowPair(p0, p1, across->spans.data(), across->list.data(), columns, &across->pairs, q,
                    q + columns);
    else
      FilterRow(p0, across->spans.data(), across->list.data(), columns, q);
    if (!SyncImagePixels(result))
      return false;
    if (!progress->Advance(n))
      return false;
  }
  // The rows were counted in the loop; the columns are added at the end so that the total matches
  // the span set by ResizeImage.
  return progress->Advance(columns);
}

// Shared by the public functions for an empty source or target. They return null themselves, so
// the result of this call is not looked at.
bool ThrowZeroSize(ExceptionInfo *exception)
{
  return ThrowException(exception, ImageError, "UnableToResizeImage", "NegativeOrZeroImageSize");
}

// Four double samples of a pixel, for area averaging.
struct Sum4
{
  // ScaleImage keeps its partial sums in doubles and rounds once when storing, and resets a sum by
  // assigning Sum4{}, which relies on these zeros.
  double red = 0.0, green = 0.0, blue = 0.0, opacity = 0.0;
};

inline Sum4 ToSum(const PixelPacket &p)
{
  return Sum4{static_cast<double>(p.red), static_cast<double>(p.green), static_cast<double>(p.blue),
              static_cast<double>(p.opacity)};
}
} // namespace

const FilterInfo &GetFilterInfo(FilterType filter)
{
  // A value outside the table gets entry 0, whose zero radius makes a point pass. The reference is
  // to static storage, so PassPlan can keep a pointer to it.
  const int index = static_cast<int>(filter);
  if (index < 0 || index >= static_cast<int>(std::size(kFilters)))
    return kFilters[0];
  return kFilters[index];
}

double BesselOrderOne(double x)
{
  if (x == 0.0)
    return 0.0;
  // Works on the absolute value and restores the sign at the end, since J1 is odd. Below 8 the
  // rational form is used; from 8 on the decaying wave form, in terms of q = 8/p.
  const double p = std::fabs(x);
  double value;
  if (p < 8.0)
    value = BesselSmall(p);
  else
  {
    const double q = 8.0 / p;
    const double z = q * q;
    // The sums of sine and cosine over the square root of 2 stand for the cosine and sine of p - 3
    // Pi / 4, expanded so that the shift is not subtracted from a large p.
    value = std::sqrt(2.0 / (Pi * p)) *
            (BesselP1(z) * (std::sin(p) - std::cos(p)) / std::sqrt(2.0) +
             q * BesselQ1(z) * (std::sin(p) + std::cos(p)) / std::sqrt(2.0));
  }
  return x < 0.0 ? -value : value;
}

Image *ResizeImage(const Image *image, unsigned long columns, unsigned long rows, FilterType filter,
                   double blur, ExceptionInfo *exception)
{
  // Must come before the factors are worked out, which divide by the source size.
  if (columns == 0 || rows == 0 || image->columns == 0 || image->rows == 0)
  {
    ThrowZeroSize(exception);
    return nullptr;
  }
  // With nothing to change in size, the filter is not run at all, even one such as Cubic that
  // would soften the picture at factor 1. A blur other than 1 does go through the passes.
  if (columns == image->columns && rows == image->rows && blur == 1.0)
    return CloneImage(image, 0, 0, true, exception);
  ImagePtr result(CloneImage(image, columns, rows, true, exception));
  if (result == nullptr)
    return nullptr;
  const double x_factor = static_cast<double>(columns) / image->columns;
  const double y_factor = static_cast<double>(rows) / image->rows;
  // The product of the factors is the change in area. Going from 100x100 to 200x50 gives 1.0,
  // which is not an enlargement, so an opaque DirectClass image gets Lanczos; palette images and
  // those with matte get Mitchell at any size.
  if (filter == UndefinedFilter)
    filter = image->storage_class == PseudoClass || image->matte != 0 || x_factor * y_factor > 1.0
                 ? MitchellFilter
                 : LanczosFilter;
  const FilterInfo &info = GetFilterInfo(filter);
  ResizeProgress progress;
  // One step per destination column for the horizontal pass and one per row for the vertical one,
  // in whichever order they run.
  progress.span = static_cast<std::uint64_t>(columns) + rows;
  progress.exception = exception;
  bool status = false;
  try
  {
    // The product columns * rows stands on both sides and cancels, so this asks whether x_factor
    // is larger than y_factor. From 100x100 to 200x150 it compares 50000 with 45000 and goes
    // horizontally first; equal factors go vertically first.
    const bool horizontal_first = static_cast<double>(columns) * (image->rows + rows) >
                                  static_cast<double>(rows) * (image->columns + columns);
    // The combined route copies no indexes, so images of other classes and CMYK images go through
    // the separate passes, which do.
    if (!horizontal_first && image->storage_class == DirectClass &&
        image->colorspace != CMYKColorspace)
    {
      PassPlan down, across;
      PlanPass(y_factor, info, blur, image->rows, rows, &down);
      PlanPass(x_factor, info, blur, image->columns, columns, &across);
      // If the horizontal lists are too large to be kept whole, the code goes on to the separate
      // passes, which make their own plans.
      if (across.whole)
      {
        if (!FilterBothPasses(image, result.get(), &down, &across, &progress, exception))
        {
          ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                         "UnableToResizeImage");
          return nullptr;
        }
        return result.release();
      }
    }
    // The image between the passes has one side already at its final size: from 100x100 to 200x150
    // it is 200x100. It is cloned from the result, not from the source.
    ImagePtr between(horizontal_first
                         ? CloneImage(result.get(), columns, image->rows, true, exception)
                         : CloneImage(result.get(), image->columns, rows, true, exception));
    if (between == nullptr)
      return nullptr;
    // Both passes must finish: a half-resized image is no result.
    if (horizontal_first)
      status =
          HorizontalFilter(image, between.get(), x_factor, info, blur, &progress, exception) &&
          VerticalFilter(between.get(), result.get(), y_factor, info, blur, &progress, exception);
    else
      status =
          VerticalFilter(image, between.get(), y_factor, info, blur, &progress, exception) &&
          HorizontalFilter(between.get(), result.get(), x_factor, info, blur, &progress, exception);
  }
  catch (const std::bad_alloc &)
  {
    // Thrown by ChargePlan or by a vector while a pass is planned or run; it joins the ordinary
    // failure path, where the owning pointer frees the unfinished result.
    status = false;
  }
  if (!status)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", "UnableToResizeImage");
    return nullptr;
  }
  return result.release();
}

Image *ZoomImage(const Image *image, unsigned long columns, unsigned long rows,
                 ExceptionInfo *exception)
{
  // Takes the filter and blur stored in the image; where that filter is UndefinedFilter,
  // ResizeImage picks one.
  return ResizeImage(image, columns, rows, image->filter, image->blur, exception);
}

// Picks existing pixels without mixing, so no new colours arise and colormap indexes can be
// carried over. If a row cannot be read or written, or the progress hook stops the work, the loop
// ends and the image is returned with the rows done so far.
Image *SampleImage(const Image *image, unsigned long columns, unsigned long rows,
                   ExceptionInfo *exception)
{
  if (columns == 0 || rows == 0 || image->columns == 0 || image->rows == 0)
  {
    ThrowZeroSize(exception);
    return nullptr;
  }
  if (columns == image->columns && rows == image->rows)
    return CloneImage(image, 0, 0, true, exception);
  ImagePtr result(CloneImage(image, columns, rows, true, exception));
  if (result == nullptr)
    return nullptr;
  std::vector<PixelPacket> row;
  std::vector<IndexPacket> row_indexes;
  std::vector<unsigned long> x_offset;
  WorkingMemoryCharge charge;
  try
  {
    ChargePlan(&charge, columns, sizeof(unsigned long));
    row.resize(image->columns);
    row_indexes.resize(image->columns);
    x_offset.resize(columns);
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", "UnableToSampleImage");
    return nullptr;
  }
  // The column choice is the same for every row, so it is worked out once. Reducing 10 columns to
  // 4 gives 0, 2, 5 and 7, the fractions being dropped.
  for (unsigned long x = 0; x < columns; x++)
    x_offset[x] = static_cast<unsigned long>(x * static_cast<double>(image->columns) / columns);
  bool have_indexes = false;
  // No source row has this number, so the first target row is sure to read one.
  long last = -1;
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(result.get(), 0, static_cast<long>(y), columns, 1);
    if (q == nullptr)
      break;
    const long j = static_cast<long>(y * static_cast<double>(image->rows) / rows);
    // When enlarging, several target rows share one source row, which is read once and kept in row
    // and row_indexes. Going from 2 rows to 4, j is 0, 0, 1, 1 and two reads are enough.
    if (j != last)
    {
      const PixelPacket *p = AcquireImagePixels(image, 0, j, image->columns, 1, exception);
      if (p == nullptr)
        break;
      std::memcpy(row.data(), p, image->columns * sizeof(PixelPacket));
      const IndexPacket *source_indexes = GetIndexes(image);
      have_indexes = source_indexes != nullptr;
      if (have_indexes)
        std::memcpy(row_indexes.data(), source_indexes, image->columns);
      last = j;
    }
    for (unsigned long x = 0; x < columns; x++)
      q[x] = row[x_offset[x]];
    IndexPacket *indexes = GetIndexes(result.get());
    if (indexes != nullptr && have_indexes)
      for (unsigned long x = 0; x < columns; x++)
        indexes[x] = row_indexes[x_offset[x]];
    if (!SyncImagePixels(result.get()))
      break;
    if (QuantumTick(static_cast<std::int64_t>(y), rows) &&
        !ReportProgress("Sample/Image", static_cast<std::int64_t>(y), rows, exception))
      break;
  }
  return result.release();
}

// Spreads each source pixel over the area it covers in the target and sums the shares, first down
// into scanline, then across into scale_scanline. Both directions work as a stream: a source row
// or pixel is used up piece by piece while target rows or pixels fill up. As in SampleImage, an
// early stop returns the rows done so far.
Image *ScaleImage(const Image *image, unsigned long columns, unsigned long rows,
                  ExceptionInfo *exception)
{
  if (columns == 0 || rows == 0 || image->columns == 0 || image->rows == 0)
  {
    ThrowZeroSize(exception);
    return nullptr;
  }
  ImagePtr result(CloneImage(image, columns, rows, true, exception));
  if (result == nullptr)
    return nullptr;
  result->storage_class = DirectClass;
  const unsigned long source_columns = image->columns;
  std::vector<Sum4> x_vector, scanline_buffer, scale_scanline, y_vector;
  WorkingMemoryCharge charge;
  try
  {
    ChargePlan(&charge, columns, sizeof(Sum4));
    x_vector.resize(source_columns);
    if (rows != image->rows)
      scanline_buffer.resize(source_columns);
    scale_scanline.resize(columns);
    y_vector.resize(source_columns);
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", "UnableToScaleImage");
    return nullptr;
  }
  // When the height stays the same, the row just read is already the vertical result, so scanline
  // is simply another name for x_vector.
  std::vector<Sum4> &scanline = rows == image->rows ? x_vector : scanline_buffer;
  unsigned long rows_read = 0;
  auto read_row = [&]() -> bool
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(rows_read), source_columns, 1, exception);
    if (p == nullptr)
      return false;
    for (unsigned long x = 0; x < source_columns; x++)
      x_vector[x] = ToSum(p[x]);
    rows_read++;
    return true;
  };
  // True when the current source row is used up and another must be read before its values are
  // needed.
  bool next_row = true;
  // y_span is the part of the current target row still to be filled; y_scale is the height, in
  // target rows, that the current source row still has to give.
  double y_span = 1.0;
  double y_scale = static_cast<double>(rows) / image->rows;
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(result.get(), 0, static_cast<long>(y), columns, 1);
    if (q == nullptr)
      break;
    if (rows == image->rows)
    {
      if (rows_read >= image->rows || !read_row())
        break;
    }
    else
    {
      bool failed = false;
      // Runs while the source row cannot fill the target row. From 3 rows to 2, y_scale is 2/3:
      // row 0 gives 2/3 here, and the remaining 1/3 comes from row 1 below. The next target row
      // starts with the 1/3 left of row 1 and is completed with 2/3 from row 2.
      while (y_scale < y_span)
      {
        // If rounding asks for a row beyond the last, nothing is read and the last row, still in
        // x_vector, is used again.
        if (next_row && rows_read < image->rows && !read_row())
        {
          failed = true;
          break;
        }
        for (unsigned long x = 0; x < source_columns; x++)
        {
          y_vector[x].red += y_scale * x_vector[x].red;
          y_vector[x].green += y_scale * x_vector[x].green;
          y_vector[x].blue += y_scale * x_vector[x].blue;
          y_vector[x].opacity += y_scale * x_vector[x].opacity;
        }
        y_span -= y_scale;
        y_scale = static_cast<double>(rows) / image->rows;
        next_row = true;
      }
      if (failed)
        break;
      if (next_row && rows_read < image->rows)
      {
        if (!read_row())
          break;
        // The row just read may have height left over for the next target row, so it must not be
        // replaced yet.
        next_row = false;
      }
      for (unsigned long x = 0; x < source_columns; x++)
      {
        // The shares of a target row add up to 1 except for rounding; the cap keeps a sum slightly
        // above 255 from going further. The accumulator is then cleared for the next target row.
        scanline[x].red = std::min(y_vector[x].red + y_span * x_vector[x].red, 255.0);
        scanline[x].green = std::min(y_vector[x].green + y_span * x_vector[x].green, 255.0);
        scanline[x].blue = std::min(y_vector[x].blue + y_span * x_vector[x].blue, 255.0);
        scanline[x].opacity = std::min(y_vector[x].opacity + y_span * x_vector[x].opacity, 255.0);
        y_vector[x] = Sum4{};
      }
      y_scale -= y_span;
      // The source row has nothing left, so the next target row starts with a fresh one at its
      // full height.
      if (y_scale <= 0)
      {
        y_scale = static_cast<double>(rows) / image->rows;
        next_row = true;
      }
      y_span = 1.0;
    }
    const std::vector<Sum4> *out = &scanline;
    if (columns != source_columns)
    {
      // Every output position is checked against the row: rounding may ask
      // for one column more than the row holds.
      Sum4 sum;
      // Set when a target pixel has been stored; the next share to arrive then clears the sum and
      // moves on to the following pixel. Delaying the move avoids opening a pixel that no source
      // reaches.
      bool next_column = false;
      double x_span = 1.0;
      unsigned long t = 0;
      std::fill(scale_scanline.begin(), scale_scanline.end(), Sum4{});
      auto add = [&sum](double scale, const Sum4 &s)
      {
        sum.red += scale * s.red;
        sum.green += scale * s.green;
        sum.blue += scale * s.blue;
        sum.opacity += scale * s.opacity;
      };
      auto store = [&]()
      {
        if (t < columns)
          scale_scanline[t] = Sum4{std::min(sum.red, 255.0), std::min(sum.green, 255.0),
                                   std::min(sum.blue, 255.0), std::min(sum.opacity, 255.0)};
      };
      for (unsigned long x = 0; x < source_columns; x++)
      {
        double x_scale = static_cast<double>(columns) / source_columns;
        // The source pixel can finish the current target pixel, perhaps several when enlarging.
        // From 3 columns to 2, pixel 0 gives 2/3 to the first target and pixel 1 completes it with
        // 1/3; pixel 1 then opens the second with its other 1/3 and pixel 2 completes it.
        while (x_scale >= x_span)
        {
          if (next_column)
          {
            sum = Sum4{};
            t++;
          }
          add(x_span, scanline[x]);
          store();
          x_scale -= x_span;
          x_span = 1.0;
          next_column = true;
        }
        // What remains is too narrow to finish a target pixel, so it is added without storing, and
        // x_span records the part still open.
        if (x_scale > 0)
        {
          if (next_column)
          {
            sum = Sum4{};
            next_column = false;
            t++;
          }
          add(x_scale, scanline[x]);
          x_span -= x_scale;
        }
      }
      // If rounding leaves the last target pixel a sliver short, the last source pixel fills the
      // gap and the pixel is stored here. When next_column is set the pixel has been stored
      // already, and this addition has no effect.
      if (x_span > 0)
        add(x_span, scanline[source_columns - 1]);
      if (!next_column)
        store();
      out = &scale_scanline;
    }
    for (unsigned long x = 0; x < columns; x++)
    {
      const Sum4 &s = (*out)[x];
      // Adding one half before the fraction is dropped rounds to nearest; with the sums capped at
      // 255 the largest value is 255.5, which becomes 255.
      q[x].red = static_cast<Quantum>(static_cast<long>(s.red + 0.5));
      q[x].green = static_cast<Quantum>(static_cast<long>(s.green + 0.5));
      q[x].blue = static_cast<Quantum>(static_cast<long>(s.blue + 0.5));
      q[x].opacity = static_cast<Quantum>(static_cast<long>(s.opacity + 0.5));
    }
    if (!SyncImagePixels(result.get()))
      break;
    if (QuantumTick(static_cast<std::int64_t>(y), rows) &&
        !ReportProgress("Scale/Image", static_cast<std::int64_t>(y), rows, exception))
      break;
  }
  return result.release();
}

// Works in three steps that depend on their order: the source rows, widened, go to the even target
// rows; the odd rows between them are then averaged from those; and the last row is copied from
// the one above it.
Image *MagnifyImage(const Image *image, ExceptionInfo *exception)
{
  const unsigned long columns = image->columns, rows = image->rows;
  if (columns == 0 || rows == 0)
  {
    ThrowZeroSize(exception);
    return nullptr;
  }
  ImagePtr result(CloneImage(image, 2 * columns, 2 * rows, true, exception));
  if (result == nullptr)
    return nullptr;
  result->storage_class = DirectClass;
  Image *magnified = result.get();
  const unsigned long width = 2 * columns;
  std::vector<PixelPacket> scanline;
  try
  {
    scanline.resize(width);
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", "UnableToMagnifyImage");
    return nullptr;
  }
  // The sum is formed in unsigned int, so two samples cannot overflow, and a half rounds up: 10
  // and 13 give 12.
  auto half = [](unsigned int a, unsigned int b) { return static_cast<Quantum>((a + b + 1) / 2); };
  // The source rows are doubled across, bottom up, so that no row is
  // overwritten before it is read.
  bool ok = true;
  for (unsigned long y = rows; ok && y-- > 0;)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), columns, 1, exception);
    PixelPacket *q =
        p == nullptr ? nullptr : SetImagePixels(magnified, 0, static_cast<long>(2 * y), width, 1);
    if (q == nullptr)
    {
      ok = false;
      break;
    }
    std::memcpy(scanline.data(), p, columns * sizeof(PixelPacket));
    const PixelPacket *s = scanline.data();
    // Written as x + 1 < columns so that a single column gives no steps. A source pixel goes to an
    // even column and its mean with the right neighbour to the odd one; the last pixel has no
    // neighbour and is stored twice below.
    for (unsigned long x = 0; x + 1 < columns; x++)
    {
      q[2 * x] = s[x];
      q[2 * x + 1].red = half(s[x].red, s[x + 1].red);
      q[2 * x + 1].green = half(s[x].green, s[x + 1].green);
      q[2 * x + 1].blue = half(s[x].blue, s[x + 1].blue);
      q[2 * x + 1].opacity = half(s[x].opacity, s[x + 1].opacity);
    }
    q[width - 2] = s[columns - 1];
    q[width - 1] = s[columns - 1];
    ok = SyncImagePixels(magnified);
  }
  for (unsigned long y = 0; ok && y < rows; y++)
  {
    // Limits the region to the image: at full size it holds an even row, the odd row to be filled
    // and the next even row. In the last step a single row is taken.
    const unsigned long k = std::min(rows - y, 3UL);
    // Opened for reading and changing, since the even rows already hold the widened source and
    // must survive.
    PixelPacket *p = GetImagePixels(magnified, 0, static_cast<long>(2 * y), width, k);
    if (p == nullptr)
      break;
    // Where the region is shorter, the pointers fall back on the upper row, and averaging a row
    // with itself gives the same values, since half(a, a) is a.
    PixelPacket *q = k > 1 ? p + width : p;
    const PixelPacket *r = k > 2 ? p + 2 * width : p;
    auto quad = [](unsigned int a, unsigned int b, unsigned int c, unsigned int d)
    { return static_cast<Quantum>((a + b + c + d + 2) / 4); };
    for (unsigned long x = 0; x + 1 < columns; x++)
    {
      const unsigned long i = 2 * x;
      q[i].red = half(p[i].red, r[i].red);
      q[i].green = half(p[i].green, r[i].green);
      q[i].blue = half(p[i].blue, r[i].blue);
      q[i].opacity = half(p[i].opacity, r[i].opacity);
      // An odd column in an odd row lies between four source pixels, found at columns i and i + 2
      // of the rows above and below. The + 2 rounds to nearest: 10, 20, 30 and 41 add up to 101
      // and give 25.
      q[i + 1].red = quad(p[i].red, p[i + 2].red, r[i].red, r[i + 2].red);
      q[i + 1].green = quad(p[i].green, p[i + 2].green, r[i].green, r[i + 2].green);
      q[i + 1].blue = quad(p[i].blue, p[i + 2].blue, r[i].blue, r[i + 2].blue);
      q[i + 1].opacity = quad(p[i].opacity, p[i + 2].opacity, r[i].opacity, r[i + 2].opacity);
    }
    // The last two columns have no column i + 2 to their right, so they are averaged vertically
    // alone.
    for (unsigned long i = width - 2; i < width; i++)
    {
      q[i].red = half(p[i].red, r[i].red);
      q[i].green = half(p[i].green, r[i].green);
      q[i].blue = half(p[i].blue, r[i].blue);
      q[i].opacity = half(p[i].opacity, r[i].opacity);
    }
    if (!SyncImagePixels(magnified))
      break;
    if (QuantumTick(static_cast<std::int64_t>(y), rows) &&
        !ReportProgress("Magnify/Image", static_cast<std::int64_t>(y), rows, exception))
      break;
  }
  const PixelPacket *p =
      AcquireImagePixels(magnified, 0, static_cast<long>(2 * rows - 2), width, 1, exception);
  if (p != nullptr)
  {
    // The row goes through scanline because the same image is opened for writing next, and the
    // copy then does not depend on p staying valid.
    std::memcpy(scanline.data(), p, width * sizeof(PixelPacket));
    PixelPacket *q = SetImagePixels(magnified, 0, static_cast<long>(2 * rows - 1), width, 1);
    if (q == nullptr)
      return nullptr;
    std::memcpy(q, scanline.data(), width * sizeof(PixelPacket));
    if (!SyncImagePixels(magnified))
    {
      GetImageException(magnified, exception);
      return nullptr;
    }
  }
  return result.release();
}

Image *MinifyImage(const Image *image, ExceptionInfo *exception)
{
  if (image->columns == 0 || image->rows == 0)
  {
    ThrowZeroSize(exception);
    return nullptr;
  }
  // Keeps at least one pixel per side, as halving 1 would give 0. A side of 5 becomes 2, the odd
  // pixel being dropped from the size.
  const unsigned long columns = image->columns < 4 ? 1 : image->columns / 2;
  const unsigned long rows = image->rows < 4 ? 1 : image->rows / 2;
  ImagePtr result(CloneImage(image, columns, rows, true, exception));
  if (result == nullptr)
    return nullptr;
  result->storage_class = DirectClass;
  // The middle four pixels weigh 15 and the corners 3. The rows add up to 20, 44, 44 and 20; a
  // change must keep the total at 128 or the divisor and the rounding term below have to change
  // with it.
  static constexpr unsigned int kWeights[4][4] = {
      {3, 7, 7, 3}, {7, 15, 15, 7}, {7, 15, 15, 7}, {3, 7, 7, 3}};
  const unsigned long width = image->columns + 4;
  for (unsigned long y = 0; y < rows; y++)
  {
    // The region starts two pixels left of and above the block's target position, so it reaches
    // outside the image at the edges; the pixel cache supplies those values. The four extra
    // columns in width make room for this on both sides.
    const PixelPacket *p =
        AcquireImagePixels(image, -2, 2 * static_cast<long>(y) - 2, width, 4, exception);
    PixelPacket *q =
        p == nullptr ? nullptr : SetImagePixels(result.get(), 0, static_cast<long>(y), columns, 1);
    if (q == nullptr)
      break;
    for (unsigned long x = 0; x < columns; x++)
    {
      // Block columns 2x - 2 .. 2x + 1 sit at 2x .. 2x + 3 of the region.
      unsigned int red = 0, green = 0, blue = 0, opacity = 0;
      for (unsigned long i = 0; i < 4; i++)
      {
        const PixelPacket *s = p + i * width + 2 * x;
        for (unsigned long j = 0; j < 4; j++)
        {
          red += kWeights[i][j] * s[j].red;
          green += kWeights[i][j] * s[j].green;
          blue += kWeights[i][j] * s[j].blue;
          opacity += kWeights[i][j] * s[j].opacity;
        }
      }
      // The weights add up to 128; + 64 rounds the quotient half up.
      q[x].red = static_cast<Quantum>((red + 64) / 128);
      q[x].green = static_cast<Quantum>((green + 64) / 128);
      q[x].blue = static_cast<Quantum>((blue + 64) / 128);
      q[x].opacity = static_cast<Quantum>((opacity + 64) / 128);
    }
    if (!SyncImagePixels(result.get()))
      break;
    if (QuantumTick(static_cast<std::int64_t>(y), rows) &&
        !ReportProgress("Minify/Image", static_cast<std::int64_t>(y), rows, exception))
      break;
  }
  return result.release();
}

Image *ThumbnailImage(const Image *image, unsigned long columns, unsigned long rows,
                      ExceptionInfo *exception)
{
  if (image->columns == 0 || image->rows == 0)
  {
    ThrowZeroSize(exception);
    return nullptr;
  }
  const double x_factor = static_cast<double>(columns) / image->columns;
  const double y_factor = static_cast<double>(rows) / image->rows;
  // Down to a tenth of the area the full filter runs on the source. Below that, a sampled image of
  // five times the target size is filtered instead, so the cost of filtering follows the target:
  // 4000x3000 to 160x120 has a ratio of 0.0016 and goes through 800x600.
  if (x_factor * y_factor > 0.1)
    return ResizeImage(image, columns, rows, BoxFilter, image->blur, exception);
  // Keeps the multiplication by 5 from wrapping round to a small size.
  if (columns > ULONG_MAX / 5 || rows > ULONG_MAX / 5)
  {
    ThrowZeroSize(exception);
    return nullptr;
  }
  ImagePtr sample(SampleImage(image, 5 * columns, 5 * rows, exception));
  if (sample == nullptr)
    return nullptr;
  // At a factor of one fifth and blur 1, Box has a radius of 2.5 pixels, so a thumbnail pixel is
  // the mean of a block of 5 by 5 samples.
  Image *thumbnail = ResizeImage(sample.get(), columns, rows, BoxFilter, sample->blur, exception);
  if (thumbnail == nullptr)
    return nullptr;
  // On this route the profiles are dropped from the thumbnail, and the lengths are cleared along
  // with the data so that none describes released memory.
  ReleaseMemory(&thumbnail->color_profile.info);
  thumbnail->color_profile.length = 0;
  ReleaseMemory(&thumbnail->iptc_profile.info);
  thumbnail->iptc_profile.length = 0;
  if (thumbnail->generic_profile != nullptr)
  {
    // The names and data belong to the entries and have to be released before the array that holds
    // the pointers to them.
    for (unsigned long i = 0; i < thumbnail->generic_profiles; i++)
    {
      ReleaseMemory(&thumbnail->generic_profile[i].name);
      ReleaseMemory(&thumbnail->generic_profile[i].info);
    }
    ReleaseMemory(&thumbnail->generic_profile);
  }
  thumbnail->generic_profiles = 0;
  return thumbnail;
}
