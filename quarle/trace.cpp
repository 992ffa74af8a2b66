// Shape tracers and path data: rectangles, ellipses, arcs, beziers and SVG
// path text turned into runs of primitive entries.
#include "quarle/trace.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "quarle/token.h"
#include "quarle/utility.h"

namespace
{
constexpr double kEpsilon = 1e-12;
constexpr double kDegreesToRadians = 0.017453292519943295;
// Work bound of one bezier (samples times control points): a few tenths of a
// second; beyond it the drawing text is refused rather than traced for minutes.
constexpr double kMaxBezierWork = 5e7;

// Grows the list when needed and leaves the entry's type and method alone. The tracers depend on
// that: the caller sets them on the first entry, and MarkRun copies them along the run afterwards.
bool SetPoint(PrimitiveList &list, std::size_t index, PointInfo point)
{
  if (!ReservePrimitives(list, index + 1))
    return false;
  list[index].point = point;
  list[index].coordinates = 0;
  list[index].text = nullptr;
  return true;
}

// Every entry of the run takes the first entry's type and method.
void MarkRun(PrimitiveList &list, std::size_t start, std::size_t count)
{
  for (std::size_t i = start + 1; i < start + count; i++)
  {
    list[i].primitive = list[start].primitive;
    list[i].method = list[start].method;
  }
}

// True when the text (after white space) begins with a base-10 integer.
bool IsPoint(const char *text)
{
  char *end = nullptr;
  (void)std::strtol(text, &end, 10);
  return end != text;
}

// One number of path data: a token, after one optional "," token.
double ReadNumber(const char **p)
{
  // At the end of the text the token is empty and strtod gives 0, so missing numbers read as zero
  // instead of failing.
  std::string token = GetToken(*p, p);
  if (token == ",")
    token = GetToken(*p, p);
  return std::strtod(token.c_str(), nullptr);
}

// An arc flag: an integer token, after one optional "," token.
bool ReadFlag(const char **p)
{
  std::string token = GetToken(*p, p);
  if (token == ",")
    token = GetToken(*p, p);
  return std::strtol(token.c_str(), nullptr, 10) != 0;
}

PointInfo ReadPair(const char **p)
{
  PointInfo point;
  point.x = ReadNumber(p);
  point.y = ReadNumber(p);
  return point;
}

// Skips one "," token directly after a pair.
void SkipComma(const char **p)
{
  const char *q = *p;
  while (std::isspace(static_cast<unsigned char>(*q)))
    q++;
  if (*q == ',')
    *p = q + 1;
}
} // namespace

// The size of the list is the room in it, not the number of entries in use; the tracers keep their
// own counts. Asking for 101 entries of a list of 100 makes it 200, as long as the upper limit
// allows. A false answer leaves the caller to give up its trace.
bool ReservePrimitives(PrimitiveList &list, std::size_t size)
{
  if (size <= list.size())
    return true;
  if (size > kMaxPrimitiveEntries)
    return false;
  try
  {
    // Doubling keeps a run of single-entry growths linear.
    std::size_t room = std::max(size, std::min(kMaxPrimitiveEntries, 2 * list.size()));
    list.resize(room, PrimitiveInfo{});
  }
  catch (const std::bad_alloc &)
  {
    return false;
  }
  return true;
}

bool TracePoint(PrimitiveList &list, std::size_t start, PointInfo point)
{
  if (!SetPoint(list, start, point))
    return false;
  list[start].coordinates = 1;
  return true;
}

bool TraceLine(PrimitiveList &list, std::size_t start, PointInfo begin, PointInfo end)
{
  if (!SetPoint(list, start, begin))
    return false;
  // Ends that coincide become a point of one entry, and the type the caller had set is replaced.
  if (std::fabs(begin.x - end.x) <= kEpsilon && std::fabs(begin.y - end.y) <= kEpsilon)
  {
    list[start].primitive = PointPrimitive;
    list[start].coordinates = 1;
    return true;
  }
  if (!SetPoint(list, start + 1, end))
    return false;
  list[start].coordinates = 2;
  MarkRun(list, start, 2);
  return true;
}

bool TraceRectangle(PrimitiveList &list, std::size_t start, PointInfo begin, PointInfo end)
{
  // The first corner is repeated as the fifth, which closes the outline.
  const PointInfo corners[5] = {
      {begin.x, begin.y}, {begin.x, end.y}, {end.x, end.y}, {end.x, begin.y}, {begin.x, begin.y}};
  for (std::size_t i = 0; i < 5; i++)
    if (!SetPoint(list, start + i, corners[i]))
      return false;
  list[start].coordinates = 5;
  MarkRun(list, start, 5);
  return true;
}

// Samples the curve from angles.x to angles.y, both in degrees, and puts the end angle in as a
// last sample of its own. The count goes into the first entry's coordinates, from which callers
// learn how far to advance.
bool TraceEllipse(PrimitiveList &list, std::size_t start, PointInfo centre, PointInfo radii,
                  PointInfo angles)
{
  if (!std::isfinite(angles.x) || !std::isfinite(angles.y) || !std::isfinite(radii.x) ||
      !std::isfinite(radii.y))
    return false;
  // The step depends on the size of the radii only: a negative radius mirrors
  // the curve but must never make the step zero or negative.
  const double radius = std::max(std::fabs(radii.x), std::fabs(radii.y));
  // Small radii use sixteenths of a turn. Above a radius of about 5.1 the step is at most 1 /
  // radius, so neighbouring samples lie about one unit apart or closer: a radius of 100 gives
  // ceil(78.54) = 79, a step of pi / 316 and 632 steps to the circle.
  double step = M_PI / 8.0;
  if (radius > 0.0 && 2.0 / radius < M_PI / 8.0)
    step = M_PI / (4.0 * std::ceil((M_PI / (2.0 / radius)) * 0.5));
  double first = angles.x;
  double last = angles.y;
  // Lifts the end above the start by whole turns: 270 to 90 becomes 270 to 450, half a turn
  // through zero.
  if (last < first)
    last += 360.0 * std::ceil((first - last) / 360.0);
  first *= kDegreesToRadians;
  last *= kDegreesToRadians;
  const double steps = std::ceil((last - first) / step);
  // The negated comparison also turns away a NaN, and the upper bound is checked while the count
  // is still a double, before the conversion to size_t.
  if (!(steps >= 0.0) || steps + 2.0 > static_cast<double>(kMaxPrimitiveEntries))
    return false;
  if (!ReservePrimitives(list, start + static_cast<std::size_t>(steps) + 2))
    return false;
  std::size_t n = 0;
  for (std::size_t k = 0;; k++)
  {
    // Worked out from k rather than by repeated adding, so rounding errors do not pile up along
    // the curve.
    const double angle = first + static_cast<double>(k) * step;
    if (!(angle < last))
      break;
    const double a = std::fmod(angle, 2.0 * M_PI);
    if (!SetPoint(list, start + n,
                  {centre.x + radii.x * std::cos(a), centre.y + radii.y * std::sin(a)}))
      return false;
    n++;
  }
  // The end angle is sampled directly because the steps seldom land on it.
  const double a = std::fmod(last, 2.0 * M_PI);
  if (!SetPoint(list, start + n,
                {centre.x + radii.x * std::cos(a), centre.y + radii.y * std::sin(a)}))
    return false;
  n++;
  list[start].coordinates = n;
  MarkRun(list, start, n);
  return true;
}

bool TraceCircle(PrimitiveList &list, std::size_t start, PointInfo centre, PointInfo point)
{
  // The distance from the centre to point is the radius: (0, 0) and (3, 4) give 5. The samples
  // start at angle zero, not at point.
  const double dx = point.x - centre.x;
  const double dy = point.y - centre.y;
  const double radius = std::sqrt(dx * dx + dy * dy);
  return TraceEllipse(list, start, centre, {radius, radius}, {0.0, 360.0});
}

bool TraceRoundRectangle(PrimitiveList &list, std::size_t start, PointInfo begin, PointInfo end,
                         PointInfo arc)
{
  const double width = std::fabs(end.x - begin.x);
  const double height = std::fabs(end.y - begin.y);
  // Each radius is held to half its side, so opposite corners meet at most in the middle: a width
  // of 10 with an arc of 8 uses 5.
  PointInfo radii = arc;
  if (radii.x > width / 2.0)
    radii.x = width / 2.0;
  if (radii.y > height / 2.0)
    radii.y = height / 2.0;
  // Centres and angles pair up by index. With y pointing down the order is top right, bottom
  // right, bottom left, top left, so the end of one corner and the start of the next are joined by
  // a straight side.
  const PointInfo centres[4] = {{begin.x + width - radii.x, begin.y + radii.y},
                                {begin.x + width - radii.x, begin.y + height - radii.y},
                                {begin.x + radii.x, begin.y + height - radii.y},
                                {begin.x + radii.x, begin.y + radii.y}};
  const PointInfo angles[4] = {{270.0, 360.0}, {0.0, 90.0}, {90.0, 180.0}, {180.0, 270.0}};
  const PrimitiveType type = list[start].primitive;
  const PaintMethod method = list[start].method;
  std::size_t n = 0;
  for (int i = 0; i < 4; i++)
  {
    if (!ReservePrimitives(list, start + n + 1))
      return false;
    if (!TraceEllipse(list, start + n, centres[i], radii, angles[i]))
      return false;
    n += list[start + n].coordinates;
  }
  // Repeats the first point to close the outline. SetPoint takes the point by value, so growing
  // the list inside it does no harm.
  if (!SetPoint(list, start + n, list[start].point))
    return false;
  n++;
  list[start].primitive = type;
  list[start].method = method;
  list[start].coordinates = n;
  // Needed across the whole outline, since the later corners were marked from whatever type their
  // own first entries held.
  MarkRun(list, start, n);
  return true;
}

// Turns an arc given by its end points into bezier pieces. The ends are rotated and scaled so that
// the ellipse becomes a unit circle, the centre and angles are found there, and the control points
// are mapped back before TraceBezier samples them.
bool TraceArc(PrimitiveList &list, std::size_t start, PointInfo begin, PointInfo end,
              PointInfo radii, double angle, bool large_arc, bool sweep)
{
  if (!ReservePrimitives(list, start + 1))
    return false;
  if (begin.x == end.x && begin.y == end.y)
  {
    // No curve joins a point to itself; a count of zero lets the caller advance by nothing.
    list[start].coordinates = 0;
    return true;
  }
  radii.x = std::fabs(radii.x);
  radii.y = std::fabs(radii.y);
  if (radii.x == 0.0 || radii.y == 0.0)
    return TraceLine(list, start, begin, end);
  const double phi = std::fmod(angle, 360.0) * kDegreesToRadians;
  const double cosine = std::cos(phi);
  const double sine = std::sin(phi);
  const double x = ((end.x - begin.x) * cosine + (end.y - begin.y) * sine) / 2.0;
  const double y = ((end.y - begin.y) * cosine - (end.x - begin.x) * sine) / 2.0;
  // x and y are half the chord along the ellipse's own axes. A lambda above 1 means the radii
  // cannot span it, and both grow by the same factor until they just do: a chord of 10 with radii
  // of 3 gives 25 / 9, and radii of 5.
  const double lambda = x * x / (radii.x * radii.x) + y * y / (radii.y * radii.y);
  if (lambda > 1.0)
  {
    radii.x *= std::sqrt(lambda);
    radii.y *= std::sqrt(lambda);
  }
  const PointInfo p0 = {(cosine * begin.x + sine * begin.y) / radii.x,
                        (cosine * begin.y - sine * begin.x) / radii.y};
  const PointInfo p1 = {(cosine * end.x + sine * end.y) / radii.x,
                        (cosine * end.y - sine * end.x) / radii.y};
  const double dx = p1.x - p0.x;
  const double dy = p1.y - p0.y;
  // Times the chord length, the root of this is the distance from the chord's middle to the
  // centre: a squared chord of 2 gives 0.25, root 0.5, distance 0.707. When the chord is a
  // diameter, rounding may push it below zero, so it is clamped before the root.
  double factor = 1.0 / (dx * dx + dy * dy) - 0.25;
  factor = factor > 0.0 ? std::sqrt(factor) : 0.0;
  // Two unit circles pass through both ends; the sign picks the one whose centre lies on the side
  // the two flags ask for.
  if (large_arc == sweep)
    factor = -factor;
  const PointInfo centre = {(p0.x + p1.x) / 2.0 - factor * dy, (p0.y + p1.y) / 2.0 + factor * dx};
  const double alpha = std::atan2(p0.y - centre.y, p0.x - centre.x);
  double theta = std::atan2(p1.y - centre.y, p1.x - centre.x) - alpha;
  // The difference of two atan2 results may go round the wrong way. A full turn brings it to the
  // sign that sweep wants: -6 becomes about 0.283 when sweep is set.
  if (theta < 0.0 && sweep)
    theta += 2.0 * M_PI;
  else if (theta > 0.0 && !sweep)
    theta -= 2.0 * M_PI;
  // The constant is 2 / pi, so this counts quarter turns, rounded up: 3 radians give 1.91 and so 2
  // pieces. No piece then spans more than about 90 degrees, where one cubic follows a circle
  // closely.
  const double pieces = std::ceil(std::fabs(theta * 0.636619772367176));
  if (!std::isfinite(theta) || !std::isfinite(centre.x) || !std::isfinite(centre.y) || pieces > 8.0)
    return TraceLine(list, start, begin, end);
  const std::size_t segments = static_cast<std::size_t>(pieces);
  const PrimitiveType type = list[start].primitive;
  const PaintMethod method = list[start].method;
  std::size_t n = 0;
  for (std::size_t i = 0; i < segments; i++)
  {
    const double a = alpha + static_cast<double>(i) * theta / pieces;
    const double b = alpha + static_cast<double>(i + 1) * theta / pieces;
    const double half = (b - a) / 2.0;
    // Equal to 4/3 * tan(half / 2), the handle length for a cubic along a unit circle; a quarter
    // turn gives about 0.552. It turns negative with theta, which points the handles the other
    // way.
    const double gamma = (8.0 / 3.0) * std::sin(half / 2.0) * std::sin(half / 2.0) / std::sin(half);
    PointInfo points[4];
    points[1] = {std::cos(a) - gamma * std::sin(a) + centre.x,
                 std::sin(a) + gamma * std::cos(a) + centre.y};
    // Comes before points[2], which is measured back from it.
    points[3] = {std::cos(b) + centre.x, std::sin(b) + centre.y};
    points[2] = {points[3].x + gamma * std::sin(b), points[3].y - gamma * std::cos(b)};
    for (int j = 1; j < 4; j++)
    {
      const PointInfo u = points[j];
      // Scales by the radii and rotates by phi, back to drawing space. points[0] is left out of
      // the loop because it is taken from there directly.
      points[j] = {cosine * radii.x * u.x - sine * radii.y * u.y,
                   sine * radii.x * u.x + cosine * radii.y * u.y};
    }
    // Pieces start on the stored end of the one before, and the outer two use begin and end
    // themselves, so rounding leaves no gaps.
    points[0] = i == 0 ? begin : list[start + n - 1].point;
    if (i + 1 == segments)
      points[3] = end;
    for (std::size_t j = 0; j < 4; j++)
      if (!SetPoint(list, start + n + j, points[j]))
        return false;
    if (!TraceBezier(list, start + n, 4))
      return false;
    n += list[start + n].coordinates;
  }
  list[start].primitive = type;
  list[start].method = method;
  list[start].coordinates = n;
  MarkRun(list, start, n);
  return true;
}

// Works in place: the control points are read from the list at start, and count + 1 curve samples
// are written over them. The caller must take the new length from the first entry's coordinates.
bool TraceBezier(PrimitiveList &list, std::size_t start, std::size_t number_points)
{
  if (number_points == 0 || !ReservePrimitives(list, start + number_points))
    return false;
  // The largest distance between any two control points in x or in y is the
  // spread of the x and of the y values.
  double min_x = list[start].point.x, max_x = min_x;
  double min_y = list[start].point.y, max_y = min_y;
  for (std::size_t i = 1; i < number_points; i++)
  {
    const PointInfo &p = list[start + i].point;
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  // Samples per control point follow the spread. Four points spread over 100 give 25 apiece, so
  // 100 samples and 101 entries; a spread of 1000 is capped at 200 apiece, so 800. A spread of 4
  // or less still gives one apiece.
  double quantum = static_cast<double>(number_points);
  const double spread = std::max(max_x - min_x, max_y - min_y);
  if (spread > quantum)
    quantum = std::floor(std::min(spread, 1e9));
  if (!std::isfinite(spread))
    quantum = 1e9;
  quantum = std::min(std::floor(quantum / static_cast<double>(number_points)), 200.0);
  const double samples = quantum * static_cast<double>(number_points);
  // At the cap of 200 samples apiece this admits 500 control points and refuses 501.
  if (samples * static_cast<double>(number_points) > kMaxBezierWork)
    return false;
  const std::size_t count = static_cast<std::size_t>(samples);
  std::vector<double> weights;
  std::vector<PointInfo> controls;
  try
  {
    weights.resize(number_points);
    controls.resize(number_points);
  }
  catch (const std::bad_alloc &)
  {
    return false;
  }
  // Copied out first, since the samples overwrite the entries that hold the control points.
  for (std::size_t i = 0; i < number_points; i++)
    controls[i] = list[start + i].point;
  const std::size_t n = number_points - 1;
  weights[0] = 1.0;
  // Builds the binomial coefficients by ratio: for four points 1, 3, 3, 1.
  for (std::size_t j = 1; j <= n; j++)
    weights[j] = weights[j - 1] * static_cast<double>(n - j + 1) / static_cast<double>(j);
  // With the room taken here, the SetPoint calls below cannot fail and their answers need no
  // check.
  if (!ReservePrimitives(list, start + count + 1))
    return false;
  for (std::size_t k = 0; k < count; k++)
  {
    const double t = static_cast<double>(k) / samples;
    double alpha = std::pow(1.0 - t, static_cast<double>(n));
    PointInfo point = {0.0, 0.0};
    for (std::size_t j = 0; j <= n; j++)
    {
      point.x += alpha * weights[j] * controls[j].x;
      point.y += alpha * weights[j] * controls[j].y;
      // Steps from one Bernstein term to the next, trading a factor of 1 - t for one of t. t stays
      // below 1 in this loop, so the division is defined; the end at t = 1 is stored after the
      // loop from the last control point.
      alpha *= t / (1.0 - t);
    }
    SetPoint(list, start + k, point);
  }
  SetPoint(list, start + count, controls[n]);
  list[start].coordinates = count + 1;
  MarkRun(list, start, count + 1);
  return true;
}

// Reads one command letter at a time and appends its points at q, the next free entry. subpath
// marks the first entry of the current run, whose coordinates receive the run's length when a
// move, a close or the end of the text finishes it. On failure *count stays 0.
bool TracePath(PrimitiveList &list, std::size_t start, const char *path, std::size_t *count)
{
  *count = 0;
  // The first entry must exist even for an empty path, because its type and method are read next.
  if (!ReservePrimitives(list, start + 1))
    return false;
  const PrimitiveType type = list[start].primitive;
  const PaintMethod method = list[start].method;
  PointInfo point = {0.0, 0.0};
  PointInfo closing = {0.0, 0.0};
  // Control points kept from one curve command to the next; before the first
  // curve they are the current point.
  PointInfo control[4] = {};
  bool curve_seen = false;
  std::size_t q = start;
  std::size_t subpath = start;
  unsigned long closed = 0;
  const char *p = path;
  auto put = [&](PointInfo at)
  {
    if (!SetPoint(list, q, at))
      return false;
    q++;
    return true;
  };
  // Lays the control points down at q, lets TraceBezier replace them with samples, and moves q
  // past those.
  auto bezier = [&](const PointInfo *points, std::size_t n)
  {
    for (std::size_t j = 0; j < n; j++)
      if (!SetPoint(list, q + j, points[j]))
        return false;
    if (!TraceBezier(list, q, n))
      return false;
    q += list[q].coordinates;
    return true;
  };
  while (*p != '\0')
  {
    while (std::isspace(static_cast<unsigned char>(*p)))
      p++;
    if (*p == '\0')
      break;
    const char attribute = *p++;
    const bool relative = std::islower(static_cast<unsigned char>(attribute)) != 0;
    auto absolute = [&](PointInfo v, PointInfo origin) {
      return relative ? PointInfo{origin.x + v.x, origin.y + v.y} : v;
    };
    switch (attribute)
    {
    case 'M':
    case 'm':
    {
      // Directly after a close subpath equals q, so no empty run is recorded.
      if (q > subpath)
      {
        list[subpath].coordinates = q - subpath;
        subpath = q;
      }
      // Further pairs without a new letter continue the run as line points; in the relative form
      // they count from the point before them.
      do
      {
        point = absolute(ReadPair(&p), point);
        if (!put(point))
          return false;
      } while (IsPoint(p));
      closing = point;
      break;
    }
    case 'L':
    case 'l':
      do
      {
        point = absolute(ReadPair(&p), point);
        if (!put(point))
          return false;
      } while (IsPoint(p));
      break;
    case 'H':
    case 'h':
      do
      {
        const double x = ReadNumber(&p);
        point.x = relative ? point.x + x : x;
        if (!put(point))
          return false;
      } while (IsPoint(p));
      break;
    case 'V':
    case 'v':
      do
      {
        const double y = ReadNumber(&p);
        point.y = relative ? point.y + y : y;
        if (!put(point))
          return false;
      } while (IsPoint(p));
      break;
    case 'C':
    case 'c':
      do
      {
        // The pairs of one curve are relative to where the curve starts, not to each other, so the
        // origin is fixed before they are read.
        const PointInfo origin = point;
        control[0] = origin;
        for (int j = 1; j < 4; j++)
          control[j] = absolute(ReadPair(&p), origin);
        curve_seen = true;
        if (!bezier(control, 4))
          return false;
        point = control[3];
      } while (IsPoint(p));
      break;
    case 'S':
    case 's':
      do
      {
        const PointInfo origin = point;
        if (!curve_seen)
          control[2] = control[3] = origin;
        PointInfo points[4];
        points[0] = control[3];
        // Mirrors the last handle through the end point for a smooth join: a handle at (30, 10)
        // and an end at (40, 20) give (50, 30). With no curve before it, both are the current
        // point and so is the mirror image.
        points[1] = {2.0 * control[3].x - control[2].x, 2.0 * control[3].y - control[2].y};
        points[2] = absolute(ReadPair(&p), origin);
        SkipComma(&p);
        points[3] = absolute(ReadPair(&p), origin);
        SkipComma(&p);
        for (int j = 0; j < 4; j++)
          control[j] = points[j];
        curve_seen = true;
        if (!bezier(points, 4))
          return false;
        point = points[3];
      } while (IsPoint(p));
      break;
    case 'Q':
    case 'q':
      do
      {
        const PointInfo origin = point;
        control[0] = origin;
        control[1] = absolute(ReadPair(&p), origin);
        SkipComma(&p);
        control[2] = absolute(ReadPair(&p), origin);
        SkipComma(&p);
        curve_seen = true;
        if (!bezier(control, 3))
          return false;
        point = control[2];
      } while (IsPoint(p));
      break;
    case 'T':
    case 't':
      do
      {
        const PointInfo origin = point;
        if (!curve_seen)
          control[1] = control[2] = origin;
        PointInfo points[3];
        points[0] = control[2];
        // The same reflection for a three-point curve; storing the result in control lets a chain
        // of these commands go on mirroring.
        points[1] = {2.0 * control[2].x - control[1].x, 2.0 * control[2].y - control[1].y};
        points[2] = absolute(ReadPair(&p), origin);
        for (int j = 0; j < 3; j++)
          control[j] = points[j];
        curve_seen = true;
        if (!bezier(points, 3))
          return false;
        point = points[2];
      } while (IsPoint(p));
      break;
    case 'A':
    case 'a':
    {
      PointInfo radii = ReadPair(&p);
      const double angle = ReadNumber(&p);
      const bool large_arc = ReadFlag(&p);
      const bool sweep = ReadFlag(&p);
      const PointInfo end = absolute(ReadPair(&p), point);
      if (!ReservePrimitives(list, q + 1))
        return false;
      // SetPoint leaves type and method alone, and TraceArc marks its run from this entry, so both
      // must be in place before the call.
      list[q].primitive = type;
      list[q].method = method;
      if (!TraceArc(list, q, point, end, radii, angle, large_arc, sweep))
        return false;
      q += list[q].coordinates;
      point = end;
      break;
    }
    case 'Z':
    case 'z':
      // The start point is added as an entry of its own, and drawing goes on from there. Moving
      // subpath to q makes whatever follows a new run, even without a move command.
      point = closing;
      if (!put(point))
        return false;
      list[subpath].coordinates = q - subpath;
      subpath = q;
      closed++;
      break;
    default:
      // The character is already consumed, so the loop moves on; stray digits and punctuation are
      // passed over without a message.
      if (std::isalpha(static_cast<unsigned char>(attribute)))
        std::fprintf(stderr, "attribute not recognized: %c\n", attribute);
      break;
    }
  }
  // Records the length of a last run that no close command ended.
  if (q > subpath)
    list[subpath].coordinates = q - subpath;
  for (std::size_t i = start; i < q; i++)
  {
    list[i].primitive = type;
    // Two or more closed subpaths switch the whole path to this method; one or none keeps the
    // caller's. The loop also restores the type where TraceLine turned a tiny arc into a point.
    list[i].method = closed > 1 ? FillToBorderMethod : method;
  }
  *count = q - start;
  return true;
}
