// The drawing context: the QVG text its calls write (layout, elision, wrap,
// escaping), the change rule of its setters, its pattern and context stacks,
// and what the interpreter makes of the text it writes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/draw_fixture.h"
#include "quarle/quarle.h"
#include "quarle/token.h"

namespace
{
using fixture::Canvas;
using fixture::Draw;
using fixture::PixelAt;
using fixture::Reason;
using fixture::Rgba;
using fixture::Signature;

struct WandDestroyer
{
  void operator()(DrawingWand *wand) const { DestroyDrawingWand(wand); }
};
using WandPtr = std::unique_ptr<DrawingWand, WandDestroyer>;

WandPtr NewWand(Image *image)
{
  return WandPtr(AllocateDrawingWand(nullptr, image));
}

std::string Text(const DrawingWand *wand)
{
  return wand->text != nullptr ? wand->text : "";
}

TEST(DrawingWand, ScriptedDrawingWritesItsTextByteForByte)
{
  auto image = Canvas(100, 80);
  WandPtr wand = NewWand(image.get());
  DrawSetViewbox(wand.get(), 0, 0, 100, 80);
  DrawPushGraphicContext(wand.get());
  DrawSetFillColorString(wand.get(), "red");
  DrawSetStrokeColorString(wand.get(), "blue");
  DrawSetStrokeWidth(wand.get(), 2);
  DrawRectangle(wand.get(), 10, 10, 40, 30);
  DrawPathStart(wand.get());
  DrawPathMoveToAbsolute(wand.get(), 50, 20);
  DrawPathLineToAbsolute(wand.get(), 90, 20);
  DrawPathLineToAbsolute(wand.get(), 90, 60);
  DrawPathLineToRelative(wand.get(), -40, 0);
  DrawPathClose(wand.get());
  DrawPathFinish(wand.get());
  DrawPopGraphicContext(wand.get());
  std::vector<PointInfo> points;
  for (int i = 0; i < 12; i++)
    points.push_back({i * 8 + 2.5, 70.25});
  DrawPolyline(wand.get(), points.size(), points.data());
  EXPECT_EQ(Text(wand.get()), "viewbox 0 0 100 80\n"
                              "push graphic-context\n"
                              " fill '#FF0000'\n"
                              " stroke '#0000FF'\n"
                              " stroke-width 2\n"
                              " rectangle 10,10 40,30\n"
                              " path 'M50,20L90,20 90,60l-40,0z'\n"
                              "pop graphic-context\n"
                              "polyline 2.5,70.25 10.5,70.25 18.5,70.25 26.5,70.25 34.5,70.25 "
                              "42.5,70.25\n"
                              " 50.5,70.25 58.5,70.25 66.5,70.25 74.5,70.25 82.5,70.25 "
                              "90.5,70.25\n");
  EXPECT_EQ(wand->column, 0u);
  EXPECT_EQ(wand->indent, 0u);

  ASSERT_TRUE(DrawRender(wand.get()));
  EXPECT_EQ(image->exception.severity, UndefinedException) << Reason(image.get());
  EXPECT_EQ(PixelAt(image.get(), 25, 20), Rgba(255, 0, 0));   // rectangle inside
  EXPECT_EQ(PixelAt(image.get(), 70, 40), Rgba(255, 0, 0));   // path inside
  EXPECT_EQ(PixelAt(image.get(), 5, 5), Rgba(255, 255, 255)); // outside
  EXPECT_EQ(Signature(image.get()),
            "306f755f167404b0c2c995cb110e2ef2ddfec4cc04d8bcc3c1650778c59106f5");
}

TEST(DrawingWand, RenderDrawsTheTextOverTheSettingsItBeganWith)
{
  // The transform is applied once: by the text, not again by the settings.
  auto image = Canvas(40, 40);
  WandPtr wand = NewWand(image.get());
  DrawTranslate(wand.get(), 10, 10);
  DrawRectangle(wand.get(), 0, 0, 5, 5);
  EXPECT_DOUBLE_EQ(DrawGetCurrentContext(wand.get())->affine.tx, 10.0);
  ASSERT_TRUE(DrawRender(wand.get()));
  EXPECT_EQ(PixelAt(image.get(), 12, 12), Rgba(0, 0, 0));
  EXPECT_EQ(PixelAt(image.get(), 22, 22), Rgba(255, 255, 255));
  // The text is kept: a second render draws it again.
  EXPECT_EQ(Text(wand.get()), "translate 10,10\nrectangle 0,0 5,5\n");
  EXPECT_TRUE(DrawRender(wand.get()));
}

TEST(DrawingWand, SettersWriteOnlyChangesOutsidePatterns)
{
  auto image = Canvas(10, 10);
  WandPtr wand = NewWand(image.get());
  DrawSetFont(wand.get(), "Courier");
  DrawSetFont(wand.get(), "courier");
  DrawSetStrokeMiterLimit(wand.get(), 10); // the default limit
  EXPECT_EQ(Text(wand.get()), "font 'Courier'\n");

  DrawPushPattern(wand.get(), "checks", 0, 0, 4, 4);
  DrawSetFont(wand.get(), "Courier");
  DrawSetFont(wand.get(), "Courier");
  DrawSetStrokeMiterLimit(wand.get(), 10);
  DrawPopPattern(wand.get());
  EXPECT_EQ(Text(wand.get()), "font 'Courier'\n"
                              "push pattern checks 0,0 4,4\n"
                              " font 'Courier'\n"
                              " font 'Courier'\n"
                              "pop pattern\n");
  const ImageAttribute *body = GetImageAttribute(image.get(), "[checks]");
  ASSERT_NE(body, nullptr);
  EXPECT_STREQ(body->value, " font 'Courier'\n font 'Courier'\n");
  const ImageAttribute *geometry = GetImageAttribute(image.get(), "[checks-geometry]");
  ASSERT_NE(geometry, nullptr);
  EXPECT_STREQ(geometry->value, "4x4+0+0");
  EXPECT_EQ(wand->always_emit, 0u);
}

TEST(DrawingWand, IndentFollowsNestingAndNeverGoesBelowZero)
{
  auto image = Canvas(10, 10);
  WandPtr wand = NewWand(image.get());
  DrawPopDefs(wand.get());
  DrawPushGraphicContext(wand.get());
  DrawPushDefs(wand.get());
  DrawPoint(wand.get(), 1, 2);
  DrawPopDefs(wand.get());
  DrawPopGraphicContext(wand.get());
  DrawPoint(wand.get(), 3, 4);
  EXPECT_EQ(Text(wand.get()), "pop defs\n"
                              "push graphic-context\n"
                              " push defs\n"
                              "  point 1,2\n"
                              " pop defs\n"
                              "pop graphic-context\n"
                              "point 3,4\n");
  DrawPopGraphicContext(wand.get());
  EXPECT_EQ(Reason(image.get()), "UnbalancedGraphicContextPushPop");
}

TEST(DrawingWand, PathCommandsLeaveOutRepeatedLetters)
{
  struct Case
  {
    const char *name;
    void (*draw)(DrawingWand *);
    const char *text;
  } cases[] = {
      {"same kind and mode",
       [](DrawingWand *w)
       {
         DrawPathLineToAbsolute(w, 10, 10);
         DrawPathLineToAbsolute(w, 20, 20);
       },
       "L10,10 20,20"},
      {"mode changes",
       [](DrawingWand *w)
       {
         DrawPathLineToAbsolute(w, 10, 10);
         DrawPathLineToRelative(w, 20, 20);
       },
       "L10,10l20,20"},
      {"close keeps the state",
       [](DrawingWand *w)
       {
         DrawPathMoveToAbsolute(w, 1, 1);
         DrawPathLineToAbsolute(w, 5, 1);
         DrawPathClose(w);
         DrawPathLineToAbsolute(w, 5, 5);
       },
       "M1,1L5,1Z 5,5"},
      {"every kind",
       [](DrawingWand *w)
       {
         DrawPathMoveToRelative(w, 1, 2);
         DrawPathCurveToAbsolute(w, 1, 2, 3, 4, 5, 6);
         DrawPathCurveToQuadraticBezierRelative(w, 1, 2, 3, 4);
         DrawPathCurveToQuadraticBezierSmoothAbsolute(w, 7, 8);
         DrawPathCurveToSmoothRelative(w, 1, 2, 3, 4);
         DrawPathEllipticArcAbsolute(w, 5, 6, 30, 1, 0, 9, 9);
         DrawPathLineToHorizontalRelative(w, 4);
         DrawPathLineToVerticalAbsolute(w, 2.5);
       },
       "m1,2C1,2 3,4 5,6q1,2 3,4T7,8s1,2 3,4A5,6 30 1 0 9,9h4V2.5"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    auto image = Canvas(10, 10);
    WandPtr wand = NewWand(image.get());
    DrawPathStart(wand.get());
    c.draw(wand.get());
    DrawPathFinish(wand.get());
    EXPECT_EQ(Text(wand.get()), std::string("path '") + c.text + "'\n");
  }
}

TEST(DrawingWand, PathCommandThatWouldPassColumn78StartsANewLine)
{
  auto image = Canvas(10, 10);
  WandPtr wand = NewWand(image.get());
  DrawPathStart(wand.get());
  for (int i = 0; i < 20; i++)
    DrawPathLineToAbsolute(wand.get(), 100 + i, 200 + i);
  DrawPathFinish(wand.get());
  const std::string text = Text(wand.get());
  std::size_t start = 0;
  int lines = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
  {
    EXPECT_LE(end - start, 78u) << text;
    lines++;
  }
  EXPECT_GT(lines, 1);
  // The broken path is still one path to the interpreter.
  auto drawn = Canvas(10, 10);
  EXPECT_TRUE(Draw(drawn.get(), text)) << Reason(drawn.get());
}

TEST(DrawingWand, DashArrayIsWrittenExactlyAndDrawnAsTheInterpreterDrawsItsOwnText)
{
  struct Case
  {
    std::vector<double> values;
    const char *text;
    const char *same_as; // QVG the interpreter reads to the same dashes
  } cases[] = {
      {{5, 3}, "stroke-dasharray 5,3\n", "stroke-dasharray 5,3"},
      {{4}, "stroke-dasharray 4\n", "stroke-dasharray 4,4"},
      {{6, 2, 2}, "stroke-dasharray 6,2,2\n", "stroke-dasharray 6,2,2,6,2,2"},
      {{}, "stroke-dasharray none\n", "stroke-dasharray none"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.text);
    auto image = Canvas(60, 5);
    WandPtr wand = NewWand(image.get());
    if (c.values.empty())
    {
      const double some[] = {1, 1};
      DrawSetStrokeDashArray(wand.get(), 2, some);
      wand->length = 0;
      wand->text[0] = '\0';
    }
    // No 0.0 after the lengths: exactly the count is read.
    const std::vector<double> values = c.values;
    DrawSetStrokeDashArray(wand.get(), values.size(), values.empty() ? nullptr : values.data());
    EXPECT_EQ(Text(wand.get()), c.text);
    unsigned long count = 99;
    std::unique_ptr<double, void (*)(double *)> stored(DrawGetStrokeDashArray(wand.get(), &count),
                                                       [](double *p) { ReleaseMemory(&p); });
    ASSERT_EQ(count, values.size());
    for (unsigned long i = 0; i < count; i++)
      EXPECT_EQ(stored.get()[i], values[i]);

    const std::string line = " stroke black stroke-antialias 0 line 0,2 59,2\n";
    DrawSetStrokeColorString(wand.get(), "black");
    DrawSetStrokeAntialias(wand.get(), 0);
    DrawLine(wand.get(), 0, 2, 59, 2);
    ASSERT_TRUE(DrawRender(wand.get()));
    auto expected = Canvas(60, 5);
    ASSERT_TRUE(Draw(expected.get(), std::string(c.same_as) + line));
    for (long x = 0; x < 60; x++)
      EXPECT_EQ(PixelAt(image.get(), x, 2), PixelAt(expected.get(), x, 2)) << "x=" << x;
  }
}

TEST(DrawingWand, EveryDecorationTheContextWritesIsRead)
{
  auto image = Canvas(10, 10);
  WandPtr wand = NewWand(image.get());
  DrawSetTextDecoration(wand.get(), UnderlineDecoration);
  DrawSetTextDecoration(wand.get(), LineThroughDecoration);
  DrawSetTextDecoration(wand.get(), OverlineDecoration);
  DrawSetTextDecoration(wand.get(), NoDecoration);
  DrawPoint(wand.get(), 1, 1);
  EXPECT_EQ(Text(wand.get()), "decorate underline\ndecorate line-through\ndecorate overline\n"
                              "decorate none\npoint 1,1\n");
  EXPECT_TRUE(DrawRender(wand.get())) << Reason(image.get());
  EXPECT_EQ(PixelAt(image.get(), 1, 1), Rgba(0, 0, 0));
}

TEST(DrawingWand, EnumeratedSettingsWriteTheInterpretersWords)
{
  auto image = Canvas(10, 10);
  WandPtr wand = NewWand(image.get());
  DrawSetGravity(wand.get(), CenterGravity);
  DrawSetGravity(wand.get(), StaticGravity); // stored, no word
  DrawSetFontStretch(wand.get(), SemiExpandedStretch);
  DrawSetFontStyle(wand.get(), ObliqueStyle);
  DrawSetFontWeight(wand.get(), 700);
  DrawSetClipRule(wand.get(), NonZeroRule);
  DrawSetFillRule(wand.get(), EvenOddRule);
  DrawSetClipUnits(wand.get(), UserSpaceOnUse);
  DrawSetStrokeLineCap(wand.get(), RoundCap);
  DrawSetStrokeLineJoin(wand.get(), BevelJoin);
  DrawSetStrokeDashOffset(wand.get(), 1.5);
  DrawSetFillOpacity(wand.get(), 0.5);
  DrawSetStrokeOpacity(wand.get(), 0.25);
  DrawSetTextAntialias(wand.get(), 0);
  DrawSetFontSize(wand.get(), 18);
  DrawColor(wand.get(), 1, 1, FillToBorderMethod);
  DrawMatte(wand.get(), 2, 2, ResetMethod);
  DrawColor(wand.get(), 1, 1, static_cast<PaintMethod>(9));
  EXPECT_EQ(Text(wand.get()), "gravity Center\n"
                              "font-stretch 'semi-expanded'\n"
                              "font-style 'oblique'\n"
                              "font-weight 700\n"
                              "clip-rule nonzero\n"
                              "fill-rule evenodd\n"
                              "clip-units userSpaceOnUse\n"
                              "stroke-linecap round\n"
                              "stroke-linejoin bevel\n"
                              "stroke-dashoffset 1.5\n"
                              "fill-opacity 0.5\n"
                              "stroke-opacity 0.25\n"
                              "text-antialias 0\n"
                              "font-size 18\n"
                              "color 1,1 filltoborder\n"
                              "matte 2,2 reset\n");
  EXPECT_EQ(DrawGetGravity(wand.get()), StaticGravity);
  EXPECT_EQ(DrawGetClipRule(wand.get()), EvenOddRule);
  EXPECT_NEAR(DrawGetFillOpacity(wand.get()), 0.5, 0.003);
  EXPECT_NEAR(DrawGetStrokeOpacity(wand.get()), 0.25, 0.003);
  EXPECT_TRUE(DrawRender(wand.get())) << Reason(image.get());
}

TEST(DrawingWand, CompositeWritesAnInlineImageTheInterpreterDraws)
{
  auto image = Canvas(20, 20);
  auto source = Canvas(4, 4, Rgba(0, 0, 255));
  CopyFixedText(source->format, "PPM");
  WandPtr wand = NewWand(image.get());
  DrawComposite(wand.get(), OverComposite, 5, 5, 4, 4, source.get());
  const std::string text = Text(wand.get());
  EXPECT_EQ(text.rfind("image over 5,5 4,4 'data:image/x-ppm;base64,\n", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "'\n");
  ASSERT_TRUE(DrawRender(wand.get())) << Reason(image.get());
  EXPECT_EQ(PixelAt(image.get(), 6, 6), Rgba(0, 0, 255));
  EXPECT_EQ(PixelAt(image.get(), 2, 2), Rgba(255, 255, 255));

  // An operator the image statement cannot name is refused before any text.
  WandPtr other = NewWand(image.get());
  DrawComposite(other.get(), DissolveComposite, 0, 0, 4, 4, source.get());
  EXPECT_EQ(Text(other.get()), "");
  EXPECT_EQ(Reason(image.get()), "UnsupportedComposeOperator");
}

TEST(DrawingWand, PatternAndURLFailuresWriteNothing)
{
  auto image = Canvas(10, 10);
  WandPtr wand = NewWand(image.get());
  DrawPopPattern(wand.get());
  EXPECT_EQ(Reason(image.get()), "NotCurrentlyPushingPatternDefinition");
  SetExceptionInfo(&image->exception, UndefinedException);
  DrawSetFillPatternURL(wand.get(), "checks");
  EXPECT_EQ(Reason(image.get()), "NotARelativeuRL");
  SetExceptionInfo(&image->exception, UndefinedException);
  DrawSetStrokePatternURL(wand.get(), "#missing");
  EXPECT_EQ(Reason(image.get()), "URLNotFound");
  EXPECT_EQ(Text(wand.get()), "");

  DrawPushPattern(wand.get(), "checks", 0, 0, 2, 2);
  DrawPushPattern(wand.get(), "other", 0, 0, 2, 2);
  EXPECT_EQ(Reason(image.get()), "AlreadyPushingPatternDefinition");
  DrawSetFillColorString(wand.get(), "red");
  DrawPopPattern(wand.get());
  DrawSetFillPatternURL(wand.get(), "#checks");
  DrawRectangle(wand.get(), 0, 0, 9, 9);
  EXPECT_EQ(Text(wand.get()), "push pattern checks 0,0 2,2\n"
                              " fill '#FF0000'\n"
                              "pop pattern\n"
                              "fill url(#checks)\n"
                              "rectangle 0,0 9,9\n");
  SetExceptionInfo(&image->exception, UndefinedException);
  EXPECT_TRUE(DrawRender(wand.get())) << Reason(image.get());
}

TEST(DrawingWand, CallersStringsCannotInjectStatements)
{
  const char *strings[] = {"it's", "back\\slash\\", "a'\nimage over 0,0 1,1 '/etc/passwd",
                           "<tag attr=\"v\">&amp;", "two\nlines\n#not a comment"};
  for (const char *value : strings)
  {
    SCOPED_TRACE(value);
    auto image = Canvas(10, 10);
    WandPtr wand = NewWand(image.get());
    DrawSetFont(wand.get(), value);
    DrawSetFontFamily(wand.get(), value);
    DrawSetTextEncoding(wand.get(), value);
    DrawComment(wand.get(), value);
    DrawAnnotation(wand.get(), 1, 2, value);
    const std::string text = Text(wand.get());
    // Every value reads back whole, and only the statements written appear.
    std::vector<std::string> statements;
    const char *p = text.c_str();
    while (*p != '\0')
    {
      const char *line_end = std::strchr(p, '\n');
      if (*p == '#')
      {
        p = line_end != nullptr ? line_end + 1 : p + std::strlen(p);
        continue;
      }
      const char *end = p;
      statements.push_back(GetToken(p, &end));
      if (statements.back() == "text")
      {
        const char *after = end;
        EXPECT_EQ(GetToken(end, &after), "1");
        (void)GetToken(after, &end); // ","
        after = end;
        EXPECT_EQ(GetToken(end, &after), "2");
        end = after;
      }
      const char *after = end;
      EXPECT_EQ(GetToken(end, &after), value);
      p = after;
      while (*p == '\n')
        p++;
    }
    EXPECT_EQ(statements, (std::vector<std::string>{"font", "font-family", "encoding", "text"}));
    // Comments are one "#" line per line of their text.
    std::string comment = "#";
    for (const char c : std::string(value))
      comment += c == '\n' ? std::string("\n#") : std::string(1, c);
    EXPECT_NE(text.find("\n" + comment + "\ntext "), std::string::npos) << text;

    // Ids with such characters are refused and write nothing.
    const std::string before = Text(wand.get());
    DrawSetClipPath(wand.get(), value);
    DrawPushClipPath(wand.get(), value);
    DrawPushPattern(wand.get(), value, 0, 0, 1, 1);
    DrawSetFillPatternURL(wand.get(), (std::string("#") + value).c_str());
    EXPECT_EQ(Text(wand.get()), before);
    EXPECT_EQ(wand->pattern_id, nullptr);
  }
}

TEST(DrawingWand, TextsThatLookLikeSeparatorsReadBackAsText)
{
  for (const char *value : {",", " , ", ",,", "'", "1,2"})
  {
    SCOPED_TRACE(value);
    auto image = Canvas(16, 16);
    DrawInfoPtr settings(CloneDrawInfo(nullptr, nullptr));
    settings->render = 0;
    WandPtr wand(AllocateDrawingWand(settings.get(), image.get()));
    DrawAnnotation(wand.get(), 1, 2, value);
    DrawLine(wand.get(), 0, 0, 3, 3);
    EXPECT_TRUE(DrawRender(wand.get())) << Reason(image.get()) << "\n" << Text(wand.get());
    EXPECT_EQ(image->exception.severity, UndefinedException);
  }
}

TEST(DrawingWand, CommentsEndAtTheirLineWhateverTheyHold)
{
  // An open parenthesis in a comment does not carry it over the statements
  // up to a closing one.
  auto image = Canvas(4, 4);
  WandPtr wand = NewWand(image.get());
  DrawComment(wand.get(), "a(b");
  DrawSetFillColorString(wand.get(), "red");
  DrawComment(wand.get(), "c)d");
  DrawPoint(wand.get(), 1, 1);
  EXPECT_EQ(Text(wand.get()), "#a(b\nfill '#FF0000'\n#c)d\npoint 1,1\n");
  ASSERT_TRUE(DrawRender(wand.get())) << Reason(image.get());
  EXPECT_EQ(PixelAt(image.get(), 1, 1), Rgba(255, 0, 0));
}

TEST(DrawingWand, LongTextsGrowTheBufferAndStayWhole)
{
  auto image = Canvas(10, 10);
  WandPtr wand = NewWand(image.get());
  const std::string long_text(100000, 'x');
  DrawComment(wand.get(), long_text.c_str());
  DrawAnnotation(wand.get(), 0, 0, long_text.c_str());
  for (int i = 0; i < 5000; i++)
    DrawPoint(wand.get(), i, i);
  const std::string text = Text(wand.get());
  EXPECT_EQ(text.size(), wand->length);
  EXPECT_LT(wand->length, wand->capacity);
  EXPECT_EQ(text.substr(0, 100002), "#" + long_text + "\n");
  EXPECT_NE(text.find("text 0,0 '" + long_text + "'\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 16), "point 4999,4999\n");
}

TEST(DrawingWand, TransformsComposeInTheCurrentContext)
{
  auto image = Canvas(10, 10);
  WandPtr wand = NewWand(image.get());
  DrawTranslate(wand.get(), 5, 7);
  DrawScale(wand.get(), 2, 3);
  DrawRotate(wand.get(), 90);
  const AffineMatrix identity{1, 0, 0, 1, 0, 0};
  DrawAffine(wand.get(), &identity);
  DrawSkewX(wand.get(), 0);
  DrawSkewY(wand.get(), 0);
  const AffineMatrix &a = DrawGetCurrentContext(wand.get())->affine;
  // A point (1, 0): rotated to (0, 1), scaled to (0, 3), moved to (5, 10).
  EXPECT_NEAR(a.sx * 1 + a.ry * 0 + a.tx, 5.0, 1e-9);
  EXPECT_NEAR(a.rx * 1 + a.sy * 0 + a.ty, 10.0, 1e-9);
  EXPECT_EQ(Text(wand.get()), "translate 5,7\nscale 2,3\nrotate 90\naffine 1,0,0,1,0,0\n"
                              "skewX 0\nskewY 0\n");
  EXPECT_STREQ(DrawGetCurrentContext(wand.get())->primitive, wand->text);
}

TEST(DrawingWand, NewWandOwnsItsImage)
{
  DrawingWand *wand = NewDrawingWand();
  ASSERT_NE(wand, nullptr);
  DrawSetStrokeWidth(wand, 3);
  EXPECT_EQ(DrawGetStrokeWidth(wand), 3.0);
  char *font = DrawGetFont(wand);
  EXPECT_EQ(font, nullptr);
  DestroyDrawingWand(wand);
}
} // namespace
