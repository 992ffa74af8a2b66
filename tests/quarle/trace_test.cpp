// Shape tracers and path data: point counts and steps, degenerate shapes,
// closing points and subpath marks, and shapes too large for the buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "quarle/quarle.h"

namespace
{
// Checks the tracers that turn shapes and path data into runs of points in a PrimitiveList. Start
// makes a list of four entries with the shape's type and method in the first. A tracer writes its
// points from the given index on, grows the list when it needs more room, and leaves the number of
// points in the first entry's coordinates. Path does the same for path data and returns just the
// entries that were written. The tests then look at counts, end points and marks.
PrimitiveList Start(PrimitiveType type)
{
  PrimitiveList list(4, PrimitiveInfo{});
  list[0].primitive = type;
  list[0].method = FloodfillMethod;
  return list;
}

// The second point lies 10 to the right of the centre, which makes the radius 10. A full turn in
// steps of pi/32 is 64 steps, and the point that closes the circle makes 65.
TEST(Trace, CircleOfRadiusTenStepsByPiOver32)
{
  PrimitiveList list = Start(CirclePrimitive);
  ASSERT_TRUE(TraceCircle(list, 0, {50.0, 50.0}, {60.0, 50.0}));
  ASSERT_EQ(list[0].coordinates, 65ul);
  EXPECT_NEAR(list[1].point.x, 50.0 + 10.0 * std::cos(M_PI / 32.0), 1e-9);
  EXPECT_NEAR(list[64].point.x, 60.0, 1e-9);
  EXPECT_NEAR(list[64].point.y, 50.0, 1e-9);
  for (std::size_t i = 0; i < 65; i++)
    EXPECT_EQ(list[i].primitive, CirclePrimitive);
}

TEST(Trace, EllipseStepTable)
{
  struct Case
  {
    PointInfo radii;
    PointInfo angles;
    unsigned long points;
  } cases[] = {
      {{5.0, 3.0}, {0.0, 360.0}, 17},     // step pi/8
      {{1.0, 1.0}, {0.0, 90.0}, 5},       // small radius: pi/8
      {{10.0, 2.0}, {0.0, 90.0}, 17},     // larger radius decides: pi/32
      {{5.0, 5.0}, {90.0, 0.0}, 13},      // the end is raised by 360: 270 degrees
      {{-10.0, -10.0}, {0.0, 360.0}, 65}, // a negative radius steps like a positive one
  };
  for (const Case &c : cases)
  {
    PrimitiveList list = Start(EllipsePrimitive);
    ASSERT_TRUE(TraceEllipse(list, 0, {0.0, 0.0}, c.radii, c.angles));
    EXPECT_EQ(list[0].coordinates, c.points) << c.radii.x << " " << c.angles.y;
  }
}

// A huge radius makes the steps tiny, and an infinite or huge sweep makes too many of them; each
// must end in a false return.
TEST(Trace, ShapesTooLargeForTheBufferAreRefused)
{
  PrimitiveList list = Start(EllipsePrimitive);
  EXPECT_FALSE(TraceEllipse(list, 0, {0.0, 0.0}, {1e12, 1e12}, {0.0, 360.0}));
  EXPECT_FALSE(TraceEllipse(list, 0, {0.0, 0.0}, {5.0, 5.0}, {0.0, INFINITY}));
  EXPECT_FALSE(TraceEllipse(list, 0, {0.0, 0.0}, {5.0, 5.0}, {-1e300, 1e300}));
}

TEST(Trace, LinesAndRectangles)
{
  PrimitiveList list = Start(LinePrimitive);
  // A line whose ends coincide becomes a single point and its primitive type changes with it, so
  // the list is started afresh for the next shape.
  ASSERT_TRUE(TraceLine(list, 0, {3.0, 4.0}, {3.0, 4.0}));
  EXPECT_EQ(list[0].coordinates, 1ul);
  EXPECT_EQ(list[0].primitive, PointPrimitive);

  list = Start(LinePrimitive);
  ASSERT_TRUE(TraceLine(list, 0, {3.0, 4.0}, {5.0, 4.0}));
  EXPECT_EQ(list[0].coordinates, 2ul);
  EXPECT_EQ(list[1].primitive, LinePrimitive);

  list = Start(RectanglePrimitive);
  ASSERT_TRUE(TraceRectangle(list, 0, {1.0, 2.0}, {5.0, 7.0}));
  ASSERT_EQ(list[0].coordinates, 5ul);
  // The four corners, then the first one again to close the outline.
  const PointInfo expected[5] = {{1, 2}, {1, 7}, {5, 7}, {5, 2}, {1, 2}};
  for (int i = 0; i < 5; i++)
  {
    EXPECT_EQ(list[i].point.x, expected[i].x);
    EXPECT_EQ(list[i].point.y, expected[i].y);
  }
}

// Radii of 50 do not fit a box of 10 by 4, so they are cut to 5 and 2. The outline must then touch
// all four sides without passing them, and end exactly where it began.
TEST(Trace, RoundRectangleRadiiAreCutToHalfTheBox)
{
  PrimitiveList list = Start(RoundRectanglePrimitive);
  ASSERT_TRUE(TraceRoundRectangle(list, 0, {0.0, 0.0}, {10.0, 4.0}, {50.0, 50.0}));
  const unsigned long n = list[0].coordinates;
  ASSERT_GT(n, 8ul);
  double min_x = 1e9, max_x = -1e9, min_y = 1e9, max_y = -1e9;
  for (unsigned long i = 0; i < n; i++)
  {
    min_x = std::min(min_x, list[i].point.x);
    max_x = std::max(max_x, list[i].point.x);
    min_y = std::min(min_y, list[i].point.y);
    max_y = std::max(max_y, list[i].point.y);
  }
  EXPECT_NEAR(min_x, 0.0, 1e-9);
  EXPECT_NEAR(max_x, 10.0, 1e-9);
  EXPECT_NEAR(min_y, 0.0, 1e-9);
  EXPECT_NEAR(max_y, 4.0, 1e-9);
  EXPECT_EQ(list[n - 1].point.x, list[0].point.x);
  EXPECT_EQ(list[n - 1].point.y, list[0].point.y);
}

TEST(Trace, ArcDegenerateCases)
{
  PrimitiveList list = Start(ArcPrimitive);
  // An arc that ends where it starts has no points at all.
  ASSERT_TRUE(TraceArc(list, 0, {1.0, 1.0}, {1.0, 1.0}, {5.0, 5.0}, 0.0, true, false));
  EXPECT_EQ(list[0].coordinates, 0ul);

  list = Start(ArcPrimitive);
  // A radius of zero in one direction leaves a straight line between the two ends.
  ASSERT_TRUE(TraceArc(list, 0, {0.0, 0.0}, {10.0, 0.0}, {0.0, 5.0}, 0.0, true, false));
  EXPECT_EQ(list[0].coordinates, 2ul);

  // Radii too small for the distance are scaled until the arc just reaches:
  // a half circle of radius 5 through (5, +-5) from the midpoint.
  list = Start(ArcPrimitive);
  ASSERT_TRUE(TraceArc(list, 0, {0.0, 0.0}, {10.0, 0.0}, {1.0, 1.0}, 0.0, false, true));
  const unsigned long n = list[0].coordinates;
  ASSERT_GT(n, 2ul);
  EXPECT_EQ(list[n - 1].point.x, 10.0);
  double extreme = 0.0;
  for (unsigned long i = 0; i < n; i++)
  {
    // The points may lie up to 0.05 off the true circle around (5, 0).
    EXPECT_NEAR(std::hypot(list[i].point.x - 5.0, list[i].point.y), 5.0, 0.05);
    extreme = std::max(extreme, std::fabs(list[i].point.y));
  }
  EXPECT_NEAR(extreme, 5.0, 0.05);
}

// The control points are read from the list itself and replaced by the curve's samples. The counts
// are 3 * 1 + 1 = 4 for the small curve and 4 * 200 + 1 = 801 for the one 5000 units wide.
TEST(Trace, BezierSampleCounts)
{
  PrimitiveList list = Start(BezierPrimitive);
  list[0].point = {0.0, 0.0};
  list[1].point = {1.0, 3.0};
  list[2].point = {3.0, 0.0};
  ASSERT_TRUE(TraceBezier(list, 0, 3));
  EXPECT_EQ(list[0].coordinates, 4ul);
  EXPECT_EQ(list[3].point.x, 3.0);

  list = Start(BezierPrimitive);
  list[0].point = {0.0, 0.0};
  list[1].point = {5000.0, 0.0};
  list[2].point = {5000.0, 5000.0};
  list[3].point = {0.0, 5000.0};
  ASSERT_TRUE(TraceBezier(list, 0, 4));
  EXPECT_EQ(list[0].coordinates, 801ul);
}

std::vector<PrimitiveInfo> Path(const char *data, std::size_t *count)
{
  PrimitiveList list = Start(PathPrimitive);
  // This cannot be an ASSERT, which returns without a value and so does not compile in a function
  // that returns one.
  EXPECT_TRUE(TracePath(list, 0, data, count));
  return std::vector<PrimitiveInfo>(list.begin(), list.begin() + static_cast<long>(*count));
}

TEST(Trace, PathClosesToTheLastPointOfItsMove)
{
  std::size_t count = 0;
  // The second pair after M is one more point, and Z goes back to that pair, 20,20, rather than to
  // 10,10.
  const auto list = Path("M10,10 20,20 Z", &count);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(list[0].coordinates, 3ul);
  EXPECT_EQ(list[2].point.x, 20.0);
  EXPECT_EQ(list[2].point.y, 20.0);
  EXPECT_EQ(list[0].method, FloodfillMethod);
}

TEST(Trace, PathSubpathsAndTheirMarks)
{
  std::size_t count = 0;
  // Entries 0 to 3 are the first subpath and 4 to 7 the second, each ending on its starting point
  // and each with its own count in its first entry. With two closed subpaths, every entry is
  // marked FillToBorderMethod.
  auto list = Path("M0,0 L10,0 L10,10 Z M20,20 l5,0 l0,5 z", &count);
  ASSERT_EQ(count, 8u);
  EXPECT_EQ(list[0].coordinates, 4ul);
  EXPECT_EQ(list[4].coordinates, 4ul);
  EXPECT_EQ(list[5].point.x, 25.0);
  EXPECT_EQ(list[7].point.x, 20.0);
  for (const PrimitiveInfo &entry : list)
  {
    EXPECT_EQ(entry.method, FillToBorderMethod);
    EXPECT_EQ(entry.primitive, PathPrimitive);
  }
  // An open path gets no closing point: (0,0), (10,0), (10,10), (0,10), (0,5). Its method stays as
  // Start set it.
  list = Path("M0,0 h10 v10 H0 V5", &count);
  ASSERT_EQ(count, 5u);
  EXPECT_EQ(list[3].point.x, 0.0);
  EXPECT_EQ(list[3].point.y, 10.0);
  EXPECT_EQ(list[4].point.y, 5.0);
  EXPECT_EQ(list[4].method, FloodfillMethod);
}

TEST(Trace, PathCurvesEndExactlyOnTheirEndPoints)
{
  struct Case
  {
    const char *data;
    PointInfo end;
  } cases[] = {
      {"M0,0 C10,0 10,10 0,10", {0.0, 10.0}},  {"M0,0 c10,0 10,10 0,10 s-10,10 0,10", {0.0, 20.0}},
      {"M0,0 Q10,0 10,10", {10.0, 10.0}},      {"M0,0 Q10,0 10,10 T20,20", {20.0, 20.0}},
      {"M0,0 S10,10 20,0", {20.0, 0.0}},       {"M0,0 A10,10 0 0,1 20,0", {20.0, 0.0}},
      {"M0,0 a10 10 0 1 0 20 0", {20.0, 0.0}},
  };
  for (const Case &c : cases)
  {
    std::size_t count = 0;
    const auto list = Path(c.data, &count);
    // Checked first because count - 1 would wrap round if there were no points.
    ASSERT_GT(count, 1u) << c.data;
    EXPECT_NEAR(list[count - 1].point.x, c.end.x, 1e-9) << c.data;
    EXPECT_NEAR(list[count - 1].point.y, c.end.y, 1e-9) << c.data;
  }
}

TEST(Trace, PathSkipsWhatIsNoCommand)
{
  std::size_t count = 0;
  // The stray "X" is reported once on standard error and skipped; stray
  // digits and commas are skipped silently.
  const auto list = Path("M0,0 X L5,5 , 7 L10,0", &count);
  // The lone 7 is not taken as half of another pair, which leaves the points of M and the two L
  // commands.
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(list[2].point.x, 10.0);
}

TEST(Trace, ManyLargeArcsGrowTheBuffer)
{
  std::string data = "M0,0";
  // The end alternates between x = 10 and x = 0, so no arc ends where it starts, which would give
  // no points. The large radius makes each arc long enough for the 60 of them to pass 100000
  // points, from a list of four entries.
  for (int i = 0; i < 60; i++)
    data += " A5000,5000 0 1 1 " + std::to_string((i % 2) ? 0 : 10) + ",0";
  PrimitiveList list = Start(PathPrimitive);
  std::size_t count = 0;
  ASSERT_TRUE(TracePath(list, 0, data.c_str(), &count));
  EXPECT_GT(count, 100000u);
  EXPECT_GE(list.size(), count);
}
} // namespace
