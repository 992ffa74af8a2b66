// Object API drawables and path elements: the QVG text each class writes
// (one row per class), the handles' copy rules, the coordinate order, the
// special constructors, and a rendered rectangle checked pixel by pixel.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "objectapi/Drawable.h"
#include "objectapi/Exception.h"
#include "objectapi/Image.h"
#include "tests/objectapi/image_fixture.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace drawable_test
{

namespace
{
using namespace Quarle;
using image_fixture::MakeUniform;
using image_fixture::PixelText;

// The QVG text that applying the drawables in order writes into a fresh context.
std::string TextOf(const DrawableList &drawables)
{
  // The image is held by an owner that frees it on return. The wand is a plain pointer drawing
  // into that image, so it is destroyed by hand while the image is still alive.
  ImagePtr image(AllocateImage(nullptr));
  DrawingWand *wand = AllocateDrawingWand(nullptr, image.get());
  // The drawables all write to one wand, so the text holds their statements in list order. A pair
  // such as a push and its pop has to come in that order.
  for (const Drawable &drawable : drawables)
    drawable(wand);
  // A wand nothing was written to may have a null text, and a std::string cannot be built from
  // null. The text is copied because the wand is destroyed before the return.
  std::string text = wand->text != nullptr ? wand->text : "";
  // Drawing errors are looked for in the image's exception record, not in a thrown exception. The
  // check is not fatal: a fatal one returns without a value, which this function cannot do, and
  // the wand would stay allocated.
  EXPECT_EQ(image->exception.severity, UndefinedException) << image->exception.reason;
  DestroyDrawingWand(wand);
  return text;
}

// One expectation: the drawables are applied together to a fresh wand, and text is what they must
// write, line ends included.
struct DrawableRow
{
  // Labels a failing row. One name, "CompositeImage", also selects the weaker comparison in the
  // loop, so renaming that row would subject it to the full one.
  const char *name;
  DrawableList drawables;
  const char *text;
};

// Each row gets its own image and wand through TextOf, so no setting made by one row can change
// the text of another.
TEST(DrawableTest, EveryDrawableWritesItsStatement)
{
  // The zero ends the array, since no length is passed with it. It is not a dash itself: the row
  // expects "4.5,2".
  const double dashes[] = {4.5, 2, 0};
  const Quarle::Image tile = MakeUniform(1, 1, 1, 2, 3);
  // The arguments within a row mostly differ from each other, so a swapped pair shows up in the
  // text. Affine takes sx, sy, rx, ry, tx, ty but writes sx, rx, ry, sy, tx, ty: 2, 3, 0.5, 0.25
  // comes out as 2,0.5,0.25,3. A text drawable without an encoding still writes an empty encoding
  // statement first.
  const DrawableRow rows[] = {
      {"Affine", {DrawableAffine(2, 3, 0.5, 0.25, 10, 20)}, "affine 2,0.5,0.25,3,10,20\n"},
      {"Arc", {DrawableArc(1, 2, 3, 4, 5, 6)}, "arc 1,2 3,4 5,6\n"},
      {"Bezier", {DrawableBezier(CoordinateList{{1, 2}, {3, 4}, {5, 6}})}, "bezier 1,2 3,4 5,6\n"},
      {"Circle", {DrawableCircle(1, 2, 3, 4)}, "circle 1,2 3,4\n"},
      {"ClipPath", {DrawableClipPath("clip")}, "clip-path url(#clip)\n"},
      {"Color", {DrawableColor(1, 2, FloodfillMethod)}, "color 1,2 floodfill\n"},
      {"CompositeImage",
       {DrawableCompositeImage(1, 2, 3, 4, tile, OverComposite)},
       "image over 1,2 3,4 'data:image/x-qiff;base64,\n"},
      {"Ellipse", {DrawableEllipse(1, 2, 3, 4, 5, 6)}, "ellipse 1,2 3,4 5,6\n"},
      {"FillColor", {DrawableFillColor(Color("#102030"))}, "fill '#102030'\n"},
      {"FillOpacity", {DrawableFillOpacity(0.5)}, "fill-opacity 0.5\n"},
      {"FillRule", {DrawableFillRule(NonZeroRule)}, "fill-rule nonzero\n"},
      {"Font", {DrawableFont("Helvetica")}, "font 'Helvetica'\n"},
      {"FontFamily",
       {DrawableFont("Sans", ItalicStyle, 700, CondensedStretch)},
       "font-family 'Sans'\nfont-style 'italic'\nfont-weight 700\nfont-stretch 'condensed'\n"},
      {"FontSize", {DrawableFontSize(14)}, "font-size 14\n"},
      {"Gravity", {DrawableGravity(SouthEastGravity)}, "gravity SouthEast\n"},
      {"Line", {DrawableLine(1, 2, 3, 4)}, "line 1,2 3,4\n"},
      {"Matte", {DrawableMatte(1, 2, ReplaceMethod)}, "matte 1,2 replace\n"},
      {"Path",
       {DrawablePath(PathElementList{PathMovetoAbs(Coordinate(1, 2)), PathClosePath()})},
       "path 'M1,2Z'\n"},
      {"Point", {DrawablePoint(1, 2)}, "point 1,2\n"},
      {"Polygon",
       {DrawablePolygon(CoordinateList{{1, 2}, {3, 4}, {5, 6}})},
       "polygon 1,2 3,4 5,6\n"},
      {"Polyline", {DrawablePolyline(CoordinateList{{1, 2}, {3, 4}})}, "polyline 1,2 3,4\n"},
      {"PushClipPath and PopClipPath",
       {DrawablePushClipPath("clip"), DrawablePopClipPath()},
       "push defs\n push clip-path clip\n pop clip-path\npop defs\n"},
      {"PushGraphicContext and PopGraphicContext",
       {DrawablePushGraphicContext(), DrawablePopGraphicContext()},
       "push graphic-context\npop graphic-context\n"},
      {"PushPattern and PopPattern",
       {DrawablePushPattern("pat", 1, 2, 5, 4), DrawablePopPattern()},
       "push pattern pat 1,2 5,4\npop pattern\n"},
      {"Rectangle", {DrawableRectangle(1, 2, 3, 4)}, "rectangle 1,2 3,4\n"},
      {"Rotate", {DrawableRotate(30)}, "rotate 30\n"},
      {"RoundRectangle",
       {DrawableRoundRectangle(1, 2, 3, 4, 5, 6)},
       "roundrectangle 1,2 3,4 5,6\n"},
      {"Scale", {DrawableScale(2, 3)}, "scale 2,3\n"},
      {"SkewX", {DrawableSkewX(10)}, "skewX 10\n"},
      {"SkewY", {DrawableSkewY(20)}, "skewY 20\n"},
      {"StrokeAntialias", {DrawableStrokeAntialias(false)}, "stroke-antialias 0\n"},
      {"StrokeColor", {DrawableStrokeColor(Color("#405060"))}, "stroke '#405060'\n"},
      {"StrokeDashArray", {DrawableStrokeDashArray(dashes)}, "stroke-dasharray 4.5,2\n"},
      {"StrokeDashOffset", {DrawableStrokeDashOffset(1.5)}, "stroke-dashoffset 1.5\n"},
      {"StrokeLineCap", {DrawableStrokeLineCap(RoundCap)}, "stroke-linecap round\n"},
      {"StrokeLineJoin", {DrawableStrokeLineJoin(BevelJoin)}, "stroke-linejoin bevel\n"},
      {"StrokeMiterLimit", {DrawableStrokeMiterLimit(7)}, "stroke-miterlimit 7\n"},
      {"StrokeOpacity", {DrawableStrokeOpacity(0.25)}, "stroke-opacity 0.25\n"},
      {"StrokeWidth", {DrawableStrokeWidth(3)}, "stroke-width 3\n"},
      {"Text", {DrawableText(1, 2, "hi")}, "encoding ''\ntext 1,2 'hi'\n"},
      {"Text with an encoding",
       {DrawableText(1, 2, "hi", "UTF-8")},
       "encoding 'UTF-8'\ntext 1,2 'hi'\n"},
      {"TextAntialias", {DrawableTextAntialias(false)}, "text-antialias 0\n"},
      {"TextDecoration", {DrawableTextDecoration(UnderlineDecoration)}, "decorate underline\n"},
      {"TextUnderColor", {DrawableTextUnderColor(Color("#708090"))}, "text-undercolor '#708090'\n"},
      {"Translate", {DrawableTranslate(5, 6)}, "translate 5,6\n"},
      {"Viewbox", {DrawableViewbox(1, 2, 30, 40)}, "viewbox 1 2 30 40\n"},
  };
  for (const DrawableRow &row : rows)
  {
    // Only as many characters as the row expects are compared at first. If the written text is
    // shorter, substr answers what there is and the comparison fails without throwing.
    const std::string text = TextOf(row.drawables);
    // The composite's image data is checked by the drawing module: the row
    // pins the statement up to it.
    EXPECT_EQ(text.substr(0, std::string(row.text).size()), row.text) << row.name;
    // The other rows must match to the last character. This catches surplus output after the
    // expected statement, which the comparison of the beginning lets through.
    if (std::string(row.name) != "CompositeImage")
    {
      EXPECT_EQ(text, row.text) << row.name;
    }
  }
}

// One expectation for a single path element. The element is wrapped in a path of its own, so text
// includes the path keyword, the quotes and the line end.
struct PathRow
{
  const char *name;
  PathElement element;
  const char *text;
};

// Path elements cannot be applied to a wand by themselves here: they reach it through
// DrawablePath, which puts their segments between the quotes of one path statement.
TEST(DrawableTest, EveryPathElementWritesItsSegments)
{
  // Capital letters stand for absolute coordinates, small ones for relative, and one letter serves
  // a whole list of arguments. Smooth curves take coordinates in pairs: of three, the first two
  // are written and the third is dropped, and a single one gives an empty path. ClosePath alone
  // writes "z", but after an absolute moveto, as in the Path row of the test above, it writes "Z".
  const PathRow rows[] = {
      {"ArcAbs", PathArcAbs(PathArcArgs(5, 6, 7, true, false, 10, 0)), "path 'A5,6 7 1 0 10,0'\n"},
      {"ArcRel",
       PathArcRel(
           std::list<PathArcArgs>{{5, 6, 7, false, true, 10, 0}, {1, 1, 0, true, true, 2, 3}}),
       "path 'a5,6 7 0 1 10,0 1,1 0 1 1 2,3'\n"},
      {"ClosePath", PathClosePath(), "path 'z'\n"},
      {"CurvetoAbs", PathCurvetoAbs(PathCurvetoArgs(1, 2, 3, 4, 5, 6)), "path 'C1,2 3,4 5,6'\n"},
      {"CurvetoRel",
       PathCurvetoRel(std::list<PathCurvetoArgs>{{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}),
       "path 'c1,2 3,4 5,6 7,8 9,10 11,12'\n"},
      {"SmoothCurvetoAbs", PathSmoothCurvetoAbs(CoordinateList{{1, 2}, {3, 4}, {5, 6}, {7, 8}}),
       "path 'S1,2 3,4 5,6 7,8'\n"},
      {"SmoothCurvetoAbs odd", PathSmoothCurvetoAbs(CoordinateList{{1, 2}, {3, 4}, {5, 6}}),
       "path 'S1,2 3,4'\n"},
      {"SmoothCurvetoAbs one", PathSmoothCurvetoAbs(Coordinate(1, 2)), "path ''\n"},
      {"SmoothCurvetoRel", PathSmoothCurvetoRel(CoordinateList{{1, 2}, {3, 4}}),
       "path 's1,2 3,4'\n"},
      {"QuadraticCurvetoAbs", PathQuadraticCurvetoAbs(PathQuadraticCurvetoArgs(1, 2, 3, 4)),
       "path 'Q1,2 3,4'\n"},
      {"QuadraticCurvetoRel", PathQuadraticCurvetoRel(PathQuadraticCurvetoArgs(1, 2, 3, 4)),
       "path 'q1,2 3,4'\n"},
      {"SmoothQuadraticCurvetoAbs", PathSmoothQuadraticCurvetoAbs(Coordinate(1, 2)),
       "path 'T1,2'\n"},
      {"SmoothQuadraticCurvetoRel", PathSmoothQuadraticCurvetoRel(CoordinateList{{1, 2}, {3, 4}}),
       "path 't1,2 3,4'\n"},
      {"LinetoAbs", PathLinetoAbs(Coordinate(1, 2)), "path 'L1,2'\n"},
      {"LinetoRel", PathLinetoRel(CoordinateList{{1, 2}, {3, 4}, {5, 6}}), "path 'l1,2 3,4 5,6'\n"},
      {"LinetoHorizontalAbs", PathLinetoHorizontalAbs(7), "path 'H7'\n"},
      {"LinetoHorizontalRel", PathLinetoHorizontalRel(7), "path 'h7'\n"},
      {"LinetoVerticalAbs", PathLinetoVerticalAbs(8), "path 'V8'\n"},
      {"LinetoVerticalRel", PathLinetoVerticalRel(8), "path 'v8'\n"},
      {"MovetoAbs", PathMovetoAbs(Coordinate(10, 20)), "path 'M10,20'\n"},
      {"MovetoRel", PathMovetoRel(CoordinateList{{10, 20}, {1, 2}}), "path 'm10,20 1,2'\n"},
      {"CurvetoRel empty", PathCurvetoRel(std::list<PathCurvetoArgs>{}), "path ''\n"},
  };
  for (const PathRow &row : rows)
  {
    // The path holds just this element, so no earlier element can influence the letter it writes.
    const std::string text = TextOf({DrawablePath(PathElementList{row.element})});
    EXPECT_EQ(text, row.text) << row.name;
  }
}
TEST(DrawableTest, HandlesOwnTheirOwnCopies)
{
  // A handle that holds no drawable can still be applied. It writes nothing and raises no error.
  EXPECT_EQ(TextOf({Drawable()}), "");
  Drawable first(DrawableRotate(10));
  Drawable second(first);
  // Copying a handle clones the held object, so the two pointers differ. Sharing one object would
  // let a change or release through one handle reach the other.
  EXPECT_NE(first.object(), second.object());
  // Assignment replaces what second holds. The next two checks show that first keeps its angle of
  // 10 while second changes to 20.
  second = DrawableRotate(20);
  EXPECT_EQ(TextOf({first}), "rotate 10\n");
  EXPECT_EQ(TextOf({second}), "rotate 20\n");
  // The reference makes the next line a self-assignment. An operator that released its object
  // before copying from the source would lose the rotation here.
  const Drawable &self = first;
  first = self;
  EXPECT_EQ(TextOf({first}), "rotate 10\n");
  // Handles compare equal whatever they hold.
  EXPECT_TRUE(first == second && first <= second && first >= second);
  // The strict comparisons and the inequality are false for the same two handles, which hold
  // rotations of 10 and 20. Handle comparison therefore cannot tell whether two drawables are
  // alike.
  EXPECT_FALSE(first != second || first < second || first > second);
  // The same rule holds for path elements, even between an empty handle and one that holds an
  // element.
  EXPECT_TRUE(PathElement() == PathElement(PathClosePath()));
}

TEST(DrawableTest, CoordinatesOrderByTheirDistanceFromTheOrigin)
{
  // This point lies at distance 5, as 9 + 16 = 25. The points compared next lie at 6 and 4, so one
  // is farther and one nearer, and the sign of -4 plays no part.
  const Coordinate a(3, 4);
  EXPECT_TRUE(a < Coordinate(0, 6));
  EXPECT_TRUE(a > Coordinate(-4, 0));
  // The mirrored point has the same distance of 5 but other coordinates, which makes it a tie
  // without equality.
  const Coordinate opposite(-3, -4);
  EXPECT_TRUE(a != opposite);
  // For a tie, greater holds in both directions, because it means neither less nor equal. A true
  // result therefore does not prove a larger distance.
  EXPECT_TRUE(a > opposite && opposite > a);
  EXPECT_TRUE(a >= opposite);
  // Less-or-equal needs a smaller distance or the same coordinates, and a tie offers neither.
  EXPECT_FALSE(a <= opposite);
  EXPECT_TRUE(a == Coordinate(3, 4) && a <= Coordinate(3, 4) && !(a < Coordinate(3, 4)));
}

TEST(DrawableTest, SpecialConstructorsKeepTheirValues)
{
  // Six different values, so that a getter answering a neighbouring field would be noticed.
  const DrawableAffine affine(2, 3, 0.5, 0.25, 10, 20);
  EXPECT_EQ(affine.affine().sx, 2);
  EXPECT_EQ(affine.affine().sy, 3);
  EXPECT_EQ(affine.affine().rx, 0.5);
  EXPECT_EQ(affine.affine().ry, 0.25);
  EXPECT_EQ(affine.affine().tx, 10);
  EXPECT_EQ(affine.affine().ty, 20);
  // Without arguments the transform is the identity: both scales are 1 and the rest is 0. In the
  // written order sx, rx, ry, sy, tx, ty that reads 1,0,0,1,0,0.
  EXPECT_EQ(TextOf({DrawableAffine()}), "affine 1,0,0,1,0,0\n");

  // Dashes may also be given as unsigned integers, which are stored as doubles. The zero again
  // ends the array.
  const unsigned int integers[] = {4, 2, 0};
  DrawableStrokeDashArray dashes(integers);
  // The count leaves out the closing zero, so three array elements give 2. The check is fatal
  // because the lines below index the stored array.
  ASSERT_EQ(dashes.count(), 2u);
  EXPECT_EQ(dashes.dashArray()[0], 4.0);
  EXPECT_EQ(dashes.dashArray()[1], 2.0);
  // The closing zero is stored behind the counted dashes, so the array can be handed on as a
  // zero-ended one.
  EXPECT_EQ(dashes.dashArray()[2], 0.0);
  // Taken before the original is cleared. The count of 2 further down shows that the copy has an
  // array of its own.
  DrawableStrokeDashArray copy(dashes);
  // A null array clears the dashes: the count becomes 0, the getter answers null and the statement
  // reads "none".
  dashes.dashArray(static_cast<const double *>(nullptr));
  EXPECT_EQ(dashes.count(), 0u);
  EXPECT_EQ(dashes.dashArray(), nullptr);
  EXPECT_EQ(copy.count(), 2u);
  EXPECT_EQ(TextOf({copy, dashes}), "stroke-dasharray 4,2\nstroke-dasharray none\n");

  const Quarle::Image image = MakeUniform(40, 30, 9, 9, 9);
  const DrawableCompositeImage composite(5, 6, image);
  // No size was passed, so width and height come from the image: 40 and 30. The composition
  // likewise falls back to CopyComposite.
  EXPECT_EQ(composite.width(), 40);
  EXPECT_EQ(composite.height(), 30);
  EXPECT_EQ(composite.composition(), CopyComposite);
  // The held image shares the caller's until one of them changes.
  EXPECT_EQ(composite.image().constImage(), image.constImage());

  const DrawablePushPattern pattern("pat", 1, 2, -5, 4);
  // Arguments are numbered from 0, so number 3 is the fourth, -5. The constructor keeps a negative
  // size as given and does not refuse it.
  EXPECT_EQ(pattern.value<3>(), -5);
  EXPECT_EQ(TextOf({DrawablePolygon(CoordinateList{})}), "polygon\n");
}

TEST(DrawableTest, CompositeImageFromAFileThatCannotBeReadThrows)
{
  // The file is read during construction, so a missing one is reported here and not when the
  // drawable is applied.
  EXPECT_THROW(DrawableCompositeImage(0, 0, "/nonexistent/missing.png"), Quarle::Error);
  DrawableCompositeImage composite(0, 0, MakeUniform(2, 2, 1, 1, 1));
  // The setter reads the file at once too. When that fails, the name stays empty as it was and
  // does not record the file that could not be read.
  EXPECT_THROW(composite.fileName("/nonexistent/missing.png"), Quarle::Error);
  EXPECT_EQ(composite.fileName(), "");
}

TEST(DrawableTest, ARenderedRectangleCoversExactlyItsPixels)
{
  Quarle::Image image = MakeUniform(8, 6, 255, 255, 255);
  // The settings come before the rectangle, since a statement affects what is drawn after it.
  // Antialiasing is off so that edge pixels get no mixed colours, and the unset stroke colour
  // keeps an outline from colouring pixels beyond the fill.
  image.draw(DrawableList{DrawableStrokeAntialias(false), DrawableFillColor(Color("#ff0000")),
                          DrawableStrokeColor(Color()), DrawableRectangle(2, 1, 5, 3)});
  for (long y = 0; y < 6; y++)
    for (long x = 0; x < 8; x++)
    {
      // Both corners belong to the rectangle: columns 2 to 5 and rows 1 to 3 make 4 x 3 = 12 red
      // pixels out of 48, and the other 36 must stay white.
      const bool inside = x >= 2 && x <= 5 && y >= 1 && y <= 3;
      EXPECT_EQ(PixelText(image, x, y), inside ? "#FF0000" : "#FFFFFF") << x << "," << y;
    }
}
} // namespace
} // namespace drawable_test
