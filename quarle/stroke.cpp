// Stroke outlines, line caps and dashes.
#include "quarle/stroke.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <utility>

#include "quarle/color_noise.h"
#include "quarle/log.h"
#include "quarle/polygon.h"
#include "quarle/trace.h"

namespace
{
constexpr double kEpsilon = 1e-12;
// A dash shorter than this (in pixels) has no length: the walk's rounding
// leaves such a piece where a gap ends exactly at the path's end.
constexpr double kShortestDash = 1e-6;
// Pieces of one round join: enough for a smooth arc on any image size, and a
// bound on what a hostile stroke width can ask for.
constexpr double kMaxArcPieces = 4096.0;
// Dashes of one primitive; a finer pattern is drawn as a solid stroke.
constexpr double kMaxDashes = 1e6;
// Entries of the outline and end lists drawn in one go.
constexpr std::size_t kDashBatch = 1 << 16;

#define LogRender(...) LogEvent(RenderEvent, "quarle/stroke", "unknown", __LINE__, __VA_ARGS__)

struct Slope
{
  double slope, inverse;
};

// Slope and inverse slope of a direction; the sentinels stand in for the
// infinite ones of vertical and horizontal segments.
Slope SlopeOf(double dx, double dy)
{
  const double sign = ((dx < 0.0) == (dy < 0.0)) ? 1.0 : -1.0;
  if (std::fabs(dx) > kEpsilon && std::fabs(dy) > kEpsilon)
  {
    const double slope = dy / dx;
    return {slope, -1.0 / slope};
  }
  if (std::fabs(dx) > kEpsilon)
    return {0.0, sign / kEpsilon};
  return {sign / kEpsilon, 0.0};
}

// Both sides of a segment from a to b shifted by half the stroke width; side
// P first.
void ShiftSegment(PointInfo a, PointInfo b, double dx, double dy, double inverse, double mid,
                  PointInfo p[2], PointInfo q[2])
{
  const double ox = std::sqrt(mid * mid / (inverse * inverse + 1.0));
  const double oy = ox * inverse;
  const double sign = (ox * dy - oy * dx) <= 0.0 ? 1.0 : -1.0;
  p[0] = {a.x + sign * ox, a.y + sign * oy};
  p[1] = {b.x + sign * ox, b.y + sign * oy};
  q[0] = {a.x - sign * ox, a.y - sign * oy};
  q[1] = {b.x - sign * ox, b.y - sign * oy};
}

// The points of an arc of radius mid about centre from a to b, ends included.
void AppendArc(std::vector<PointInfo> &side, PointInfo centre, double mid, PointInfo from,
               PointInfo to, bool downward)
{
  double a = std::atan2(from.y - centre.y, from.x - centre.x);
  double b = std::atan2(to.y - centre.y, to.x - centre.x);
  if (downward && a < b)
    a += 2.0 * M_PI;
  if (!downward && b < a)
    b += 2.0 * M_PI;
  double pieces = std::ceil(std::fabs(b - a) / (2.0 * std::sqrt(1.0 / mid)));
  if (!(pieces >= 0.0))
    pieces = 0.0;
  pieces = std::min(pieces, kMaxArcPieces);
  side.push_back(from);
  const long n = static_cast<long>(pieces);
  for (long j = 1; j < n; j++)
  {
    const double t = std::fmod(a + static_cast<double>(j) * (b - a) / pieces, 2.0 * M_PI);
    side.push_back({centre.x + mid * std::cos(t), centre.y + mid * std::sin(t)});
  }
  side.push_back(to);
}

bool SamePoint(PointInfo a, PointInfo b)
{
  return std::fabs(a.x - b.x) < kEpsilon && std::fabs(a.y - b.y) < kEpsilon;
}
} // namespace

void TraceSquareLinecap(PrimitiveInfo *primitive_info, std::size_t number_vertices, double offset)
{
  if (number_vertices < 2)
    return;
  std::size_t i = 1;
  double dx = 0.0, dy = 0.0;
  for (; i < number_vertices; i++)
  {
    dx = primitive_info[0].point.x - primitive_info[i].point.x;
    dy = primitive_info[0].point.y - primitive_info[i].point.y;
    if (std::fabs(dx) >= kEpsilon || std::fabs(dy) >= kEpsilon)
      break;
  }
  if (i == number_vertices)
    i = number_vertices - 1;
  double distance = std::sqrt(dx * dx + dy * dy + kEpsilon);
  primitive_info[0].point.x = primitive_info[i].point.x + dx * (distance + offset) / distance;
  primitive_info[0].point.y = primitive_info[i].point.y + dy * (distance + offset) / distance;
  const std::size_t last = number_vertices - 1;
  std::size_t j = last - 1;
  for (;; j--)
  {
    dx = primitive_info[last].point.x - primitive_info[j].point.x;
    dy = primitive_info[last].point.y - primitive_info[j].point.y;
    if (std::fabs(dx) >= kEpsilon || std::fabs(dy) >= kEpsilon || j == 0)
      break;
  }
  distance = std::sqrt(dx * dx + dy * dy + kEpsilon);
  primitive_info[last].point.x = primitive_info[j].point.x + dx * (distance + offset) / distance;
  primitive_info[last].point.y = primitive_info[j].point.y + dy * (distance + offset) / distance;
}

std::vector<PrimitiveInfo> TraceStrokePolygon(const DrawInfo *draw_info,
                                              const PrimitiveInfo *primitive_info)
{
  std::vector<PrimitiveInfo> outline;
  const std::size_t count = primitive_info[0].coordinates;
  if (count == 0)
    return outline;
  try
  {
    // Room for the closing point too, so that adding it copies nothing.
    std::vector<PrimitiveInfo> path;
    path.reserve(count + 1);
    path.assign(primitive_info, primitive_info + count);
    const bool closed =
        path[0].point.x == path[count - 1].point.x && path[0].point.y == path[count - 1].point.y;
    // A closed outline joins its start corner too: the second point follows the last.
    if (closed && count > 2)
      path.push_back(path[1]);
    const std::size_t n_points = path.size();
    const double mid = ExpandAffine(&draw_info->affine) * draw_info->stroke_width * 0.5;
    if (draw_info->linecap == SquareCap && !closed)
      TraceSquareLinecap(path.data(), n_points, mid);
    std::vector<PointInfo> side_p, side_q;
    // A side mostly takes one point a corner; round joins and long miters
    // grow it further.
    side_p.reserve(n_points + 64);
    side_q.reserve(n_points + 64);
    std::size_t v = 1;
    double dx = 0.0, dy = 0.0;
    for (; v < n_points; v++)
    {
      dx = path[v].point.x - path[0].point.x;
      dy = path[v].point.y - path[0].point.y;
      if (std::fabs(dx) >= kEpsilon || std::fabs(dy) >= kEpsilon)
        break;
    }
    if (v >= n_points)
      v = n_points - 1;
    Slope previous = SlopeOf(dx, dy);
    PointInfo box_p[2], box_q[2];
    ShiftSegment(path[0].point, path[v].point, dx, dy, previous.inverse, mid, box_p, box_q);
    side_p.push_back(box_p[0]);
    side_q.push_back(box_q[0]);
    const double limit = static_cast<double>(draw_info->miterlimit) *
                         static_cast<double>(draw_info->miterlimit) * mid * mid;
    for (std::size_t i = v + 1; i < n_points; i++)
    {
      const PointInfo corner = path[v].point;
      const double ndx = path[i].point.x - corner.x;
      const double ndy = path[i].point.y - corner.y;
      if (ndx * ndx + ndy * ndy < 0.25)
        continue;
      const Slope next = SlopeOf(ndx, ndy);
      PointInfo new_p[2], new_q[2];
      ShiftSegment(corner, path[i].point, ndx, ndy, next.inverse, mid, new_p, new_q);
      PointInfo miter_p = box_p[1], miter_q = box_q[1];
      if (std::fabs(previous.slope - next.slope) > kEpsilon)
      {
        const double s = previous.slope, t = next.slope;
        miter_p.x = (box_p[0].x * s - box_p[0].y - new_p[1].x * t + new_p[1].y) / (s - t);
        miter_p.y = s * (miter_p.x - box_p[0].x) + box_p[0].y;
        miter_q.x = (box_q[0].x * s - box_q[0].y - new_q[1].x * t + new_q[1].y) / (s - t);
        miter_q.y = s * (miter_q.x - box_q[0].x) + box_q[0].y;
      }
      const double mx = miter_q.x - miter_p.x, my = miter_q.y - miter_p.y;
      const bool too_long = mx * mx + my * my > limit;
      const double cross = ndx * dy - ndy * dx;
      auto both = [&](std::vector<PointInfo> &side, PointInfo end, PointInfo begin)
      {
        side.push_back(end);
        side.push_back(begin);
      };
      auto miter =
          [&](std::vector<PointInfo> &side, PointInfo end, PointInfo begin, PointInfo point)
      {
        if (too_long)
          both(side, end, begin);
        else
          side.push_back(point);
      };
      switch (draw_info->linejoin)
      {
      case MiterJoin:
        miter(side_p, box_p[1], new_p[0], miter_p);
        miter(side_q, box_q[1], new_q[0], miter_q);
        break;
      case BevelJoin:
        if (cross > 0.0)
        {
          both(side_p, box_p[1], new_p[0]);
          miter(side_q, box_q[1], new_q[0], miter_q);
        }
        else
        {
          both(side_q, box_q[1], new_q[0]);
          miter(side_p, box_p[1], new_p[0], miter_p);
        }
        break;
      case RoundJoin:
        if (cross > 0.0)
        {
          miter(side_q, box_q[1], new_q[0], miter_q);
          AppendArc(side_p, corner, mid, box_p[1], new_p[0], true);
        }
        else
        {
          miter(side_p, box_p[1], new_p[0], miter_p);
          AppendArc(side_q, corner, mid, box_q[1], new_q[0], false);
        }
        break;
      default:
        break;
      }
      if (side_p.size() + side_q.size() > kMaxPrimitiveEntries)
        return outline;
      previous = next;
      box_p[0] = new_p[0];
      box_p[1] = new_p[1];
      box_q[0] = new_q[0];
      box_q[1] = new_q[1];
      dx = ndx;
      dy = ndy;
      v = i;
    }
    side_p.push_back(box_p[1]);
    side_q.push_back(box_q[1]);
    const std::size_t total = side_p.size() + side_q.size() + (closed ? 2 : 0) + 1;
    outline.reserve(total + 1);
    auto add = [&](PointInfo point)
    {
      PrimitiveInfo entry = primitive_info[0];
      entry.point = point;
      entry.coordinates = 0;
      entry.text = nullptr;
      outline.push_back(entry);
    };
    for (const PointInfo &point : side_p)
      add(point);
    if (closed)
      add(side_p[0]);
    for (std::size_t j = side_q.size(); j-- > 0;)
      add(side_q[j]);
    if (closed)
      add(side_q.back());
    add(side_p[0]);
    outline[0].coordinates = outline.size();
    PrimitiveInfo end{};
    end.primitive = UndefinedPrimitive;
    outline.push_back(end);
  }
  catch (const std::bad_alloc &)
  {
    outline.clear();
  }
  return outline;
}

namespace
{
// The four corners of a dot a hair wide at the entry's point, the first
// holding the count; stroked, it draws the round end of a line.
void MakeCapDot(const PrimitiveInfo &entry, PrimitiveInfo dot[4])
{
  for (int i = 0; i < 4; i++)
  {
    dot[i] = entry;
    dot[i].text = nullptr;
    dot[i].coordinates = 0;
  }
  dot[0].coordinates = 4;
  dot[1].point.x += 1e-11;
  dot[2].point.x += 1e-11;
  dot[2].point.y += 1e-11;
  dot[3].point.y += 1e-11;
}

void AppendCapDot(std::vector<PrimitiveInfo> &list, const PrimitiveInfo &entry)
{
  PrimitiveInfo dot[4];
  MakeCapDot(entry, dot);
  list.insert(list.end(), dot, dot + 4);
}

// Pieces of a disc of the given radius: fine enough to stay within a
// twentieth of a pixel of the circle.
std::size_t CapDiscPieces(double radius)
{
  const double pieces = std::min(std::ceil(2.0 * M_PI / std::sqrt(0.4 / radius)), kMaxArcPieces);
  return static_cast<std::size_t>(std::max(pieces, 8.0));
}

// A closed polygon of the given radius about the entry's point.
void AppendCapDisc(std::vector<PrimitiveInfo> &list, const PrimitiveInfo &entry, double radius)
{
  const std::size_t n = CapDiscPieces(radius);
  PrimitiveInfo corner = entry;
  corner.text = nullptr;
  corner.coordinates = 0;
  const std::size_t start = list.size();
  for (std::size_t j = 0; j <= n; j++)
  {
    const double t = 2.0 * M_PI * static_cast<double>(j % n) / static_cast<double>(n);
    corner.point = {entry.point.x + radius * std::cos(t), entry.point.y + radius * std::sin(t)};
    list.push_back(corner);
  }
  list[start].coordinates = n + 1;
}

// Twice the area the subpath at start encloses, positive when it turns the
// way the discs do.
double SignedArea(const std::vector<PrimitiveInfo> &list, std::size_t start)
{
  const std::size_t end = start + list[start].coordinates;
  double area = 0.0;
  for (std::size_t i = start; i < end; i++)
  {
    const PointInfo a = list[i].point;
    const PointInfo b = list[i + 1 < end ? i + 1 : start].point;
    area += a.x * b.y - b.x * a.y;
  }
  return area;
}

void EndPrimitiveList(std::vector<PrimitiveInfo> &list)
{
  PrimitiveInfo end{};
  end.primitive = UndefinedPrimitive;
  list.push_back(end);
}

// Outlines are filled with the stroke (its pattern included) and not stroked.
DrawInfoPtr OutlineDrawInfo(const DrawInfo *draw_info)
{
  DrawInfoPtr outline_info(CloneDrawInfo(nullptr, draw_info));
  outline_info->stroke_width = 0.0;
  outline_info->fill = draw_info->stroke;
  outline_info->stroke.opacity = FullyTransparent;
  outline_info->fill_rule = NonZeroRule;
  if (outline_info->fill_pattern != nullptr)
    DestroyImage(outline_info->fill_pattern);
  outline_info->fill_pattern = outline_info->stroke_pattern;
  outline_info->stroke_pattern = nullptr;
  return outline_info;
}
} // namespace

bool DrawRoundLinecap(Image *image, const DrawInfo *draw_info, const PrimitiveInfo *entry)
{
  PrimitiveInfo dot[5];
  MakeCapDot(*entry, dot);
  dot[4] = PrimitiveInfo{};
  dot[4].primitive = UndefinedPrimitive;
  return DrawPolygonPrimitive(image, draw_info, dot);
}

bool DrawStrokePolygon(Image *image, const DrawInfo *draw_info, const PrimitiveInfo *primitive_info)
{
  LogRender("    begin draw-stroke-polygon");
  DrawInfoPtr outline_info = OutlineDrawInfo(draw_info);
  bool status = true;
  for (const PrimitiveInfo *p = primitive_info; p->primitive != UndefinedPrimitive;
       p += p->coordinates)
  {
    if (p->coordinates == 0)
      break;
    std::vector<PrimitiveInfo> outline = TraceStrokePolygon(draw_info, p);
    if (outline.empty())
      status = false;
    else
      status = DrawPolygonPrimitive(image, outline_info.get(), outline.data());
    const PrimitiveInfo *last = p + p->coordinates - 1;
    if (draw_info->linecap == RoundCap && !SamePoint(p->point, last->point))
    {
      DrawRoundLinecap(image, draw_info, p);
      DrawRoundLinecap(image, draw_info, last);
    }
  }
  LogRender("    end draw-stroke-polygon");
  return status;
}

bool DrawDashPolygon(const DrawInfo *draw_info, const PrimitiveInfo *primitive_info, Image *image)
{
  LogRender("    begin draw-dash");
  std::size_t n = 0;
  while (primitive_info[n].primitive != UndefinedPrimitive)
    n++;
  if (n == 0)
    return true;
  const double scale = ExpandAffine(&draw_info->affine);
  const double *pattern = draw_info->dash_pattern;
  std::size_t elements = 0;
  double period = 0.0;
  bool usable = true;
  for (; pattern[elements] != 0.0; elements++)
  {
    if (!(pattern[elements] > 0.0) || !std::isfinite(pattern[elements]))
      usable = false;
    period += scale * pattern[elements];
  }
  double path_length = 0.0;
  for (std::size_t i = 1; i < n; i++)
    path_length += std::hypot(primitive_info[i].point.x - primitive_info[i - 1].point.x,
                              primitive_info[i].point.y - primitive_info[i - 1].point.y);
  // A pattern that cannot be walked, or so fine that it would cut the path into
  // millions of pieces, draws the stroke solid.
  if (!usable || !(period > 0.0) || !std::isfinite(path_length) ||
      path_length / period * static_cast<double>(elements) > kMaxDashes)
  {
    const bool status = DrawStrokePolygon(image, draw_info, primitive_info);
    LogRender("    end draw-dash");
    return status;
  }
  DrawInfoPtr dash_info(CloneDrawInfo(nullptr, draw_info));
  dash_info->miterlimit = 0;
  std::vector<PrimitiveInfo> piece;
  try
  {
    piece.resize(2 * n + 2);
  }
  catch (const std::bad_alloc &)
  {
    return false;
  }
  auto copy_entry = [](const PrimitiveInfo &entry, PointInfo point)
  {
    PrimitiveInfo copy = entry;
    copy.point = point;
    copy.coordinates = 0;
    copy.text = nullptr;
    return copy;
  };
  std::size_t k = 0;
  double length = scale * pattern[0];
  double offset = draw_info->dash_offset != 0.0 ? scale * draw_info->dash_offset : 0.0;
  if (offset > 0.0)
    offset = std::fmod(offset, period);
  auto advance = [&]()
  {
    k++;
    if (pattern[k] == 0.0)
      k = 0;
  };
  while (offset > 0.0)
  {
    const double len = scale * pattern[k];
    if (offset > len)
    {
      offset -= len;
      advance();
      length = scale * pattern[k];
    }
    else if (offset < len)
    {
      length = len - offset;
      offset = 0.0;
    }
    else
    {
      advance();
      offset = 0.0;
      length = len;
    }
  }
  // A walk that ends inside a dash starts that dash at the start of the path.
  piece[0] = copy_entry(primitive_info[0], primitive_info[0].point);
  std::size_t j = 1;
  bool status = true;
  // The dashes of a primitive are painted as one shape, as its solid stroke
  // is: the outlines in one fill and the round ends in one stroke, so where
  // dashes and ends overlap a pixel is painted once per list, not once per
  // dash. The lists are drawn in batches to keep them small.
  DrawInfoPtr outline_info = OutlineDrawInfo(dash_info.get());
  const bool round_caps = draw_info->linecap == RoundCap;
  // A wide round end is a disc in the outline list, filled with the dashes:
  // measuring every pixel of it against a stroked dot costs far more. Its
  // radius puts its edge where the dot's band fades. Narrow ends stay dots.
  const double cap_mid = scale * draw_info->stroke_width * 0.5;
  const double disc_radius = cap_mid - (draw_info->stroke_antialias != 0 ? 0.25 : 0.75);
  const bool cap_discs = round_caps && cap_mid >= 2.0 && std::isfinite(cap_mid);
  // How far a dash's paint reaches past its points: half the width, a
  // square end's corner sqrt(2) times that, and the edge pixels the fill
  // and the end dots shade. A dash whose points all lie farther than this
  // off the canvas paints nothing and is not traced, so a fine pattern along
  // a path far longer than the canvas costs what its visible dashes cost.
  const double reach = 1.5 * cap_mid + 2.0;
  const bool skip_unseen = std::isfinite(reach);
  const double right = static_cast<double>(image->columns) + reach;
  const double bottom = static_cast<double>(image->rows) + reach;
  auto unseen = [&]()
  {
    double x1 = piece[0].point.x, x2 = x1, y1 = piece[0].point.y, y2 = y1;
    for (std::size_t p = 1; p < j; p++)
    {
      x1 = std::min(x1, piece[p].point.x);
      x2 = std::max(x2, piece[p].point.x);
      y1 = std::min(y1, piece[p].point.y);
      y2 = std::max(y2, piece[p].point.y);
    }
    return x2 < -reach || y2 < -reach || x1 > right || y1 > bottom;
  };
  // A skipped dash still counts the entries it would have added towards the
  // batch, so that the batches of the visible dashes end where they did when
  // every dash was traced (where two dashes overlap, a batch boundary
  // between them shows).
  const std::size_t cap_entries = cap_discs ? CapDiscPieces(disc_radius) + 1 : 4;
  std::size_t skipped = 0;
  std::vector<PrimitiveInfo> outlines;
  std::vector<PrimitiveInfo> caps;
  auto flush = [&]()
  {
    skipped = 0;
    if (!outlines.empty())
    {
      EndPrimitiveList(outlines);
      if (!DrawPolygonPrimitive(image, outline_info.get(), outlines.data()))
        status = false;
      outlines.clear();
    }
    if (!caps.empty())
    {
      EndPrimitiveList(caps);
      if (!DrawPolygonPrimitive(image, dash_info.get(), caps.data()))
        status = false;
      caps.clear();
    }
  };
  auto stroke_piece = [&]()
  {
    piece[0].coordinates = j;
    piece[j] = PrimitiveInfo{};
    piece[j].primitive = UndefinedPrimitive;
    double piece_length = 0.0;
    for (std::size_t p = 1; p < j; p++)
      piece_length += std::hypot(piece[p].point.x - piece[p - 1].point.x,
                                 piece[p].point.y - piece[p - 1].point.y);
    // A gap that ends where the path ends starts a dash of no length there:
    // it has no body, so a butt end paints nothing, a round end a dot and a
    // square end (traced as usual) a square.
    const bool no_body = !(piece_length > kShortestDash) && draw_info->linecap != SquareCap;
    if (skip_unseen && unseen())
    {
      if (no_body)
        skipped += round_caps ? cap_entries : 0;
      else
      {
        // A straight dash traces to four corners and the closing point (two
        // more when it starts where it ends); one that turns a corner is
        // traced to be counted.
        const bool closed =
            piece[0].point.x == piece[j - 1].point.x && piece[0].point.y == piece[j - 1].point.y;
        if (j == 2)
          skipped += closed ? 7 : 5;
        else
        {
          const std::size_t traced = TraceStrokePolygon(dash_info.get(), piece.data()).size();
          skipped += traced > 0 ? traced - 1 : 0;
        }
        if (round_caps && !SamePoint(piece[0].point, piece[j - 1].point))
          skipped += 2 * cap_entries;
      }
      if (outlines.size() + caps.size() + skipped >= kDashBatch)
        flush();
      return;
    }
    if (no_body)
    {
      if (!round_caps)
        return;
      try
      {
        if (cap_discs)
          AppendCapDisc(outlines, piece[0], disc_radius);
        else
          AppendCapDot(caps, piece[0]);
      }
      catch (const std::bad_alloc &)
      {
        status = false;
      }
      return;
    }
    std::vector<PrimitiveInfo> outline = TraceStrokePolygon(dash_info.get(), piece.data());
    try
    {
      if (!outline.empty())
      {
        // The shapes of one list are filled by the nonzero rule, so each
        // outline turns the way the discs do: where a dash and a disc
        // overlap, their windings add instead of cancelling.
        const std::size_t start = outlines.size();
        outlines.insert(outlines.end(), outline.begin(), outline.end() - 1);
        if (SignedArea(outlines, start) < 0.0)
        {
          const std::size_t count = outlines[start].coordinates;
          for (std::size_t a = start, b = start + count - 1; a < b; a++, b--)
            std::swap(outlines[a].point, outlines[b].point);
        }
      }
      if (round_caps && !SamePoint(piece[0].point, piece[j - 1].point))
      {
        if (cap_discs)
        {
          AppendCapDisc(outlines, piece[0], disc_radius);
          AppendCapDisc(outlines, piece[j - 1], disc_radius);
        }
        else
        {
          AppendCapDot(caps, piece[0]);
          AppendCapDot(caps, piece[j - 1]);
        }
      }
    }
    catch (const std::bad_alloc &)
    {
      status = false;
    }
    if (outlines.size() + caps.size() + skipped >= kDashBatch)
      flush();
  };
  for (std::size_t i = 1; i < n; i++)
  {
    const PointInfo a = primitive_info[i - 1].point;
    const double dx = primitive_info[i].point.x - a.x;
    const double dy = primitive_info[i].point.y - a.y;
    const double segment = std::sqrt(dx * dx + dy * dy + kEpsilon);
    if (length == 0.0)
    {
      advance();
      length = scale * pattern[k];
    }
    double t = 0.0;
    while (t + length <= segment)
    {
      t += length;
      const PointInfo at = {a.x + dx * t / segment, a.y + dy * t / segment};
      if ((k & 1) != 0)
      {
        piece[0] = copy_entry(primitive_info[i - 1], at);
        j = 1;
      }
      else
      {
        piece[j++] = copy_entry(primitive_info[i - 1], at);
        stroke_piece();
        j = 1;
      }
      advance();
      length = scale * pattern[k];
    }
    length -= segment - t;
    if ((k & 1) == 0 && j < piece.size() - 1)
      piece[j++] = copy_entry(primitive_info[i], primitive_info[i].point);
  }
  if ((k & 1) == 0 && j >= 2)
    stroke_piece();
  flush();
  LogRender("    end draw-dash");
  return status;
}
