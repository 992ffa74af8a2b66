// The polygon rasteriser: path and edge building, distance coverage of the
// fill edge and the stroke band, and the inside test by winding.
#include "quarle/polygon.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quarle/cache.h"
#include "quarle/color_noise.h"
#include "quarle/log.h"
#include "quarle/polygon_kernels.h"
#include "quarle/render.h"

namespace
{
constexpr double kEpsilon = 1e-12;

#define LogRender(...) LogEvent(RenderEvent, "quarle/polygon", "unknown", __LINE__, __VA_ARGS__)

const char *MethodWord(PaintMethod method)
{
  switch (method)
  {
  case PointMethod:
    return "point";
  case ReplaceMethod:
    return "replace";
  case FloodfillMethod:
    return "floodfill";
  case FillToBorderMethod:
    return "filltoborder";
  case ResetMethod:
    return "reset";
  }
  return "?";
}

// Closes the run being built into an edge when it holds at least two points.
void CloseRun(PolygonInfo &polygon, EdgeInfo &run, int direction)
{
  if (run.points.size() >= 2)
  {
    run.number_points = run.points.size();
    run.scanline = -1.0;
    run.highwater = 0;
    run.direction = direction > 0 ? 1 : 0;
    if (direction < 0)
      ReversePoints(run.points.data(), run.points.size());
    run.bounds.y1 = run.points.front().y;
    run.bounds.y2 = run.points.back().y;
    polygon.edges.push_back(std::move(run));
  }
  run = EdgeInfo{};
}

void StartRun(EdgeInfo &run, PointInfo point, bool ghostline)
{
  run = EdgeInfo{};
  run.points.push_back(point);
  run.bounds.x1 = run.bounds.x2 = point.x;
  run.ghostline = ghostline ? 1 : 0;
}

// The squared distance of the pixel (x, y) from the segment p-q.
inline double SquaredDistance(const PointInfo &p, const PointInfo &q, double x, double y)
{
  const double dx = q.x - p.x;
  const double dy = q.y - p.y;
  const double beta = (x - p.x) * dx + (y - p.y) * dy;
  if (beta < 0.0)
    return (x - p.x) * (x - p.x) + (y - p.y) * (y - p.y);
  const double alpha = dx * dx + dy * dy;
  if (beta > alpha)
    return (x - q.x) * (x - q.x) + (y - q.y) * (y - q.y);
  const double cross = (y - p.y) * dx - (x - p.x) * dy;
  return cross * cross / alpha;
}

// Adds the fill edge of a segment at the given squared distance to f: it
// fades out over one pixel.
inline void AddFillCoverage(double distance, double &f)
{
  if (distance <= 1.0 && f < 1.0)
  {
    if (distance > 0.0)
    {
      const double edge_fade = std::sqrt(distance) - 1.0;
      f = std::max(f, edge_fade * edge_fade);
    }
    else
      f = 1.0;
  }
}

// Adds what the segment p-q gives the pixel (x, y) to the fill edge f and the
// stroke band s: the largest over the segments counts, so the order of the
// segments does not matter.
inline void AddSegmentCoverage(const PointInfo &p, const PointInfo &q, bool ghostline, double mid,
                               bool fill, double x, double y, double &f, double &s)
{
  const double distance = SquaredDistance(p, q, x, y);
  if (!ghostline && s < 1.0)
  {
    const double outer = mid + 0.5 + 0.25;
    const double inner = mid - 0.5 + 0.25;
    if (distance <= outer * outer)
    {
      if (distance > inner * inner)
      {
        const double band = std::sqrt(distance) - mid - 0.5 - 0.25;
        s = std::max(s, band * band);
      }
      else
        s = 1.0;
    }
  }
  if (fill)
    AddFillCoverage(distance, f);
}

// Fill and stroke coverage of the pixel (x, y).
double GetCoverage(PolygonInfo &polygon, double mid, bool fill, FillRule fill_rule, double x,
                   double y, double *stroke_coverage)
{
  double f = 0.0;
  double s = 0.0;
  for (unsigned long i = 0; i < polygon.number_edges;)
  {
    EdgeInfo &edge = polygon.edges[i];
    if (y <= edge.bounds.y1 - mid - 0.5)
      break;
    if (y > edge.bounds.y2 + mid + 0.5)
    {
      DestroyEdge(&polygon, i);
      continue;
    }
    if (x <= edge.bounds.x1 - mid - 0.5 || x > edge.bounds.x2 + mid + 0.5)
    {
      i++;
      continue;
    }
    for (unsigned long j = std::max(edge.highwater, 1UL); j < edge.number_points; j++)
    {
      const PointInfo &p = edge.points[j - 1];
      const PointInfo &q = edge.points[j];
      if (y <= p.y - mid - 0.5)
        break;
      if (y > q.y + mid + 0.5)
        continue;
      if (edge.scanline != y)
      {
        edge.scanline = y;
        edge.highwater = j;
      }
      AddSegmentCoverage(p, q, edge.ghostline != 0, mid, fill, x, y, f, s);
    }
    i++;
  }
  *stroke_coverage = s;
  if (!fill)
    return 0.0;
  if (f >= 1.0)
    return f;
  long winding = 0;
  for (unsigned long i = 0; i < polygon.number_edges; i++)
  {
    const EdgeInfo &edge = polygon.edges[i];
    if (y <= edge.bounds.y1)
      break;
    if (y > edge.bounds.y2 || x <= edge.bounds.x1)
      continue;
    const long sign = edge.direction != 0 ? 1 : -1;
    if (x > edge.bounds.x2)
    {
      winding += sign;
      continue;
    }
    unsigned long j = std::max(edge.highwater, 1UL);
    for (; j < edge.number_points - 1; j++)
      if (y <= edge.points[j].y)
        break;
    const PointInfo &p = edge.points[j - 1];
    const PointInfo &q = edge.points[j];
    if ((q.x - p.x) * (y - p.y) <= (q.y - p.y) * (x - p.x))
      winding += sign;
  }
  const bool inside = fill_rule == NonZeroRule ? winding != 0 : (std::labs(winding) % 2) == 1;
  return inside ? 1.0 : f;
}

// The row work below leans on comparisons that only order finite numbers and
// on differences of coordinates that cannot overflow.
bool IsModestPolygon(const PolygonInfo &polygon)
{
  constexpr double kLimit = 1e12;
  for (const EdgeInfo &edge : polygon.edges)
    for (const PointInfo &point : edge.points)
      if (!(std::fabs(point.x) <= kLimit) || !(std::fabs(point.y) <= kLimit))
        return false;
  return true;
}

// floor and ceil of a value well inside the range of long, as longs: a
// conversion and a compare, where the library calls cost a call each on
// targets without rounding instructions.
inline long FloorToLong(double v)
{
  const long i = static_cast<long>(v);
  return static_cast<double>(i) > v ? i - 1 : i;
}

inline long CeilToLong(double v)
{
  const long i = static_cast<long>(v);
  return static_cast<double>(i) < v ? i + 1 : i;
}

// The first column of [first, last] whose position lies right of limit;
// last + 1 when none does.
long FirstColumnRightOf(double limit, long first, long last)
{
  if (static_cast<double>(first) > limit)
    return first;
  if (limit >= static_cast<double>(last))
    return last + 1;
  return static_cast<long>(std::floor(limit)) + 1;
}

// Sorts items by key. Rows change little from one to the next, so the items
// mostly come nearly in order: an insertion sort does them in about one pass,
// and one that has to move too much hands over to std::sort.
template <typename T, typename Key> void SortNearlySorted(std::vector<T> &items, Key key)
{
  std::size_t budget = 4 * items.size() + 64;
  for (std::size_t i = 1; i < items.size(); i++)
  {
    if (!(key(items[i]) < key(items[i - 1])))
      continue;
    T item = items[i];
    std::size_t j = i;
    for (; j > 0 && key(item) < key(items[j - 1]); j--)
      items[j] = items[j - 1];
    items[j] = item;
    if (i - j > budget)
    {
      std::sort(items.begin(), items.end(),
                [&](const T &a, const T &b) { return key(a) < key(b); });
      return;
    }
    budget -= i - j;
  }
}

// A segment GetCoverage measures on a row, with the columns where it may give
// coverage.
struct NearSegment
{
  long first, last;
  const PointInfo *p, *q;
  bool ghostline;
};

struct WindingStep
{
  long column;
  long sign;
};

// The edges a row reaches, walked down the rows of one polygon: the row's
// segments and winding steps come from them alone, so a row costs its own
// edges and not the whole outline. What each row gives is exactly what
// GetCoverage answers for the row's pixels.
class RowEdges
{
public:
  RowEdges(const PolygonInfo &polygon, double mid, long first, long last)
      : polygon_(polygon), mid_(mid), first_(first), last_(last)
  {
    active_.reserve(64);
  }

  // Moves to row y (rows only grow): edges that begin within reach join,
  // finished ones leave, and each edge skips the segments that end above the
  // row's reach.
  void Enter(double y)
  {
    const std::vector<EdgeInfo> &edges = polygon_.edges;
    // GetCoverage stops at the first edge of the list that begins below the
    // row's reach, its inside test at the first that begins below the row: no
    // later edge is looked at. Both edges only move down the list.
    while (next_ < polygon_.number_edges && !(y <= edges[next_].bounds.y1 - mid_ - 0.5))
      Join(next_++);
    while (next_winding_ < polygon_.number_edges && !(y <= edges[next_winding_].bounds.y1))
      next_winding_++;
    active_.erase(std::remove_if(active_.begin(), active_.end(),
                                 [&](const Active &active)
                                 { return y > active.edge->bounds.y2 + mid_ + 0.5; }),
                  active_.end());
    for (Active &active : active_)
    {
      const EdgeInfo &edge = *active.edge;
      while (active.segment < edge.number_points - 1 &&
             y > edge.points[active.segment].y + mid_ + 0.5)
        active.segment++;
    }
    SortNearlySorted(active_, [](const Active &active) { return active.key; });
  }

  // The segments GetCoverage measures on row y, each with the columns of
  // [first, last] that its edge's box lets it reach and that lie within reach
  // of it (reach exceeds every coverage radius): outside them the segment
  // gives no coverage. Sorted by their first column.
  void NearSegments(double reach, double y, std::vector<NearSegment> &segments) const
  {
    segments.clear();
    for (const Active &active : active_)
    {
      if (active.from > active.to)
        continue;
      const EdgeInfo &edge = *active.edge;
      const double from = static_cast<double>(active.from);
      const double to = static_cast<double>(active.to);
      for (unsigned long j = active.segment; j < edge.number_points; j++)
      {
        const PointInfo &p = edge.points[j - 1];
        const PointInfo &q = edge.points[j];
        if (y <= p.y - mid_ - 0.5)
          break;
        if (y > q.y + mid_ + 0.5)
          continue;
        // The part of the segment within reach of the row in y, widened by
        // reach.
        double xa = p.x, xb = q.x;
        const double slope = slopes_[active.slopes + j - 1];
        if (!std::isnan(slope))
        {
          xa = p.x + slope * (std::clamp(y - reach, p.y, q.y) - p.y);
          xb = p.x + slope * (std::clamp(y + reach, p.y, q.y) - p.y);
        }
        else if (q.y - p.y > 0.0)
        {
          const double dy = q.y - p.y;
          const double ta = std::clamp((y - reach - p.y) / dy, 0.0, 1.0);
          const double tb = std::clamp((y + reach - p.y) / dy, 0.0, 1.0);
          xa = p.x + (q.x - p.x) * ta;
          xb = p.x + (q.x - p.x) * tb;
        }
        const double margin = reach + 1e-6 * (std::fabs(p.x) + std::fabs(q.x));
        // Clamped to one column past the edge's columns first (those are
        // whole numbers, so rounding after clamping is the same), which keeps
        // the values within long.
        const long lo = CeilToLong(std::clamp(std::min(xa, xb) - margin, from, to + 1.0));
        const long hi = FloorToLong(std::clamp(std::max(xa, xb) + margin, from - 1.0, to));
        if (lo <= hi)
          segments.push_back({lo, hi, &p, &q, edge.ghostline != 0});
      }
    }
    SortNearlySorted(segments, [](const NearSegment &segment) { return segment.first; });
  }

  // The winding of GetCoverage's inside test along row y as steps: an edge
  // adds its sign from the first column its test counts on (the test grows
  // with x: off left of the edge's box, the crossing's side test inside it, on
  // right of it). Sorted by column.
  void WindingSteps(double y, std::vector<WindingStep> &steps)
  {
    steps.clear();
    for (Active &active : active_)
    {
      const EdgeInfo &edge = *active.edge;
      if (active.index >= next_winding_ || y > edge.bounds.y2 || active.low > last_)
        continue;
      const long sign = edge.direction != 0 ? 1 : -1;
      // The segment that crosses the row: p.y < y <= q.y, so the side test
      // only grows with x.
      unsigned long j = active.segment;
      while (j < edge.number_points - 1 && !(y <= edge.points[j].y))
        j++;
      const PointInfo &p = edge.points[j - 1];
      const PointInfo &q = edge.points[j];
      auto counts = [&](long x)
      { return (q.x - p.x) * (y - p.y) <= (q.y - p.y) * (static_cast<double>(x) - p.x); };
      // The first column of [low, high) the side test counts, else high:
      // start at the crossing and step to where the test turns.
      const long low = active.low;
      const long high = active.high;
      const double slope = slopes_[active.slopes + j - 1];
      const double crossing = !std::isnan(slope) ? p.x + slope * (y - p.y)
                                                 : p.x + (q.x - p.x) * ((y - p.y) / (q.y - p.y));
      active.key = crossing;
      // The crossing lies between the segment's ends, within long.
      long column = std::clamp(CeilToLong(crossing), low, high);
      while (column > low && counts(column - 1))
        column--;
      while (column < high && !counts(column))
        column++;
      if (column <= last_)
        steps.push_back({column, sign});
    }
    SortNearlySorted(steps, [](const WindingStep &step) { return step.column; });
  }

private:
  struct Active
  {
    const EdgeInfo *edge;
    // The edge's place in the list.
    unsigned long index;
    // The end point of the first segment that may still reach the row.
    unsigned long segment;
    // The columns GetCoverage measures the edge at: right of x1 - mid - 0.5
    // up to x2 + mid + 0.5 (none when from > to).
    long from, to;
    // The columns where the inside test crosses the edge's box: left of low
    // it does not count the edge, from high on it always does (none when low
    // is past the last column).
    long low, high;
    // Where the edge last crossed a row (its top before that): the list is
    // kept in this order, so that a row's segments and steps come nearly
    // sorted.
    double key;
    // Where the slopes of the edge's segments begin in slopes_.
    std::size_t slopes;
  };

  void Join(unsigned long index)
  {
    const EdgeInfo &edge = polygon_.edges[index];
    Active active{&edge, index, 1, 0, -1, 0, 0, edge.points[0].x, slopes_.size()};
    // Columns per row of each segment, kept where it is found without a
    // huge quotient, else NaN (the rows then divide as they go). A row's
    // reach and crossing only need it to well within the 1/64 of a pixel
    // that reach keeps over every coverage radius, and the winding steps
    // are settled by the exact side test.
    for (unsigned long j = 1; j < edge.number_points; j++)
    {
      const double dy = edge.points[j].y - edge.points[j - 1].y;
      const double dx = edge.points[j].x - edge.points[j - 1].x;
      slopes_.push_back(dy >= 1e-6 ? dx / dy : std::numeric_limits<double>::quiet_NaN());
    }
    const long from = FirstColumnRightOf(edge.bounds.x1 - mid_ - 0.5, first_, last_);
    if (from <= last_ && static_cast<double>(from) <= edge.bounds.x2 + mid_ + 0.5)
    {
      active.from = from;
      active.to = FirstColumnRightOf(edge.bounds.x2 + mid_ + 0.5, from, last_) - 1;
    }
    active.low = FirstColumnRightOf(edge.bounds.x1, first_, last_);
    if (active.low <= last_)
      active.high = FirstColumnRightOf(edge.bounds.x2, active.low, last_);
    active_.push_back(active);
  }

  const PolygonInfo &polygon_;
  const double mid_;
  const long first_, last_;
  unsigned long next_ = 0;
  unsigned long next_winding_ = 0;
  std::vector<Active> active_;
  std::vector<double> slopes_;
};
} // namespace

void ReversePoints(PointInfo *points, std::size_t number_points)
{
  if (number_points < 2)
    return;
  std::reverse(points, points + number_points);
}

int CompareEdges(const EdgeInfo &a, const EdgeInfo &b)
{
  const PointInfo &p0 = a.points[0], &p1 = a.points[1];
  const PointInfo &q0 = b.points[0], &q1 = b.points[1];
  if (p0.y - kEpsilon > q0.y)
    return 1;
  if (p0.y + kEpsilon < q0.y)
    return -1;
  if (p0.x - kEpsilon > q0.x)
    return 1;
  if (p0.x + kEpsilon < q0.x)
    return -1;
  return (q1.y - q0.y) * (p1.x - p0.x) - (q1.x - q0.x) * (p1.y - p0.y) > 0.0 ? 1 : -1;
}

unsigned long DestroyEdge(PolygonInfo *polygon_info, unsigned long edge)
{
  if (edge < polygon_info->number_edges)
  {
    polygon_info->edges.erase(polygon_info->edges.begin() + static_cast<long>(edge));
    polygon_info->number_edges--;
  }
  return polygon_info->number_edges;
}

std::vector<PathInfo> ConvertPrimitiveToPath(const DrawInfo *, const PrimitiveInfo *primitive_info)
{
  std::vector<PathInfo> path;
  switch (primitive_info->primitive)
  {
  case PointPrimitive:
  case ColorPrimitive:
  case MattePrimitive:
  case TextPrimitive:
  case ImagePrimitive:
    return path;
  default:
    break;
  }
  std::size_t n = 0;
  while (primitive_info[n].primitive != UndefinedPrimitive)
    n++;
  // One element a point and the end; only open subpaths add two more each,
  // and a list of one outline (the common case) then needs no second block.
  path.reserve(n + 3);
  std::size_t subpath_start = 0; // index of the subpath's first element
  std::size_t remaining = 0;     // entries of the current subpath still to come
  PointInfo first = {0.0, 0.0};
  auto finish = [&]()
  {
    if (path.empty())
      return;
    const PointInfo last = path.back().point;
    if (std::fabs(last.x - first.x) > kEpsilon || std::fabs(last.y - first.y) > kEpsilon)
    {
      path[subpath_start].code = OpenCode;
      path.push_back({last, GhostlineCode});
      path.push_back({first, LineToCode});
    }
  };
  for (std::size_t i = 0; i < n; i++)
  {
    const PointInfo point = primitive_info[i].point;
    if (remaining == 0)
    {
      finish();
      remaining = std::max(primitive_info[i].coordinates, 1UL);
      subpath_start = path.size();
      first = point;
      path.push_back({point, MoveToCode});
      remaining--;
      continue;
    }
    remaining--;
    const PointInfo last = path.back().point;
    if (std::fabs(point.x - last.x) <= kEpsilon && std::fabs(point.y - last.y) <= kEpsilon)
      continue;
    path.push_back({point, LineToCode});
  }
  finish();
  path.push_back({{0.0, 0.0}, EndCode});
  if (IsEventLogged(RenderEvent))
    LogPathInfo(path);
  return path;
}

PolygonInfo ConvertPathToPolygon(const DrawInfo *, const std::vector<PathInfo> &path)
{
  PolygonInfo polygon;
  polygon.edges.reserve(16);
  EdgeInfo run;
  int direction = 0;
  for (const PathInfo &element : path)
  {
    if (element.code == EndCode)
      break;
    if (element.code != LineToCode)
    {
      CloseRun(polygon, run, direction);
      StartRun(run, element.point, element.code == GhostlineCode);
      direction = 0;
      continue;
    }
    if (run.points.empty())
    {
      StartRun(run, element.point, false);
      continue;
    }
    const PointInfo previous = run.points.back();
    const int next = (element.point.y > previous.y ||
                      (element.point.y == previous.y && element.point.x > previous.x))
                         ? 1
                         : -1;
    if (direction != 0 && next != direction)
    {
      CloseRun(polygon, run, direction);
      StartRun(run, previous, false);
    }
    direction = next;
    run.points.push_back(element.point);
    run.bounds.x1 = std::min(run.bounds.x1, element.point.x);
    run.bounds.x2 = std::max(run.bounds.x2, element.point.x);
  }
  CloseRun(polygon, run, direction);
  std::stable_sort(polygon.edges.begin(), polygon.edges.end(),
                   [](const EdgeInfo &a, const EdgeInfo &b) { return CompareEdges(a, b) < 0; });
  polygon.number_edges = polygon.edges.size();
  if (IsEventLogged(RenderEvent))
    LogPolygonInfo(polygon);
  return polygon;
}

PixelPacket GetPatternPixel(const Image *pattern, long x, long y)
{
  const long width = static_cast<long>(pattern->columns);
  const long height = static_cast<long>(pattern->rows);
  long u = (x - pattern->tile_info.x) % width;
  long v = (y - pattern->tile_info.y) % height;
  if (u < 0)
    u += width;
  if (v < 0)
    v += height;
  PixelPacket pixel =
      AcquireOnePixel(pattern, u, v, const_cast<ExceptionInfo *>(&pattern->exception));
  if (!pattern->matte)
    pixel.opacity = FullyOpaque;
  return pixel;
}

bool DrawPolygonPrimitive(Image *image, const DrawInfo *draw_info,
                          const PrimitiveInfo *primitive_info)
{
  if (primitive_info->coordinates == 0)
    return true;
  std::vector<PathInfo> path = ConvertPrimitiveToPath(draw_info, primitive_info);
  if (path.empty())
    return false;
  PolygonInfo polygon = ConvertPathToPolygon(draw_info, path);
  LogRender("    begin draw-polygon");
  const bool fill =
      primitive_info->method == FloodfillMethod || primitive_info->method == FillToBorderMethod;
  const double mid = ExpandAffine(&draw_info->affine) * draw_info->stroke_width * 0.5;
  if (primitive_info->coordinates == 1)
  {
    // The pixel's place is tested before it becomes an integer: a point far
    // off the canvas (or not a number) is drawn nowhere.
    const double x = std::ceil(primitive_info->point.x - 0.5);
    const double y = std::ceil(primitive_info->point.y - 0.5);
    if (x >= 0.0 && y >= 0.0 && x < static_cast<double>(image->columns) &&
        y < static_cast<double>(image->rows))
    {
      PixelPacket *q = GetImagePixels(image, static_cast<long>(x), static_cast<long>(y), 1, 1);
      if (q == nullptr)
        return false;
      *q = draw_info->stroke;
      if (!SyncImagePixels(image))
        return false;
    }
    LogRender("    end draw-polygon");
    return true;
  }
  if (polygon.number_edges == 0 || image->columns == 0 || image->rows == 0)
  {
    LogRender("    end draw-polygon");
    return true;
  }
  SegmentInfo box = polygon.edges[0].bounds;
  for (const EdgeInfo &edge : polygon.edges)
  {
    box.x1 = std::min(box.x1, edge.bounds.x1);
    box.y1 = std::min(box.y1, edge.bounds.y1);
    box.x2 = std::max(box.x2, edge.bounds.x2);
    box.y2 = std::max(box.y2, edge.bounds.y2);
  }
  const double pad = mid + 1.0;
  const double last_column = static_cast<double>(image->columns) - 1.0;
  const double last_row = static_cast<double>(image->rows) - 1.0;
  auto clamp = [](double v, double last)
  {
    // NaN and far-away coordinates land on the image's edge.
    if (!(v >= 0.0))
      return 0.0;
    return v > last ? last : v;
  };
  box.x1 = clamp(box.x1 - pad, last_column);
  box.y1 = clamp(box.y1 - pad, last_row);
  box.x2 = clamp(box.x2 + pad, last_column);
  box.y2 = clamp(box.y2 + pad, last_row);
  const bool antialias = draw_info->stroke_antialias != 0;
  const double band = antialias ? mid : mid - 0.5;
  const long x_start = static_cast<long>(std::ceil(box.x1 - 0.5));
  const long x_stop = static_cast<long>(std::floor(box.x2 + 0.5));
  const long y_start = static_cast<long>(std::ceil(box.y1 - 0.5));
  const long y_stop = static_cast<long>(std::floor(box.y2 + 0.5));
  if (x_stop < x_start)
  {
    LogRender("    end draw-polygon");
    return true;
  }
  const unsigned long width = static_cast<unsigned long>(x_stop - x_start + 1);
  // Lays the fill edge f and the stroke band s over one pixel.
  auto paint = [&](long x, long y, double f, double s, PixelPacket *q)
  {
    if (!antialias)
    {
      if (f > 0.01)
        f = 1.0;
      if (s > 0.01)
        s = 1.0;
    }
    if (f > 0.0)
      polygon::PaintCoverage(draw_info->fill_pattern != nullptr
                                 ? GetPatternPixel(draw_info->fill_pattern, x, y)
                                 : draw_info->fill,
                             f, q);
    if (s > 0.0)
      polygon::PaintCoverage(draw_info->stroke_pattern != nullptr
                                 ? GetPatternPixel(draw_info->stroke_pattern, x, y)
                                 : draw_info->stroke,
                             s, q);
  };
  // Pixels inside the fill and far from every edge: full fill, no stroke.
  auto fill_inside = [&](long from, long to, long y, PixelPacket *q)
  {
    if (draw_info->fill_pattern == nullptr && draw_info->fill.opacity == FullyOpaque)
      FillPixels(q, static_cast<std::size_t>(to - from + 1), draw_info->fill);
    else
      for (long x = from; x <= to; x++, q++)
        polygon::PaintCoverage(draw_info->fill_pattern != nullptr
                                   ? GetPatternPixel(draw_info->fill_pattern, x, y)
                                   : draw_info->fill,
                               1.0, q);
  };
  // A stroke of no colour and no pattern paints nothing, so its band need not
  // be measured.
  const bool stroked =
      draw_info->stroke_pattern != nullptr || draw_info->stroke.opacity != FullyTransparent;
  // Every coverage radius that paints is below reach: the stroke band ends at
  // band + 0.75, the fill edge at 1. A row measures each pixel only against
  // the segments near it; the inside test comes from the row's winding steps.
  // A band below -0.5 would let the inside test see a segment of the previous
  // row, so such strokes keep the pixel by pixel walk.
  const double reach = std::max(stroked ? band + 0.75 : 0.0, fill ? 1.0 : 0.0) + 1.0 / 64.0;
  const bool by_runs = std::isfinite(reach) && band >= -0.5 && IsModestPolygon(polygon);
  RowEdges rows(polygon, band, x_start, x_stop);
  std::vector<NearSegment> segments;
  std::vector<const NearSegment *> active;
  std::vector<WindingStep> steps;
  std::vector<polygon::EdgeCoverage> edge_pixels;
  const bool nonzero = draw_info->fill_rule == NonZeroRule;
  // An odd winding has its lowest bit set, negative or not.
  const auto inside = [nonzero](long winding)
  { return nonzero ? winding != 0 : (winding & 1) != 0; };
  for (long y = y_start; y <= y_stop; y++)
  {
    PixelPacket *q = GetImagePixels(image, x_start, y, width, 1);
    if (q == nullptr)
      break;
    if (!by_runs)
    {
      for (long x = x_start; x <= x_stop; x++, q++)
      {
        double s = 0.0;
        const double f = GetCoverage(polygon, band, fill, draw_info->fill_rule,
                                     static_cast<double>(x), static_cast<double>(y), &s);
        paint(x, y, f, s, q);
      }
      if (!SyncImagePixels(image))
        break;
      continue;
    }
    const double row = static_cast<double>(y);
    rows.Enter(row);
    rows.NearSegments(reach, row, segments);
    if (fill)
      rows.WindingSteps(row, steps);
    std::size_t step = 0;
    long winding = 0;
    // The winding of column x; columns only grow along the row.
    auto winding_at = [&](long x)
    {
      while (step < steps.size() && steps[step].column <= x)
        winding += steps[step++].sign;
      return winding;
    };
    std::size_t next = 0;
    active.clear();
    // Adds the segments that reach column x and drops those that end before it.
    auto enter_column = [&](long x)
    {
      active.erase(std::remove_if(active.begin(), active.end(),
                                  [x](const NearSegment *segment) { return segment->last < x; }),
                   active.end());
      while (next < segments.size() && segments[next].first <= x)
        active.push_back(&segments[next++]);
    };
    if (fill && !stroked)
    {
      // A fill alone: the inside spans are filled whole, whatever the edges
      // give them, and only the pixels outside near a segment are measured.
      // Those are scattered along the row, where the processor would fetch
      // them one miss at a time: they are asked for now, to arrive while the
      // spans are filled.
      for (const NearSegment &segment : segments)
        __builtin_prefetch(q + (segment.first - x_start), 1);
      long from = x_start;
      for (const WindingStep &change : steps)
      {
        if (change.column > from)
        {
          if (inside(winding))
            fill_inside(from, change.column - 1, y, q + (from - x_start));
          from = change.column;
        }
        winding += change.sign;
      }
      if (inside(winding))
        fill_inside(from, x_stop, y, q + (from - x_start));
      // Then the columns near segments, a cluster of overlapping segments at
      // a time, skipping the inside runs.
      winding = 0;
      while (next < segments.size())
      {
        const std::size_t cluster = next;
        long x = segments[next].first;
        long end = segments[next].last;
        for (next++; next < segments.size() && segments[next].first <= end; next++)
          end = std::max(end, segments[next].last);
        while (x <= end)
        {
          const bool in = inside(winding_at(x));
          const long stop = step < steps.size() ? std::min(end + 1, steps[step].column) : end + 1;
          if (in)
          {
            x = stop;
            continue;
          }
          if (next - cluster == 1)
          {
            // One segment, which reaches every column of the cluster.
            const PointInfo &p = *segments[cluster].p;
            const PointInfo &r = *segments[cluster].q;
            for (; x < stop; x++)
            {
              double f = 0.0;
              AddFillCoverage(SquaredDistance(p, r, static_cast<double>(x), row), f);
              if (f > 0.0)
                edge_pixels.push_back({static_cast<std::size_t>(x - x_start), f});
            }
            continue;
          }
          for (; x < stop; x++)
          {
            double f = 0.0;
            for (std::size_t k = cluster; k < next; k++)
              if (segments[k].first <= x && x <= segments[k].last)
                AddFillCoverage(
                    SquaredDistance(*segments[k].p, *segments[k].q, static_cast<double>(x), row),
                    f);
            if (f > 0.0)
              edge_pixels.push_back({static_cast<std::size_t>(x - x_start), f});
          }
        }
      }
      // The measured pixels are painted apart from the measuring, in a loop
      // without other branches.
      if (antialias && draw_info->fill_pattern == nullptr)
        polygon::PaintEdges(draw_info->fill, edge_pixels, q);
      else
        for (const polygon::EdgeCoverage &pixel : edge_pixels)
        {
          const long x = x_start + static_cast<long>(pixel.offset);
          paint(x, y, pixel.coverage, 0.0, q + pixel.offset);
        }
      edge_pixels.clear();
    }
    else
    {
      long x = x_start;
      while (x <= x_stop)
      {
        if (active.empty())
        {
          // Columns no segment reaches: the inside test alone, in pieces of
          // one winding.
          const long end = next < segments.size() ? segments[next].first : x_stop + 1;
          while (fill && x < end)
          {
            const bool in = inside(winding_at(x));
            const long stop = step < steps.size() ? std::min(end, steps[step].column) : end;
            if (in)
              fill_inside(x, stop - 1, y, q + (x - x_start));
            x = stop;
          }
          x = end;
          if (x > x_stop)
            break;
        }
        enter_column(x);
        double f = 0.0;
        double s = 0.0;
        for (const NearSegment *segment : active)
          AddSegmentCoverage(*segment->p, *segment->q, segment->ghostline, band, fill,
                             static_cast<double>(x), row, f, s);
        if (fill)
        {
          const long w = winding_at(x);
          if (f < 1.0 && inside(w))
            f = 1.0;
        }
        paint(x, y, f, s, q + (x - x_start));
        x++;
        enter_column(x);
      }
    }
    if (!SyncImagePixels(image))
      break;
  }
  LogRender("    end draw-polygon");
  return true;
}

void LogPrimitiveInfo(const PrimitiveInfo *primitive_info)
{
  const long x = static_cast<long>(std::ceil(primitive_info->point.x - 0.5));
  const long y = static_cast<long>(std::ceil(primitive_info->point.y - 0.5));
  switch (primitive_info->primitive)
  {
  case PointPrimitive:
    LogRender("PointPrimitive %ld,%ld %s", x, y, MethodWord(primitive_info->method));
    return;
  case ColorPrimitive:
    LogRender("ColorPrimitive %ld,%ld %s", x, y, MethodWord(primitive_info->method));
    return;
  case MattePrimitive:
    LogRender("MattePrimitive %ld,%ld %s", x, y, MethodWord(primitive_info->method));
    return;
  case TextPrimitive:
    LogRender("TextPrimitive %ld,%ld", x, y);
    return;
  case ImagePrimitive:
    LogRender("ImagePrimitive %ld,%ld", x, y);
    return;
  default:
    break;
  }
  std::size_t remaining = 0;
  long count = 0;
  PointInfo first = {0.0, 0.0}, previous = {0.0, 0.0};
  for (std::size_t i = 0; primitive_info[i].primitive != UndefinedPrimitive; i++)
  {
    const PointInfo point = primitive_info[i].point;
    if (remaining == 0)
    {
      remaining = std::max(primitive_info[i].coordinates, 1UL);
      count = static_cast<long>(remaining);
      first = point;
      LogRender("    begin open (%ld)", count);
    }
    else if (std::fabs(point.x - previous.x) <= kEpsilon &&
             std::fabs(point.y - previous.y) <= kEpsilon)
    {
      LogRender("      %ld: %g,%g (duplicate)", static_cast<long>(i), point.x, point.y);
      previous = point;
      if (--remaining == 0)
        LogRender("    end %s (%ld)", "open", count);
      continue;
    }
    LogRender("      %ld: %g,%g", static_cast<long>(i), point.x, point.y);
    previous = point;
    if (--remaining == 0)
    {
      const bool differs =
          std::fabs(point.x - first.x) > kEpsilon || std::fabs(point.y - first.y) > kEpsilon;
      LogRender("    end %s (%ld)", differs ? "last" : "open", count);
    }
  }
}

void LogPathInfo(const std::vector<PathInfo> &path)
{
  LogRender("    begin vector-path");
  for (const PathInfo &element : path)
  {
    const char *word = "?";
    switch (element.code)
    {
    case MoveToCode:
      word = "moveto";
      break;
    case OpenCode:
      word = "moveto open";
      break;
    case GhostlineCode:
      word = "moveto ghostline";
      break;
    case LineToCode:
      word = "lineto";
      break;
    default:
      break;
    }
    LogRender("      %g,%g %s", element.point.x, element.point.y, word);
  }
  LogRender("    end vector-path");
}

void LogPolygonInfo(const PolygonInfo &polygon_info)
{
  LogRender("    begin active-edge");
  for (std::size_t i = 0; i < polygon_info.edges.size(); i++)
  {
    const EdgeInfo &edge = polygon_info.edges[i];
    LogRender("      edge %lu:", static_cast<unsigned long>(i));
    LogRender("      direction: %s", edge.direction != 0 ? "down" : "up");
    LogRender("      ghostline: %s", edge.ghostline != 0 ? "transparent" : "opaque");
    LogRender("      bounds: %g,%g - %g,%g", edge.bounds.x1, edge.bounds.y1, edge.bounds.x2,
              edge.bounds.y2);
    for (const PointInfo &point : edge.points)
      LogRender("        %g,%g", point.x, point.y);
  }
  LogRender("    end active-edge");
}
