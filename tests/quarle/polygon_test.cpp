// The polygon rasteriser: coverage of the fill edge and the stroke band, the
// inside tests, ghost lines, antialiasing off, single points and the edges
// built from a path.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/common/draw_fixture.h"
#include "quarle/quarle.h"

namespace
{
using fixture::Canvas;
using fixture::Draw;
using fixture::PixelAt;
using fixture::Rgba;

TEST(Polygon, FillEdgeFadesOutwardOnly)
{
  // Edges on the half pixel: the pixel points just outside lie 0.5 away and
  // get a coverage of (1 - 0.5)^2 = 0.25; black at opacity 191.25 over white.
  auto image = Canvas(20, 20);
  ASSERT_TRUE(Draw(image.get(), "rectangle 5.5,5.5 14.5,14.5"));
  struct Case
  {
    long x, y;
    int value;
  } cases[] = {{10, 10, 0},   {6, 6, 0},    {14, 14, 0},  {5, 10, 191},
               {15, 10, 191}, {10, 5, 191}, {4, 10, 255}, {16, 10, 255}};
  for (const Case &c : cases)
    EXPECT_EQ(PixelAt(image.get(), c.x, c.y).red, c.value) << c.x << "," << c.y;
}

TEST(Polygon, StrokeBandOfWidthOne)
{
  // mid 0.5: full up to 0.25 from the line, (d - 1.25)^2 beyond, none past 1.25.
  auto image = Canvas(20, 20);
  ASSERT_TRUE(Draw(image.get(), "fill none stroke red stroke-width 1 polyline 2,10 18,10"));
  EXPECT_EQ(PixelAt(image.get(), 10, 10), Rgba(255, 0, 0));
  // Distance 1: coverage 0.0625, red at opacity 239.06 over white.
  EXPECT_EQ(PixelAt(image.get(), 10, 11), Rgba(255, 239, 239));
  EXPECT_EQ(PixelAt(image.get(), 10, 12), Rgba(255, 255, 255));
  // Rows above an edge by m + 0.5 or more are not visited: the band's faint
  // outer ring shows below a horizontal line only.
  EXPECT_EQ(PixelAt(image.get(), 10, 9), Rgba(255, 255, 255));
}

const char *kStar = "polygon 50,5 61,40 98,40 68,62 79,96 50,75 21,96 32,62 2,40 39,40";

TEST(Polygon, EvenOddAndNonZeroStars)
{
  auto even_odd = Canvas(100, 100);
  ASSERT_TRUE(Draw(even_odd.get(), std::string("fill-rule evenodd ") + kStar));
  auto non_zero = Canvas(100, 100);
  ASSERT_TRUE(Draw(non_zero.get(), std::string("fill-rule nonzero ") + kStar));
  // Drawn as one self-crossing outline: the pentagram's points.
  const char *crossing = "polygon 50,5 79,96 2,40 98,40 21,96";
  auto star_even = Canvas(100, 100);
  ASSERT_TRUE(Draw(star_even.get(), std::string("fill-rule evenodd ") + crossing));
  auto star_non_zero = Canvas(100, 100);
  ASSERT_TRUE(Draw(star_non_zero.get(), std::string("fill-rule nonzero ") + crossing));
  EXPECT_EQ(PixelAt(even_odd.get(), 50, 55), Rgba(0, 0, 0));
  EXPECT_EQ(PixelAt(non_zero.get(), 50, 55), Rgba(0, 0, 0));
  EXPECT_EQ(PixelAt(star_even.get(), 50, 55), Rgba(255, 255, 255));
  EXPECT_EQ(PixelAt(star_non_zero.get(), 50, 55), Rgba(0, 0, 0));
  // A point of the star is filled either way.
  EXPECT_EQ(PixelAt(star_even.get(), 50, 15), Rgba(0, 0, 0));
  EXPECT_EQ(PixelAt(star_non_zero.get(), 50, 15), Rgba(0, 0, 0));
}

TEST(Polygon, OpenPolylineIsFilledButItsGhostLineNotStroked)
{
  auto image = Canvas(40, 40);
  ASSERT_TRUE(Draw(image.get(), "fill blue stroke red polyline 5,5 35,5 35,35"));
  // Inside the triangle closed by the ghost line from (35,35) to (5,5).
  EXPECT_EQ(PixelAt(image.get(), 30, 10), Rgba(0, 0, 255));
  // On the ghost line: filled edge, no red stroke.
  const PixelPacket ghost = PixelAt(image.get(), 20, 20);
  EXPECT_EQ(ghost.red, 0);
  // On a stroked side.
  EXPECT_EQ(PixelAt(image.get(), 20, 5).red, 255);
}

TEST(Polygon, AntialiasOffSnapsCoverage)
{
  auto image = Canvas(20, 20);
  DrawInfo *raw = CloneDrawInfo(nullptr, nullptr);
  DrawInfoPtr draw_info(raw);
  draw_info->stroke_antialias = 0;
  CloneString(&draw_info->primitive, "rectangle 5.5,5.5 14.5,14.5");
  ASSERT_TRUE(DrawImage(image.get(), draw_info.get()));
  // The band shrinks by half a pixel; the edge pixels are all or nothing.
  for (long x = 3; x < 17; x++)
  {
    const int red = PixelAt(image.get(), x, 10).red;
    EXPECT_TRUE(red == 0 || red == 255) << x;
  }
  EXPECT_EQ(PixelAt(image.get(), 10, 10).red, 0);
  EXPECT_EQ(PixelAt(image.get(), 3, 10).red, 255);
}

TEST(Polygon, SinglePointIsOnePixelOfTheStrokeColour)
{
  auto image = Canvas(10, 10);
  DrawInfoPtr draw_info(CloneDrawInfo(nullptr, nullptr));
  draw_info->stroke = Rgba(0, 255, 0);
  PrimitiveInfo list[2] = {};
  list[0].point = {4.5, 3.5};
  list[0].coordinates = 1;
  list[0].primitive = PolylinePrimitive;
  list[0].method = FloodfillMethod;
  list[1].primitive = UndefinedPrimitive;
  ASSERT_TRUE(DrawPolygonPrimitive(image.get(), draw_info.get(), list));
  const auto pixels = fixture::ReadPixels(image.get());
  int changed = 0;
  for (const PixelPacket &p : pixels)
    changed += p == Rgba(255, 255, 255) ? 0 : 1;
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(PixelAt(image.get(), 4, 3), Rgba(0, 255, 0));
}

TEST(Polygon, TransparentDestinationCountsAsOpaque)
{
  auto image =
      fixture::MakeImage(10, 10, std::vector<PixelPacket>(100, Rgba(200, 100, 50, 255)), true);
  ASSERT_TRUE(Draw(image.get(), "fill-opacity 0.5 rectangle 2,2 7,7"));
  // Half black over the destination's colour, as if it were opaque.
  EXPECT_EQ(PixelAt(image.get(), 4, 4), Rgba(100, 50, 25, 0));
}

TEST(Polygon, PathAndEdges)
{
  PrimitiveInfo list[5] = {};
  const PointInfo points[4] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  for (int i = 0; i < 4; i++)
  {
    list[i].point = points[i];
    list[i].primitive = PolylinePrimitive;
    list[i].method = FloodfillMethod;
  }
  list[0].coordinates = 4;
  list[4].primitive = UndefinedPrimitive;
  DrawInfo draw_info;
  GetDrawInfo(nullptr, &draw_info);
  const auto path = ConvertPrimitiveToPath(&draw_info, list);
  // Open: moveto open, three lines, the ghost line back, end.
  ASSERT_EQ(path.size(), 7u);
  EXPECT_EQ(path[0].code, OpenCode);
  EXPECT_EQ(path[4].code, GhostlineCode);
  EXPECT_EQ(path[5].code, LineToCode);
  EXPECT_EQ(path[6].code, EndCode);
  PolygonInfo polygon = ConvertPathToPolygon(&draw_info, path);
  ASSERT_EQ(polygon.number_edges, 3ul);
  for (unsigned long i = 1; i < polygon.number_edges; i++)
    EXPECT_EQ(CompareEdges(polygon.edges[i], polygon.edges[i - 1]), 1);
  int ghosts = 0;
  for (const EdgeInfo &edge : polygon.edges)
  {
    ghosts += edge.ghostline;
    EXPECT_LE(edge.points.front().y, edge.points.back().y);
  }
  EXPECT_EQ(ghosts, 1);
  EXPECT_EQ(DestroyEdge(&polygon, 0), 2ul);
  ReleaseMemory(&draw_info.font);
  ReleaseMemory(&draw_info.density);
  ReleaseMemory(&draw_info.server_name);
}

TEST(Polygon, PatternTilesFromItsOffsetInEveryDirection)
{
  std::vector<PixelPacket> pixels;
  for (int i = 0; i < 6; i++)
    pixels.push_back(Rgba(i, 0, 0));
  auto pattern = fixture::MakeImage(3, 2, pixels);
  pattern->tile_info.x = 5;
  pattern->tile_info.y = 5;
  struct Case
  {
    long x, y;
    int red;
  } cases[] = {{5, 5, 0}, {6, 5, 1},   {5, 6, 3},  {4, 5, 2},
               {0, 0, 4}, {-1, -1, 0}, {-2, 4, 5}, {8, 7, 0}};
  for (const Case &c : cases)
    EXPECT_EQ(GetPatternPixel(pattern.get(), c.x, c.y).red, c.red) << c.x << "," << c.y;
}
} // namespace
