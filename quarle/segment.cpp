// Colour segmentation. Each channel's histogram is smoothed at a range of
// Gaussian scales; the zero crossings of its second derivative, followed from
// coarse to fine, form a tree of intervals, and the intervals that stay
// stable over the widest range of scales mark the channel's peaks. A colour
// box of one peak per channel is a cluster; pixels outside every box go to
// the nearest cluster by the fuzzy c-means membership.
#include "quarle/segment.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "quarle/cache.h"
#include "quarle/colorspace.h"
#include "quarle/error.h"
#include "quarle/image_utility.h"
#include "quarle/monitor.h"

namespace
{
constexpr double kMaxTau = 5.2;
constexpr double kMinTau = 0.2;
// Tau runs from 5.2 down to 0.2 in steps of 0.5, which gives OptimalTau eleven smoothed levels:
// 5.2, 4.7 and so on to 0.2.
constexpr double kDeltaTau = 0.5;
// A pixel belongs to a cluster when each sample lies within the cluster's
// bounds widened by this many levels on both sides.
constexpr long kSafeMargin = 3;
// ClassifyClusters checks this limit before it allocates the colormap. CountClusters itself does
// not apply it, so GetSegmentThresholds also works with more clusters.
constexpr std::size_t kMaxClusters = 256;
constexpr double kSqrtTwoPi = 2.5066282746310002;

using Histogram = std::array<std::int32_t, 256>;
using Extrema = std::array<std::int16_t, 256>;

// One channel's side of a cluster box. The index is the scan position of DefineRegion and must
// survive between its calls; left and right are inclusive bins. CountClusters first uses center as
// a running sum and then divides it into a mean.
struct ChannelExtent
{
  double center = 0.0;
  long index = 0;
  long left = 0, right = 0;
};

// The id stays -1 unless CountClusters keeps the cluster; then it equals the cluster's position in
// the kept list, which is also its colormap entry.
struct ColorCluster
{
  ChannelExtent red, green, blue;
  long count = 0;
  long id = -1;

  // Bounds of 10 to 20 accept samples from 7 to 23. Boxes widened this way can overlap, so callers
  // take the first match and the order of the list decides.
  bool Contains(long r, long g, long b) const
  {
    return r >= red.left - kSafeMargin && r <= red.right + kSafeMargin &&
           g >= green.left - kSafeMargin && g <= green.right + kSafeMargin &&
           b >= blue.left - kSafeMargin && b <= blue.right + kSafeMargin;
  }
};

struct ScaleLevel
{
  double tau = 0.0;
  std::array<double, 256> histogram{};
  std::array<std::int16_t, 256> crossings{};
};

// An interval of histogram bins, inclusive at both ends; neighbouring siblings share their
// boundary bin. Tau is the scale at which the interval appeared. The links own nothing: the nodes
// belong to the deque that OptimalTau holds.
struct IntervalNode
{
  double tau = 0.0;
  long left = 0, right = 0;
  double mean_stability = 0.0, stability = 0.0;
  IntervalNode *sibling = nullptr, *child = nullptr;
};

void InitializeHistogram(const Image *image, Histogram histogram[3], ExceptionInfo *exception)
{
  for (int c = 0; c < 3; c++)
    histogram[c].fill(0);
  for (long y = 0; y < static_cast<long>(image->rows); y++)
  {
    const PixelPacket *p = AcquireImagePixels(image, 0, y, image->columns, 1, exception);
    if (p == nullptr)
      break;
    for (unsigned long x = 0; x < image->columns; x++)
    {
      histogram[0][p[x].red]++;
      histogram[1][p[x].green]++;
      histogram[2][p[x].blue]++;
    }
  }
}

// Convolves the histogram with a Gaussian of width tau. Tau must not be 0 because it is a divisor,
// so the raw level is filled in without this function. Weight that falls beyond bin 0 or 255 is
// lost, not folded back.
void ScaleSpace(const Histogram &histogram, double tau, std::array<double, 256> &smoothed)
{
  std::array<double, 256> gamma{};
  for (int x = 0; x <= 255; x++)
  {
    // The kernel is symmetric, so one side indexed by distance is enough. The loop stops once a
    // weight is negligible, and the remaining entries keep their initial 0. At tau 0.2 the weight
    // at distance 1 is about 3.7e-6 and distance 2 already ends the loop.
    gamma[static_cast<std::size_t>(x)] = std::exp(-static_cast<double>(x) * x / (2.0 * tau * tau));
    if (gamma[static_cast<std::size_t>(x)] < 1.0e-12)
      break;
  }
  const double alpha = 1.0 / (tau * kSqrtTwoPi);
  for (int x = 0; x <= 255; x++)
  {
    double sum = 0.0;
    for (int u = 0; u <= 255; u++)
      sum +=
          histogram[static_cast<std::size_t>(u)] * gamma[static_cast<std::size_t>(std::abs(x - u))];
    smoothed[static_cast<std::size_t>(x)] = alpha * sum;
  }
}

// Takes central differences inside and one-sided three-point differences at the two ends, where a
// neighbour is lacking. Calling it twice gives the second derivative. The arrays h and d must be
// different ones, since h[x - 1] is still read after d[x - 1] is written.
void DerivativeHistogram(const std::array<double, 256> &h, std::array<double, 256> &d)
{
  d[0] = 2.0 * h[1] - 1.5 * h[0] - 0.5 * h[2];
  d[255] = 0.5 * h[253] - 2.0 * h[254] + 1.5 * h[255];
  for (std::size_t x = 1; x <= 254; x++)
    d[x] = (h[x + 1] - h[x - 1]) / 2.0;
}

void ZeroCrossHistogram(std::array<double, 256> &v, double threshold,
                        std::array<std::int16_t, 256> &crossings)
{
  // Small values are flattened in place, so the caller's array changes. The band is half open: a
  // value equal to the threshold survives, one equal to its negative becomes 0.
  for (double &value : v)
    if (value >= -threshold && value < threshold)
      value = 0.0;
  // Zeros leave parity as it is, so a flat stretch does not interrupt the scan. The first non-zero
  // value never gets a mark because parity is still 0 there.
  int parity = 0;
  for (std::size_t x = 0; x <= 255; x++)
  {
    crossings[x] = 0;
    if (v[x] < 0.0)
    {
      if (parity > 0)
        crossings[x] = -1;
      parity = 1;
    }
    else if (v[x] > 0.0)
    {
      if (parity < 0)
        crossings[x] = 1;
      parity = -1;
    }
  }
}

// Follows each crossing of a level to the next finer level (the raw
// histogram is level n): it stays, moves to the nearest finer crossing on
// either side, or goes.
void ConsolidateCrossings(std::vector<ScaleLevel> &levels, long n)
{
  // The order is from fine to coarse: level i is matched against level i + 1 after that level has
  // itself been adjusted, so a correction carries on up to the coarsest level.
  for (long i = n - 1; i >= 0; i--)
  {
    auto &current = levels[static_cast<std::size_t>(i)].crossings;
    const auto &finer = levels[static_cast<std::size_t>(i + 1)].crossings;
    for (long b = 0; b <= 255; b++)
    {
      const std::int16_t c = current[static_cast<std::size_t>(b)];
      if (c == 0)
        continue;
      // The nearest marked bins of the finer level on either side of b are the candidates for a
      // move; bins 0 and 255 stand in when there is none.
      long l = b - 1;
      while (l >= 1 && finer[static_cast<std::size_t>(l)] == 0)
        l--;
      if (l < 1)
        l = 0;
      long r = b + 1;
      while (r <= 255 && finer[static_cast<std::size_t>(r)] == 0)
        r++;
      if (r > 255)
        r = 255;
      // The previous crossing is looked up in the level being edited, so what was decided for
      // lower bins influences this one.
      long p = b - 1;
      while (p >= 0 && current[static_cast<std::size_t>(p)] == 0)
        p--;
      if (p < 0)
        p = 0;
      const long start = p + 1;
      // Counts the finer crossings from the first bin up to, but not including, the second. A
      // place is acceptable only when an even number of them lies between it and the previous
      // crossing p.
      auto count = [&finer](long from, long to)
      {
        long k = 0;
        for (long x = from; x < to; x++)
          if (finer[static_cast<std::size_t>(x)] != 0)
            k++;
        return k;
      };
      // Example: p is 40, b is 50 and the finer level has marks at 42, 45 and 52. Bin 50 has no
      // finer mark, so it cannot stay. Moving to 45 would skip one mark (42), which is odd; moving
      // to 52 skips two (42 and 45), so the crossing goes to 52.
      if (finer[static_cast<std::size_t>(b)] != 0 && (count(start, b) % 2) == 0 && b != p)
        continue;
      // The old place is cleared first, so a crossing for which neither side fits disappears from
      // this level.
      current[static_cast<std::size_t>(b)] = 0;
      if ((count(start, l) % 2) == 0 && l != p)
        current[static_cast<std::size_t>(l)] = c;
      else if ((count(start, r) % 2) == 0 && r != p)
        current[static_cast<std::size_t>(r)] = c;
    }
  }
}

// Appends the leaves from left to right. Siblings are walked by the loop and children by
// recursion; a null node adds nothing.
void ActiveNodes(IntervalNode *node, std::vector<IntervalNode *> &list)
{
  for (; node != nullptr; node = node->sibling)
  {
    if (node->child == nullptr)
      list.push_back(node);
    else
      ActiveNodes(node->child, list);
  }
}

// Stability is the span of scales over which an interval lasted before it split. Children of one
// node share one tau, so the first child is enough: a node born at 5.2 and split at 3.7 gets 1.5.
// A leaf gets 0.
void Stability(IntervalNode *node)
{
  for (; node != nullptr; node = node->sibling)
  {
    node->stability = node->child != nullptr ? node->tau - node->child->tau : 0.0;
    Stability(node->child);
  }
}

// Averages the stability of the direct children, so Stability must have filled the tree before. A
// node without children keeps 0.
void MeanStability(IntervalNode *node)
{
  for (; node != nullptr; node = node->sibling)
  {
    node->mean_stability = 0.0;
    long count = 0;
    double sum = 0.0;
    for (IntervalNode *child = node->child; child != nullptr; child = child->sibling)
    {
      sum += child->stability;
      count++;
    }
    if (count != 0)
      node->mean_stability = sum / count;
    MeanStability(node->child);
  }
}

// The interval tree over all levels; nodes live in storage.
IntervalNode *InitializeIntervalTree(const std::vector<ScaleLevel> &levels, long n,
                                     std::deque<IntervalNode> &storage)
{
  // A deque keeps its elements in place while it grows at the end, which the raw pointers between
  // nodes depend on; a vector would move them.
  storage.emplace_back();
  IntervalNode *root = &storage.back();
  root->left = 0;
  root->right = 255;
  for (long k = 0; k <= n; k++)
  {
    const ScaleLevel &level = levels[static_cast<std::size_t>(k)];
    // The leaves are collected before this level adds nodes, so an interval created here is split
    // at a finer level at the earliest.
    std::vector<IntervalNode *> leaves;
    ActiveNodes(root, leaves);
    for (IntervalNode *leaf : leaves)
    {
      IntervalNode *head = nullptr, *tail = nullptr;
      long start = leaf->left;
      auto add = [&](long left, long right)
      {
        storage.emplace_back();
        IntervalNode *node = &storage.back();
        node->tau = level.tau;
        node->left = left;
        node->right = right;
        if (tail == nullptr)
          head = node;
        else
          tail->sibling = node;
        tail = node;
      };
      // Only crossings strictly inside the leaf split it; marks on its ends are ignored. Crossings
      // at 60 and 130 turn 0-255 into 0-60, 60-130 and 130-255.
      for (long x = leaf->left + 1; x < leaf->right; x++)
        if (level.crossings[static_cast<std::size_t>(x)] != 0)
        {
          add(start, x);
          start = x;
        }
      // Without a crossing inside, the leaf stays a leaf and is tried again at the next finer
      // level. Otherwise the last piece, from the final crossing to the right end, is still to be
      // added.
      if (head != nullptr)
      {
        add(start, leaf->right);
        leaf->child = head;
      }
    }
  }
  // The means are built from the children's stabilities, so this order is required.
  Stability(root);
  MeanStability(root);
  return root;
}

// Takes a node that lasted at least as long as its children did on average, and otherwise looks
// among the children. The descendants of a chosen node are not visited, so chosen intervals share
// no more than boundary bins. A leaf compares 0 with 0 and is therefore chosen, which leaves no
// gap in the range.
void SelectStableNodes(IntervalNode *node, std::vector<IntervalNode *> &list)
{
  if (node == nullptr)
    return;
  if (node->stability >= node->mean_stability)
  {
    list.push_back(node);
    SelectStableNodes(node->sibling, list);
  }
  else
  {
    SelectStableNodes(node->sibling, list);
    SelectStableNodes(node->child, list);
  }
}

// Marks the stable peaks and valleys of one channel in extrema; returns the
// mean scale of the stable intervals.
double OptimalTau(const Histogram &histogram, double max_tau, double min_tau, double delta_tau,
                  double smoothing_threshold, Extrema &extrema)
{
  // With the constants above this is 5.0 / 0.5 + 2 = 12 slots: eleven smoothed levels and the raw
  // one. The loop stops at count - 1 so that the last slot stays free for the raw level even if
  // tau were rounded into an extra step.
  const long count = static_cast<long>((max_tau - min_tau) / delta_tau) + 2;
  std::vector<ScaleLevel> levels(static_cast<std::size_t>(count));
  std::array<double, 256> first{}, second{};
  long n = 0;
  for (double tau = max_tau; tau >= min_tau && n < count - 1; tau -= delta_tau, n++)
  {
    ScaleLevel &level = levels[static_cast<std::size_t>(n)];
    level.tau = tau;
    ScaleSpace(histogram, tau, level.histogram);
    DerivativeHistogram(level.histogram, first);
    DerivativeHistogram(first, second);
    ZeroCrossHistogram(second, smoothing_threshold, level.crossings);
  }
  // The unsmoothed histogram is the finest level.
  ScaleLevel &raw = levels[static_cast<std::size_t>(n)];
  // A tau of 0 differs from that of the smoothed levels, which the search for a node's level by
  // its tau relies on.
  raw.tau = 0.0;
  for (std::size_t x = 0; x < 256; x++)
    raw.histogram[x] = histogram[x];
  DerivativeHistogram(raw.histogram, first);
  DerivativeHistogram(first, second);
  ZeroCrossHistogram(second, smoothing_threshold, raw.crossings);
  // Has to run before the ends are marked below and before the tree is built, since both work on
  // the adjusted crossings.
  ConsolidateCrossings(levels, n);
  for (long i = 0; i <= n; i++)
  {
    auto &crossings = levels[static_cast<std::size_t>(i)].crossings;
    std::int16_t left = 0, right = 0;
    for (std::size_t x = 0; x <= 255; x++)
      if (crossings[x] != 0)
      {
        left = crossings[x];
        break;
      }
    // Each end gets the opposite sign of the crossing nearest to it, or 0 on a level without
    // crossings. The mark at 255 lets the last interval be told as peak or valley: if the last
    // crossing is 1, bin 255 becomes -1 and the interval ending there is a peak.
    crossings[0] = static_cast<std::int16_t>(-left);
    for (long x = 255; x >= 0; x--)
      if (crossings[static_cast<std::size_t>(x)] != 0)
      {
        right = crossings[static_cast<std::size_t>(x)];
        break;
      }
    crossings[255] = static_cast<std::int16_t>(-right);
  }
  std::deque<IntervalNode> storage;
  IntervalNode *root = InitializeIntervalTree(levels, n, storage);
  std::vector<IntervalNode *> stable;
  // Starts below the root, which spans the whole range and has no scale of its own. If no level
  // split it, the list is empty and extrema stays 0 throughout.
  SelectStableNodes(root->child, stable);
  extrema.fill(0);
  double sum_tau = 0.0;
  for (const IntervalNode *node : stable)
  {
    long k = -1;
    // The exact comparison of doubles works because a node's tau is a copy of its level's tau.
    for (long i = 0; i <= n; i++)
      if (levels[static_cast<std::size_t>(i)].tau == node->tau)
        k = i;
    if (k < 0)
      continue;
    const ScaleLevel &level = levels[static_cast<std::size_t>(k)];
    // A mark of -1 at the right end makes the interval a peak; any other value makes it a valley.
    const bool peak = level.crossings[static_cast<std::size_t>(node->right)] == -1;
    long bin = node->left;
    double value = level.histogram[static_cast<std::size_t>(node->left)];
    for (long x = node->left; x <= node->right; x++)
    {
      const double v = level.histogram[static_cast<std::size_t>(x)];
      // Finds the highest bin of a peak or the lowest of a valley; on a tie the leftmost bin
      // stays.
      if (peak ? v > value : v < value)
      {
        value = v;
        bin = x;
      }
    }
    // Zero means an unmarked bin, so an extremum at bin 0 is stored as 256. The sign tells peak
    // from valley and is what DefineRegion reads. A boundary bin shared by two intervals keeps the
    // mark of the one later in the list.
    const long mark = bin == 0 ? 256 : bin;
    for (long x = node->left; x <= node->right; x++)
      extrema[static_cast<std::size_t>(x)] = static_cast<std::int16_t>(peak ? mark : -mark);
    sum_tau += node->tau;
  }
  return stable.empty() ? 0.0 : sum_tau / static_cast<double>(stable.size());
}

// Finds the next peak region at or after extent.index and leaves the index just behind it, so
// repeated calls walk the channel; the caller resets the index to start over. With negative marks
// in 0-59, positive in 60-130 and negative from 131, the first call gives 60-130 and the second
// returns false.
bool DefineRegion(const Extrema &extrema, ChannelExtent &extent)
{
  extent.left = 0;
  extent.right = 0;
  extent.center = 0.0;
  while (extent.index <= 255 && extrema[static_cast<std::size_t>(extent.index)] < 1)
    extent.index++;
  if (extent.index > 255)
    return false;
  extent.left = extent.index;
  // Only a negative mark closes the region: unmarked bins, and a second peak without a valley
  // between, are taken in.
  while (extent.index <= 255 && extrema[static_cast<std::size_t>(extent.index)] >= 0)
    extent.index++;
  extent.right = extent.index - 1;
  return true;
}

// The histograms, each channel's extrema, and the clusters of one analysis.
struct Analysis
{
  Histogram histogram[3];
  Extrema extrema[3];
  std::vector<ColorCluster> clusters;
  // Points into clusters, which must not grow or be moved once this list is being filled.
  std::vector<ColorCluster *> kept;
};

// Histograms and extrema of the image; false (with the reason) when working
// memory cannot be had.
bool AnalyseHistograms(const Image *image, double smoothing_threshold, Analysis &analysis,
                       ExceptionInfo *exception)
{
  try
  {
    InitializeHistogram(image, analysis.histogram, exception);
    // A threshold of 0 selects the default of 1.0.
    const double smoothing = smoothing_threshold == 0.0 ? 1.0 : smoothing_threshold;
    for (int c = 0; c < 3; c++)
      OptimalTau(analysis.histogram[c], kMaxTau, kMinTau, kDeltaTau, smoothing,
                 analysis.extrema[c]);
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return false;
  }
  return true;
}

// The clusters, the first pass that counts pixels into them, and the rule
// that keeps the clusters large enough. False with the reason when memory
// runs out.
bool CountClusters(const Image *image, double cluster_threshold, Analysis &analysis,
                   ExceptionInfo *exception)
{
  try
  {
    // Each inner cursor restarts for every region of the channel outside it, so the boxes are the
    // full product: 3 red, 2 green and 4 blue regions give 24.
    ChannelExtent red, green, blue;
    red.index = 0;
    while (DefineRegion(analysis.extrema[0], red))
    {
      green.index = 0;
      while (DefineRegion(analysis.extrema[1], green))
      {
        blue.index = 0;
        while (DefineRegion(analysis.extrema[2], blue))
        {
          ColorCluster cluster;
          cluster.red = red;
          cluster.green = green;
          cluster.blue = blue;
          analysis.clusters.push_back(cluster);
        }
      }
    }
    // If a channel has no peak region, a single box over the full range takes in every pixel.
    if (analysis.clusters.empty())
    {
      ColorCluster cluster;
      cluster.red.right = cluster.green.right = cluster.blue.right = 255;
      analysis.clusters.push_back(cluster);
    }
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return false;
  }
  // The counting and classifying passes share one progress span. For 600 rows this pass reports 0
  // to 599 and ClassifyPixels 600 to 1199.
  const std::uint64_t span = 2 * static_cast<std::uint64_t>(image->rows);
  for (long y = 0; y < static_cast<long>(image->rows); y++)
  {
    const PixelPacket *p = AcquireImagePixels(image, 0, y, image->columns, 1, exception);
    if (p == nullptr)
      break;
    for (unsigned long x = 0; x < image->columns; x++)
      for (ColorCluster &cluster : analysis.clusters)
        if (cluster.Contains(p[x].red, p[x].green, p[x].blue))
        {
          cluster.count++;
          cluster.red.center += p[x].red;
          cluster.green.center += p[x].green;
          cluster.blue.center += p[x].blue;
          break;
        }
    if (QuantumTick(y, image->rows) && !ReportProgress("Segment/Image", y, span, exception))
      break;
  }
  // With a threshold of 50 and ten clusters kept so far, the limit is 10 * 50 * 0.01 = 5, so a box
  // with four pixels is dropped. The first non-empty box meets a limit of 0 and is kept. The
  // result therefore depends on the order of the boxes.
  long k = 0;
  for (ColorCluster &cluster : analysis.clusters)
  {
    // The percentage applies to the number of clusters kept so far.
    if (cluster.count == 0 || k * cluster_threshold * 0.01 > cluster.count)
      continue;
    cluster.id = k++;
    // The sums become means; the count is not 0 here because empty boxes were skipped above.
    cluster.red.center /= cluster.count;
    cluster.green.center /= cluster.count;
    cluster.blue.center /= cluster.count;
    analysis.kept.push_back(&cluster);
  }
  return true;
}

// Prints the bounds as found, without the safety margin that Contains adds, and the centres before
// they are cut to whole colormap values.
void PrintStatistics(const std::vector<ColorCluster *> &kept)
{
  std::printf("Fuzzy C-means Statistics\n");
  std::printf("===================\n\n");
  std::printf("\tTotal Number of Clusters = %lu\n\n", static_cast<unsigned long>(kept.size()));
  std::printf("\n\nNumber of Vectors Per Cluster\n");
  std::printf("=============================\n\n");
  for (const ColorCluster *cluster : kept)
    std::printf("Cluster #%d = %ld\n", static_cast<int>(cluster->id), cluster->count);
  std::printf("\n\n\nCluster Extents:        (Vector Size: %d)\n", 3);
  std::printf("================");
  for (const ColorCluster *cluster : kept)
  {
    std::printf("\n\nCluster #%d\n\n", static_cast<int>(cluster->id));
    std::printf("%ld-%ld  %ld-%ld  %ld-%ld\n", cluster->red.left, cluster->red.right,
                cluster->green.left, cluster->green.right, cluster->blue.left, cluster->blue.right);
  }
  std::printf("\n\n\nCluster Center Values:        (Vector Size: %d)\n", 3);
  std::printf("=====================");
  for (const ColorCluster *cluster : kept)
  {
    std::printf("\n\nCluster #%d\n\n", static_cast<int>(cluster->id));
    std::printf("%g  %g  %g\n", cluster->red.center, cluster->green.center, cluster->blue.center);
  }
  std::printf("\n");
  std::fflush(stdout);
}

// The second pass: each pixel takes the index of its cluster, or of the
// cluster of the largest fuzzy membership when it lies in none.
bool ClassifyPixels(Image *image, const std::vector<ColorCluster *> &kept)
{
  // A difference of two samples lies in -255 to 255, so an offset of 255 makes it an index: -10 is
  // slot 245 and holds 100.
  std::array<long, 511> squares;
  for (long v = -255; v <= 255; v++)
    squares[static_cast<std::size_t>(v + 255)] = v * v;
  const std::uint64_t span = 2 * static_cast<std::uint64_t>(image->rows);
  std::vector<long> distance(kept.size());
  for (long y = 0; y < static_cast<long>(image->rows); y++)
  {
    PixelPacket *q = GetImagePixels(image, 0, y, image->columns, 1);
    if (q == nullptr)
      break;
    IndexPacket *indexes = GetIndexes(image);
    if (indexes == nullptr)
      break;
    for (unsigned long x = 0; x < image->columns; x++)
    {
      // Only kept clusters are searched, so a pixel that was counted into a dropped one may now
      // match a later box or go on to the nearest colour.
      long id = -1;
      for (const ColorCluster *cluster : kept)
        if (cluster->Contains(q[x].red, q[x].green, q[x].blue))
        {
          id = cluster->id;
          break;
        }
      if (id < 0)
      {
        // Distances are measured to the colormap entries, not to the exact means, and entry i
        // belongs to kept cluster i.
        for (std::size_t i = 0; i < kept.size(); i++)
        {
          const PixelPacket &entry = image->colormap[i];
          distance[i] = squares[static_cast<std::size_t>(q[x].red - entry.red + 255)] +
                        squares[static_cast<std::size_t>(q[x].green - entry.green + 255)] +
                        squares[static_cast<std::size_t>(q[x].blue - entry.blue + 255)];
          // A pixel on a cluster's colour belongs to it fully (the membership
          // sums below would divide by 0).
          if (distance[i] == 0 && id < 0)
            id = static_cast<long>(i);
        }
        if (id < 0)
        {
          // The membership in cluster j is 1 divided by the sum of distance[j] / distance[i] over
          // the clusters. Squared distances of 100 and 300 give 1 / 1.33 = 0.75 and 1 / 4 = 0.25,
          // so the first wins. The strict comparison leaves a tie with the lower id.
          double best = 0.0;
          id = 0;
          for (std::size_t j = 0; j < kept.size(); j++)
          {
            double sum = 0.0;
            for (std::size_t i = 0; i < kept.size(); i++)
              sum += static_cast<double>(distance[j]) / static_cast<double>(distance[i]);
            if (sum != 0.0 && 1.0 / sum > best)
            {
              best = 1.0 / sum;
              id = static_cast<long>(j);
            }
          }
        }
      }
      indexes[x] = static_cast<IndexPacket>(id);
    }
    if (!SyncImagePixels(image))
      break;
    if (QuantumTick(y, image->rows) &&
        !ReportProgress("Segment/Image", static_cast<std::int64_t>(image->rows) + y, span,
                        &image->exception))
      break;
  }
  return true;
}

bool ClassifyClusters(Image *image, Analysis &analysis, double cluster_threshold, bool verbose)
{
  if (!CountClusters(image, cluster_threshold, analysis, &image->exception))
    return false;
  const std::vector<ColorCluster *> &kept = analysis.kept;
  // Printed before the checks on the number of clusters, so the statistics appear even when one of
  // them fails.
  if (verbose)
    PrintStatistics(kept);
  if (kept.size() > kMaxClusters)
    ThrowBinaryException(&image->exception, ImageError, "UnableToSegmentImage", "TooManyClusters");
  if (kept.empty())
    ThrowBinaryException(&image->exception, ImageError, "UnableToSegmentImage",
                         "NoClusterHoldsAPixel");
  if (!AllocateImageColormap(image, kept.size()))
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         image->filename);
  image->matte = 0;
  for (std::size_t i = 0; i < kept.size(); i++)
  {
    // The mean is cut, not rounded: 127.9 becomes 127.
    image->colormap[i].red = static_cast<Quantum>(kept[i]->red.center);
    image->colormap[i].green = static_cast<Quantum>(kept[i]->green.center);
    image->colormap[i].blue = static_cast<Quantum>(kept[i]->blue.center);
    image->colormap[i].opacity = FullyOpaque;
  }
  ClassifyPixels(image, kept);
  return SyncImage(image);
}
} // namespace

bool SegmentImage(Image *image, ColorspaceType colorspace, bool verbose, double cluster_threshold,
                  double smoothing_threshold)
{
  std::unique_ptr<Analysis> analysis(new (std::nothrow) Analysis);
  if (analysis == nullptr)
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         image->filename);
  // The conversion has to come first, as histograms, boxes and colormap are all expressed in the
  // analysis colourspace.
  if (colorspace != RGBColorspace && !SetImageColorspace(image, colorspace))
    return false;
  // A failure is held in status instead of returned at once, so that the colours are still
  // converted back below.
  bool status = AnalyseHistograms(image, smoothing_threshold, *analysis, &image->exception);
  if (status)
    status = ClassifyClusters(image, *analysis, cluster_threshold, verbose);
  // The forward conversion leaves the image's colourspace field at RGB, so
  // asking SetImageColorspace for RGB would do nothing: the colours go back
  // from the analysis colourspace explicitly.
  if (colorspace != RGBColorspace && !TransformRGBImage(image, colorspace))
    return false;
  return status;
}

bool GetSegmentThresholds(const Image *image, double cluster_threshold, double smoothing_threshold,
                          double thresholds[4], ExceptionInfo *exception)
{
  // Cleared first, so a caller finds zeros after a failure.
  for (int i = 0; i < 4; i++)
    thresholds[i] = 0.0;
  std::unique_ptr<Analysis> analysis(new (std::nothrow) Analysis);
  if (analysis == nullptr)
    ThrowBinaryException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
  if (!AnalyseHistograms(image, smoothing_threshold, *analysis, exception) ||
      !CountClusters(image, cluster_threshold, *analysis, exception))
    return false;
  const std::vector<ColorCluster *> &kept = analysis->kept;
  if (kept.empty())
    ThrowBinaryException(exception, ImageError, "UnableToSegmentImage", "NoClusterHoldsAPixel");
  // With one kept cluster both pointers stay on it, and the thresholds are its own centre.
  const ColorCluster *most = kept[0], *least = kept[0];
  if (kept.size() >= 2)
  {
    most = least = kept[1];
    for (std::size_t i = 2; i + 1 < kept.size(); i++)
    {
      if (kept[i]->count > most->count)
        most = kept[i];
      if (kept[i]->count < least->count)
        least = kept[i];
    }
  }
  // The threshold is the midpoint of the two centres without its fraction: 40.5 and 201 give
  // 120.75, stored as 120. Centres are means of samples up to 255, so the mask does not alter the
  // value.
  thresholds[0] =
      static_cast<double>(static_cast<long>((most->red.center + least->red.center) / 2.0) & 255);
  thresholds[1] = static_cast<double>(
      static_cast<long>((most->green.center + least->green.center) / 2.0) & 255);
  thresholds[2] =
      static_cast<double>(static_cast<long>((most->blue.center + least->blue.center) / 2.0) & 255);
  thresholds[3] = 0.0;
  return true;
}
