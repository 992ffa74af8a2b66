// Stroke outlines, caps, joins, dashes and the routing of strokes between the
// plain distance band and the outline tracer.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/common/draw_fixture.h"
#include "quarle/quarle.h"

namespace
{
using fixture::Canvas;
using fixture::Draw;
using fixture::PixelAt;
using fixture::Rgba;

std::vector<PrimitiveInfo> List(const std::vector<PointInfo> &points)
{
  std::vector<PrimitiveInfo> list(points.size() + 1, PrimitiveInfo{});
  for (std::size_t i = 0; i < points.size(); i++)
  {
    list[i].point = points[i];
    list[i].primitive = PolylinePrimitive;
    list[i].method = FloodfillMethod;
  }
  list[0].coordinates = points.size();
  list[points.size()].primitive = UndefinedPrimitive;
  return list;
}

DrawInfoPtr Stroke(double width, LineCap cap, LineJoin join, unsigned long miterlimit = 10)
{
  DrawInfoPtr draw_info(CloneDrawInfo(nullptr, nullptr));
  draw_info->stroke = Rgba(255, 0, 0);
  draw_info->stroke_width = width;
  draw_info->linecap = cap;
  draw_info->linejoin = join;
  draw_info->miterlimit = miterlimit;
  return draw_info;
}

TEST(Stroke, ButtLineIsARectangleOfFivePoints)
{
  auto draw_info = Stroke(10.0, ButtCap, MiterJoin);
  const auto list = List({{10, 20}, {50, 20}});
  const auto outline = TraceStrokePolygon(draw_info.get(), list.data());
  ASSERT_EQ(outline.size(), 6u);
  EXPECT_EQ(outline[0].coordinates, 5ul);
  EXPECT_EQ(outline[5].primitive, UndefinedPrimitive);
  double min_x = 1e9, max_x = -1e9, min_y = 1e9, max_y = -1e9;
  for (std::size_t i = 0; i < 5; i++)
  {
    min_x = std::min(min_x, outline[i].point.x);
    max_x = std::max(max_x, outline[i].point.x);
    min_y = std::min(min_y, outline[i].point.y);
    max_y = std::max(max_y, outline[i].point.y);
  }
  EXPECT_NEAR(min_x, 10.0, 1e-6);
  EXPECT_NEAR(max_x, 50.0, 1e-6);
  EXPECT_NEAR(min_y, 15.0, 1e-6);
  EXPECT_NEAR(max_y, 25.0, 1e-6);
  EXPECT_EQ(outline[4].point.x, outline[0].point.x);
  EXPECT_EQ(outline[4].point.y, outline[0].point.y);

  // Square caps reach half the width further at each end.
  auto square = Stroke(10.0, SquareCap, MiterJoin);
  const auto longer = TraceStrokePolygon(square.get(), list.data());
  min_x = 1e9;
  max_x = -1e9;
  for (std::size_t i = 0; i + 1 < longer.size(); i++)
  {
    min_x = std::min(min_x, longer[i].point.x);
    max_x = std::max(max_x, longer[i].point.x);
  }
  EXPECT_NEAR(min_x, 5.0, 1e-5);
  EXPECT_NEAR(max_x, 55.0, 1e-5);
}

TEST(Stroke, VerticalSegmentUsesTheSlopeSentinel)
{
  auto draw_info = Stroke(4.0, ButtCap, MiterJoin);
  const auto list = List({{10, 10}, {10, 30}});
  const auto outline = TraceStrokePolygon(draw_info.get(), list.data());
  ASSERT_EQ(outline.size(), 6u);
  for (std::size_t i = 0; i < 5; i++)
  {
    EXPECT_TRUE(std::isfinite(outline[i].point.x));
    EXPECT_NEAR(std::fabs(outline[i].point.x - 10.0), 2.0, 1e-6);
  }
}

TEST(Stroke, MiterLimitDecidesBetweenMiterAndBevel)
{
  // A right angle: the miter's length is sqrt(2) widths.
  const auto list = List({{10, 10}, {40, 10}, {40, 40}});
  struct Case
  {
    unsigned long limit;
    LineJoin join;
    std::size_t points;
  } cases[] = {
      {10, MiterJoin, 7}, // one miter point on each side
      {1, MiterJoin, 9},  // too long: both sides beveled
      {10, BevelJoin, 8}, // bevel outside, miter point inside
      {1, BevelJoin, 9},
  };
  for (const Case &c : cases)
  {
    auto draw_info = Stroke(6.0, ButtCap, c.join, c.limit);
    const auto outline = TraceStrokePolygon(draw_info.get(), list.data());
    ASSERT_FALSE(outline.empty());
    EXPECT_EQ(outline[0].coordinates, c.points) << c.limit << " " << c.join;
  }
  // The sharp corner reaches out to (43, 7); the beveled one stops two pixels short.
  auto sharp = Canvas(60, 60);
  auto beveled = Canvas(60, 60);
  ASSERT_TRUE(Draw(sharp.get(), "fill none stroke red stroke-width 6 stroke-miterlimit 10 "
                                "polyline 10,10 40,10 40,40"));
  ASSERT_TRUE(Draw(beveled.get(), "fill none stroke red stroke-width 6 stroke-miterlimit 1 "
                                  "polyline 10,10 40,10 40,40"));
  EXPECT_EQ(PixelAt(sharp.get(), 42, 8), Rgba(255, 0, 0));
  EXPECT_EQ(PixelAt(sharp.get(), 43, 7), Rgba(255, 0, 0));
  EXPECT_EQ(PixelAt(beveled.get(), 43, 7), Rgba(255, 255, 255));
}

TEST(Stroke, ShortSegmentsAreIgnoredByTheOutline)
{
  auto draw_info = Stroke(10.0, ButtCap, MiterJoin);
  const auto plain = List({{10, 20}, {30, 20}, {50, 20}});
  const auto jitter = List({{10, 20}, {30, 20}, {30.3, 20.1}, {50, 20}});
  EXPECT_EQ(TraceStrokePolygon(draw_info.get(), plain.data()).size(),
            TraceStrokePolygon(draw_info.get(), jitter.data()).size());
}

// Red columns of row 10 after stroking a horizontal line from 0 to 10 at unit scale.
std::vector<int> RedColumns(const char *qvg)
{
  auto image = Canvas(20, 20);
  EXPECT_TRUE(Draw(image.get(), qvg));
  std::vector<int> columns;
  for (long x = 0; x < 20; x++)
    if (PixelAt(image.get(), x, 10) == Rgba(255, 0, 0))
      columns.push_back(static_cast<int>(x));
  return columns;
}

TEST(Stroke, DashesAlongALine)
{
  // Dashes 0..4 and 8..10; each dash piece is a butt-capped outline of width
  // 4 whose ends fall on pixel points and so cover them.
  EXPECT_EQ(RedColumns("fill none stroke red stroke-width 4 stroke-dasharray 4,4 "
                       "line 0,10 10,10"),
            (std::vector<int>{0, 1, 2, 3, 4, 8, 9, 10}));
  // An offset equal to the first dash starts in the first gap.
  EXPECT_EQ(RedColumns("fill none stroke red stroke-width 4 stroke-dasharray 4,4 "
                       "stroke-dashoffset 4 line 0,10 10,10"),
            (std::vector<int>{4, 5, 6, 7, 8}));
  // A pattern beginning with 0 draws a solid stroke.
  EXPECT_EQ(RedColumns("fill none stroke red stroke-width 4 stroke-dasharray 0 "
                       "line 0,10 10,10")
                .size(),
            11u);
  // Negative or endlessly fine patterns draw solid too, and end.
  EXPECT_EQ(RedColumns("fill none stroke red stroke-width 4 stroke-dasharray -1 "
                       "line 0,10 10,10")
                .size(),
            11u);
  EXPECT_EQ(RedColumns("fill none stroke red stroke-width 4 stroke-dasharray 1e-300 "
                       "line 0,10 10,10")
                .size(),
            11u);
  EXPECT_EQ(RedColumns("fill none stroke red stroke-width 4 stroke-dasharray 4,4 "
                       "stroke-dashoffset 1e300 line 0,10 10,10")
                    .size() > 0,
            true);
}

// A gap that ends exactly at the path's end leaves a dash of no length there
// (dashes 10..25, 30..45, ... 90..105, the last gap 105..110). As cairo draws
// it: a butt end paints nothing past the last dash, a round end a dot and a
// square end a square around the end point.
TEST(Stroke, ADashOfNoLengthAtThePathsEnd)
{
  struct Case
  {
    const char *cap;
    bool marked;
  } cases[] = {{"butt", false}, {"round", true}, {"square", true}};
  for (const Case &c : cases)
  {
    auto image = Canvas(130, 100);
    ASSERT_TRUE(Draw(image.get(), std::string("fill none stroke red stroke-width 6 "
                                              "stroke-linecap ") +
                                      c.cap + " stroke-dasharray 15,5 line 10,50 110,50"));
    EXPECT_EQ(PixelAt(image.get(), 110, 50) != Rgba(255, 255, 255), c.marked) << c.cap;
    EXPECT_EQ(PixelAt(image.get(), 117, 50), Rgba(255, 255, 255)) << c.cap;
    for (long x = 107; x < 130 && !c.marked; x++)
      EXPECT_EQ(PixelAt(image.get(), x, 50), Rgba(255, 255, 255)) << c.cap << " " << x;
    // The last real dash is painted as before.
    EXPECT_EQ(PixelAt(image.get(), 100, 50), Rgba(255, 0, 0)) << c.cap;
  }
}

TEST(Stroke, OddDashListsRepeatOnce)
{
  auto three = Canvas(60, 20);
  auto six = Canvas(60, 20);
  ASSERT_TRUE(Draw(three.get(), "fill none stroke red stroke-width 3 stroke-dasharray 5 3 2 "
                                "line 0,10 60,10"));
  ASSERT_TRUE(Draw(six.get(), "fill none stroke red stroke-width 3 stroke-dasharray 5,3,2,5,3,2 "
                              "line 0,10 60,10"));
  EXPECT_EQ(fixture::ReadPixels(three.get()), fixture::ReadPixels(six.get()));
}

// Which path DrawPrimitive takes: the plain band alone, or fill plus outline.
TEST(Stroke, RoutingOfThickStrokes)
{
  struct Case
  {
    double width;
    LineCap cap;
    LineJoin join;
    bool outline;
  } cases[] = {
      {3.0, RoundCap, RoundJoin, false},  {3.0, ButtCap, MiterJoin, true},
      {3.0, SquareCap, RoundJoin, true},  {2.0, ButtCap, MiterJoin, false},
      {2.0, SquareCap, BevelJoin, false}, {6.0, ButtCap, BevelJoin, true},
  };
  const auto list = List({{5, 5}, {30, 8}, {12, 30}});
  for (const Case &c : cases)
  {
    auto draw_info = Stroke(c.width, c.cap, c.join);
    auto routed = Canvas(40, 40);
    ASSERT_TRUE(DrawPrimitive(routed.get(), draw_info.get(), list.data()));
    auto expected = Canvas(40, 40);
    if (c.outline)
    {
      DrawInfoPtr fill(CloneDrawInfo(nullptr, draw_info.get()));
      fill->stroke_width = 0.0;
      fill->stroke.opacity = FullyTransparent;
      DrawPolygonPrimitive(expected.get(), fill.get(), list.data());
      DrawStrokePolygon(expected.get(), draw_info.get(), list.data());
    }
    else
      DrawPolygonPrimitive(expected.get(), draw_info.get(), list.data());
    EXPECT_EQ(fixture::ReadPixels(routed.get()), fixture::ReadPixels(expected.get()))
        << c.width << " " << c.cap << " " << c.join;
  }
}

TEST(Stroke, RoundCapsAreDotsAtBothEnds)
{
  auto image = Canvas(40, 40);
  ASSERT_TRUE(Draw(image.get(), "fill none stroke red stroke-width 10 stroke-linecap round "
                                "line 10,20 30,20"));
  // Beyond the butt end, inside the cap's radius.
  EXPECT_EQ(PixelAt(image.get(), 7, 20), Rgba(255, 0, 0));
  EXPECT_EQ(PixelAt(image.get(), 33, 20), Rgba(255, 0, 0));
  // The corner of a square cap lies outside the round one.
  EXPECT_EQ(PixelAt(image.get(), 5, 15), Rgba(255, 255, 255));
}
// A translucent dashed stroke is painted once, as one shape: where a dash and
// the round ends of its neighbours overlap, no pixel is blended twice.
TEST(Stroke, TranslucentDashesBlendOnce)
{
  auto image = Canvas(120, 40);
  ASSERT_TRUE(Draw(image.get(), "fill none stroke blue stroke-opacity 0.5 stroke-width 12 "
                                "stroke-linecap round stroke-dasharray 10,4 line 10,20 110,20"));
  // Inside a dash and both its ends, inside its first end only, and in a gap
  // that the ends of two dashes cover.
  const auto once = PixelAt(image.get(), 15, 20);
  EXPECT_NE(once, Rgba(255, 255, 255));
  EXPECT_EQ(PixelAt(image.get(), 6, 20), once);
  EXPECT_EQ(PixelAt(image.get(), 22, 20), once);
}

// Dashes far off the canvas are not drawn at all: a dashed stroke that runs
// a long way off the canvas paints it exactly as the same stroke ended a
// little way past it (at the end of a whole pattern, so the dashes fall in
// the same places), whatever the ends and widths whose paint reaches in.
TEST(Stroke, DashesOffTheCanvasChangeNoPixel)
{
  struct Case
  {
    const char *style;
    const char *far;
    const char *near;
  } cases[] = {
      {"stroke-width 1 stroke-dasharray 1", "line 2,10 400002,10", "line 2,10 82,10"},
      {"stroke-width 9 stroke-linecap square stroke-dasharray 3 2", "line 30,30 -400000,-400000",
       "line 30,30 -23.033008588991066,-23.033008588991066"},
      {"stroke-width 14 stroke-linecap round stroke-dasharray 5 3",
       "polyline 8,-4 100008,-4 100008,30", "polyline 8,-4 72,-4"},
      {"stroke-width 6 stroke-linecap round stroke-dasharray 2 2 stroke-opacity 0.5",
       "line 20,-3 20,-200003", "line 20,-3 20,-23"},
      {"stroke-width 4 stroke-linejoin round stroke-dasharray 7 1",
       "polyline 10,45 45,45 45,-200000", "polyline 10,45 45,45 45,-19"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.far);
    const std::string style = std::string("fill none stroke blue ") + c.style + " ";
    auto far = Canvas(48, 48);
    auto near = Canvas(48, 48);
    ASSERT_TRUE(Draw(far.get(), style + c.far));
    ASSERT_TRUE(Draw(near.get(), style + c.near));
    EXPECT_EQ(fixture::ReadPixels(far.get()), fixture::ReadPixels(near.get()));
  }
}
} // namespace
