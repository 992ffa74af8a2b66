// The QVG interpreter and primitive drawing: graphic contexts, opacity
// arithmetic, transforms, definitions and their nesting, paint methods, the
// image primitive's file names and the affine image drawing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tests/common/draw_fixture.h"
#include "tests/common/scoped_env.h"
#include "quarle/quarle.h"

namespace
{
using fixture::Canvas;
using fixture::Description;
using fixture::Draw;
using fixture::PixelAt;
using fixture::Reason;
using fixture::Rgba;

// With nothing to interpret, the answer is false yet no error is recorded, so a caller cannot rely
// on the exception alone. The second call uses default settings that were never given a drawing
// text.
TEST(Render, EmptyTextDrawsNothingAndRecordsNothing)
{
  auto image = Canvas(4, 4);
  EXPECT_FALSE(Draw(image.get(), ""));
  DrawInfo draw_info;
  GetDrawInfo(nullptr, &draw_info);
  EXPECT_FALSE(DrawImage(image.get(), &draw_info));
  EXPECT_EQ(image->exception.severity, UndefinedException);
}

// Coordinates round to the nearest pixel with halves going down: 10.5 lands on 10 and 10.6 on 11.
TEST(Render, PointsLandOnThePixelThatHoldsThem)
{
  struct Case
  {
    const char *qvg;
    long x, y;
  } cases[] = {{"point 10.5,20.5", 10, 20}, {"point 10.6,20.6", 11, 21}, {"point 3,4", 3, 4}};
  for (const Case &c : cases)
  {
    auto image = Canvas(30, 30);
    ASSERT_TRUE(Draw(image.get(), c.qvg)) << c.qvg;
    EXPECT_EQ(PixelAt(image.get(), c.x, c.y), Rgba(0, 0, 0)) << c.qvg;
  }
}

TEST(Render, FillEndsWithItsGraphicContext)
{
  auto image = Canvas(30, 10);
  // Both points use the same statement; only the pop between them separates red from the default
  // black.
  ASSERT_TRUE(Draw(image.get(), "push graphic-context fill red point 2,2 pop graphic-context "
                                "point 4,2"));
  EXPECT_EQ(PixelAt(image.get(), 2, 2), Rgba(255, 0, 0));
  EXPECT_EQ(PixelAt(image.get(), 4, 2), Rgba(0, 0, 0));
}

TEST(Render, UnbalancedPopIsRecordedAndDrawingGoesOn)
{
  auto image = Canvas(10, 10);
  // The first pop matches the push and the second has nothing left to close. That is recorded as
  // an error, but the call still answers true and the point after it is drawn.
  EXPECT_TRUE(Draw(image.get(), "push graphic-context pop graphic-context pop graphic-context "
                                "point 5,5"));
  EXPECT_EQ(image->exception.severity, DrawError);
  EXPECT_EQ(Reason(image.get()), "UnbalancedGraphicContextPushPop");
  EXPECT_EQ(Description(image.get()), "graphic-context");
  EXPECT_EQ(PixelAt(image.get(), 5, 5), Rgba(0, 0, 0));
}

// Pixel opacity runs from 0, opaque, to 255, transparent, the reverse of the statement's value.
// Repeated opacity statements multiply: 0.5 times 0.4 is 0.2, and 255 times 0.8 gives 204. The
// half at 127.5 becomes 128 for opacity but 127 for fill-opacity, so the two must not share one
// rounding.
TEST(Render, OpacityTable)
{
  struct Case
  {
    const char *qvg;
    int opacity;
  } cases[] = {
      {"opacity 0.5", 128},
      {"opacity 0.5 opacity 0.4", 204},
      {"opacity 50%", 128},
      {"fill-opacity 50%", 127},
      {"fill-opacity 0.25", 191},
      {"opacity 2", 0},    // clamped, never wrapped
      {"opacity -1", 255}, // clamped
      {"fill-opacity 3", 0},
      {"fill #ff000080 point 0,0", 0}, // a parsed colour takes the context's opacity
  };
  for (const Case &c : cases)
  {
    auto image = Canvas(4, 4);
    // The point at 1,1 is added to every row, so a row only has to set up the state that the point
    // is drawn with.
    ASSERT_TRUE(Draw(image.get(), std::string(c.qvg) + " point 1,1")) << c.qvg;
    EXPECT_EQ(PixelAt(image.get(), 1, 1).opacity, c.opacity) << c.qvg;
  }
  // A fill of none stays none.
  auto image = Canvas(4, 4);
  ASSERT_TRUE(Draw(image.get(), "fill none fill-opacity 50% opacity 0.5 point 1,1"));
  EXPECT_EQ(PixelAt(image.get(), 1, 1).opacity, 255);
}

TEST(Render, StatementTransforms)
{
  auto ten = Canvas(60, 60);
  auto three_seventy = Canvas(60, 60);
  ASSERT_TRUE(Draw(ten.get(), "rotate 10 rectangle 20,5 40,15"));
  // A full turn more must change nothing, so the two canvases are compared pixel by pixel.
  ASSERT_TRUE(Draw(three_seventy.get(), "rotate 370 rectangle 20,5 40,15"));
  EXPECT_EQ(fixture::ReadPixels(ten.get()), fixture::ReadPixels(three_seventy.get()));

  // translate then rotate: the rotation happens inside the translation.
  auto image = Canvas(60, 60);
  // The quarter turn takes 10,0 to 0,10 and the translation then moves it to 30,40. In the other
  // order the point would end up at -30,40, off the canvas.
  ASSERT_TRUE(Draw(image.get(), "translate 30,30 rotate 90 point 10,0"));
  EXPECT_EQ(PixelAt(image.get(), 30, 40), Rgba(0, 0, 0));
  image = Canvas(60, 60);
  // Scaling by 2 and shifting by 5 gives 2 * 3 + 5 = 11 and 2 * 4 + 5 = 13.
  ASSERT_TRUE(Draw(image.get(), "affine 2 0 0 2 5 5 point 3,4"));
  EXPECT_EQ(PixelAt(image.get(), 11, 13), Rgba(0, 0, 0));
}

TEST(Render, NonconformingStatements)
{
  // Each row breaks one rule: too few or too many points, a number without a leading digit, an
  // unknown option or keyword, or a pattern whose height is zero or negative.
  struct Case
  {
    const char *qvg;
    const char *keyword;
  } cases[] = {
      {"circle 5,5", "circle"},
      {"line 1,1 2,2 3,3", "line"},
      {"polygon 1,1 2,2", "polygon"},
      {"point .5,.5", "point"},
      {"image Sideways 0,0 1,1 x.png", "image"},
      {"clip-rule sideways", "clip-rule"},
      {"stroke-linecap flat", "stroke-linecap"},
      {"gravity Up", "gravity"},
      {"push sideways", "push"},
      {"wobble 3", "wobble"},
      {"push pattern p 0,0 0,10 pop pattern", "push"},
      {"push pattern p 0,0 10,-3 pop pattern", "push"},
  };
  for (const Case &c : cases)
  {
    auto image = Canvas(8, 8);
    EXPECT_FALSE(Draw(image.get(), c.qvg)) << c.qvg;
    EXPECT_EQ(image->exception.severity, DrawError) << c.qvg;
    EXPECT_EQ(Reason(image.get()), "NonconformingDrawingPrimitiveDefinition") << c.qvg;
    // The description names the statement's keyword, not the operand that was wrong; for a bad
    // pattern that is "push".
    EXPECT_EQ(Description(image.get()), c.keyword) << c.qvg;
  }
}

TEST(Render, AcceptedOddities)
{
  auto image = Canvas(20, 20);
  // Two coordinate pairs are enough for an arc to be accepted, unlike the circle with one pair
  // above.
  EXPECT_TRUE(Draw(image.get(), "arc 2,2 10,10"));
  // A comment runs to the end of its line only. The point at 2,2 follows one, so finding it drawn
  // shows that the interpreter took up again on the next line.
  EXPECT_TRUE(Draw(image.get(), "# a comment line\npoint 1,1 ; viewbox 0 0 20 20\n"
                                "font-weight bolder font-stretch condensed text-align center\n"
                                "gradient-units userSpace offset 1 stroke-antialias 0 # tail\n"
                                "point 2,2"));
  EXPECT_EQ(PixelAt(image.get(), 2, 2), Rgba(0, 0, 0));
  EXPECT_EQ(image->exception.severity, UndefinedException);
  // Drawing leaves an attribute under this key on the image, which callers can look up afterwards.
  const ImageAttribute *qvg = GetImageAttribute(image.get(), "[QVG]");
  ASSERT_NE(qvg, nullptr);
}

TEST(Render, TextThatCannotBeRenderedAnswersFalseWithAnError)
{
  auto image = Canvas(20, 20);
  DrawInfoPtr draw_info = fixture::Settings("text 2,10 'hello'");
  // The statement itself is well formed; the font set here is what the renderer cannot serve, so
  // the failure comes from rendering and not from parsing.
  CloneString(&draw_info->font, "-misc-fixed");
  EXPECT_FALSE(DrawImage(image.get(), draw_info.get()));
  // The renderer's MissingDelegateError gives way to the interpreter's graver
  // DrawError for the statement.
  EXPECT_EQ(image->exception.severity, DrawError);
}

TEST(Render, ColorAndMatteMethods)
{
  auto image = Canvas(6, 6);
  // The reset method covers the whole image, not only the pixel named, so the far corner is
  // checked. Its opacity is 255 * 0.25 = 63.75, cut to 63.
  ASSERT_TRUE(Draw(image.get(), "fill #102030 fill-opacity 0.75 color 0,0 reset"));
  EXPECT_EQ(PixelAt(image.get(), 5, 5), Rgba(0x10, 0x20, 0x30, 63));

  image = Canvas(6, 6, Rgba(9, 9, 9));
  // Replacing with a fill of none leaves the pixels as they were.
  ASSERT_TRUE(Draw(image.get(), "fill none color 1,1 replace"));
  EXPECT_EQ(PixelAt(image.get(), 1, 1), Rgba(9, 9, 9));
  // The replace method recolours pixels that match the one at 0,0. The red point differs from it
  // and has to survive.
  ASSERT_TRUE(Draw(image.get(), "fill red point 2,2 fill blue color 0,0 replace"));
  EXPECT_EQ(PixelAt(image.get(), 0, 5), Rgba(0, 0, 255));
  EXPECT_EQ(PixelAt(image.get(), 2, 2), Rgba(255, 0, 0));

  image = Canvas(6, 6, Rgba(9, 9, 9));
  // The canvas must start without an opacity channel, or the check after the drawing would not
  // show that the matte statement switched it on.
  ASSERT_FALSE(image->matte);
  ASSERT_TRUE(Draw(image.get(), "matte 1,1 point"));
  EXPECT_TRUE(image->matte);
  // The named pixel becomes fully transparent, while its neighbour keeps opacity 0.
  EXPECT_EQ(PixelAt(image.get(), 1, 1).opacity, 255);
  EXPECT_EQ(PixelAt(image.get(), 2, 1).opacity, 0);
  ASSERT_TRUE(Draw(image.get(), "fill-opacity 0.5 matte 0,0 reset"));
  EXPECT_EQ(PixelAt(image.get(), 3, 3), Rgba(9, 9, 9, 127));

  image = Canvas(6, 6);
  // The red row spans the full width and acts as a wall: the fill from 0,0 reaches the rows above
  // it, and the white pixels below stay untouched.
  ASSERT_TRUE(Draw(image.get(), "fill red rectangle 0,2 5,2 fill blue color 0,0 floodfill"));
  EXPECT_EQ(PixelAt(image.get(), 5, 0), Rgba(0, 0, 255));
  EXPECT_EQ(PixelAt(image.get(), 5, 4), Rgba(255, 255, 255));
}

TEST(Render, ClipPathMaskIsBlackInsideWhiteOutside)
{
  auto image = Canvas(20, 20);
  // The red rectangle covers the whole canvas, so where it shows is decided by the clip path
  // alone.
  ASSERT_TRUE(Draw(image.get(), "push clip-path box rectangle 5,5 14,14 pop clip-path "
                                "push graphic-context clip-path box fill red "
                                "rectangle 0,0 19,19 pop graphic-context"));
  EXPECT_EQ(PixelAt(image.get(), 10, 10), Rgba(255, 0, 0));
  EXPECT_EQ(PixelAt(image.get(), 1, 1), Rgba(255, 255, 255));
  // The mask goes with the context that set it.
  EXPECT_EQ(image->clip_mask, nullptr);

  image = Canvas(20, 20);
  // Here the clip path is set outside any pushed context, so no pop removes the mask and the test
  // can look at it after the drawing.
  ASSERT_TRUE(Draw(image.get(), "push clip-path box rectangle 5,5 14,14 pop clip-path "
                                "clip-path box"));
  ASSERT_NE(image->clip_mask, nullptr);
  EXPECT_EQ(PixelAt(image->clip_mask, 10, 10), Rgba(0, 0, 0));
  EXPECT_EQ(PixelAt(image->clip_mask, 1, 1).red, 255);
  const ImageAttribute *body = GetImageAttribute(image.get(), "[box]");
  ASSERT_NE(body, nullptr);
  // The body is kept as text, from just after the name up to the closing pop. The leading space
  // belongs to it and the trailing one does not.
  EXPECT_STREQ(body->value, " rectangle 5,5 14,14");
}

// The three rows reach themselves in different ways: directly, through a second definition, and
// from inside a graphic context in the body. All must end with an error instead of recursing until
// the stack runs out.
TEST(Render, SelfNamingDefinitionsStopAtAFixedDepth)
{
  struct Case
  {
    const char *qvg;
    const char *reason;
    const char *name;
  } cases[] = {
      {"push clip-path loop clip-path loop rectangle 0,0 5,5 pop clip-path clip-path loop",
       "ClipPathNestedTooDeeply", "loop"},
      {"push clip-path a clip-path b pop clip-path push clip-path b clip-path a pop clip-path "
       "clip-path a",
       "ClipPathNestedTooDeeply", nullptr},
      {"push clip-path c push graphic-context clip-path c point 1,1 pop graphic-context "
       "pop clip-path push graphic-context clip-path c rectangle 0,0 5,5 pop graphic-context",
       "ClipPathNestedTooDeeply", "c"},
  };
  for (const Case &c : cases)
  {
    auto image = Canvas(10, 10);
    EXPECT_FALSE(Draw(image.get(), c.qvg)) << c.qvg;
    EXPECT_EQ(image->exception.severity, DrawError) << c.qvg;
    EXPECT_EQ(Reason(image.get()), c.reason) << c.qvg;
    // For the pair a and b, the name reported depends on which of them the depth limit meets, so
    // that row leaves it open.
    if (c.name != nullptr)
    {
      EXPECT_EQ(Description(image.get()), c.name);
    }
  }
}

// The result of the drawing is ignored on purpose: what counts is that the call returns, and that
// it does not end through the nesting limit.
TEST(Render, SelfNamingPatternEnds)
{
  // A pattern is drawn on a new image of its own, where its name is unknown.
  auto image = Canvas(10, 10);
  (void)Draw(image.get(), "push pattern p 0,0 4,4 fill p rectangle 0,0 3,3 pop pattern "
                          "fill p rectangle 0,0 9,9");
  EXPECT_NE(Reason(image.get()), "PatternNestedTooDeeply");
}

TEST(Render, PatternFill)
{
  auto image = Canvas(8, 8);
  ASSERT_TRUE(Draw(image.get(), "push pattern checks 1,1 2,2 fill red point 0,0 fill blue "
                                "point 1,1 pop pattern fill checks rectangle 0,0 7,7"));
  // The tile starts at (1, 1): red at odd, odd and blue at even, even.
  EXPECT_EQ(PixelAt(image.get(), 3, 3), Rgba(255, 0, 0));
  // Tile positions are taken relative to the offset and wrap around: pixel 3 is (3 - 1) mod 2 = 0,
  // the red corner, pixel 4 gives 1, the blue one, and pixel 0 lies one before the offset and
  // wraps to 1 as well.
  EXPECT_EQ(PixelAt(image.get(), 4, 4), Rgba(0, 0, 255));
  EXPECT_EQ(PixelAt(image.get(), 0, 0), Rgba(0, 0, 255));
  const ImageAttribute *geometry = GetImageAttribute(image.get(), "[checks-geometry]");
  ASSERT_NE(geometry, nullptr);
  // The geometry is stored beside the pattern as width x height + x + y, built from the
  // statement's "1,1 2,2".
  EXPECT_STREQ(geometry->value, "2x2+1+1");
}

// A clip path is rendered once for each size and settings: the fill of the
// shapes it clips, a colour or a pattern, takes no part in the mask. A clip
// path used 1,100 times draws what one use draws, and the pattern shows
// through the clip as it is.
TEST(Render, AClipPathIsRenderedOnceHoweverOftenItIsUsed)
{
  // The tile is red in columns 0 and 1 and blue in columns 2 and 3, so two pixels that lie two
  // apart in a row show different colours.
  const std::string pattern = "push pattern p 0,0 4,4 fill blue rectangle 0,0 3,3 "
                              "fill red rectangle 0,0 1,3 pop pattern\n";
  // The pixel at x + 2 must lie inside the shape too, since it is checked below. The polygon is an
  // hourglass: at y 28 its upper part runs from x 28 to 52, which holds both 40 and 42.
  const struct
  {
    const char *what;
    const char *body;
    long x, y; // a pixel inside the clip path
  } clips[] = {
      {"a rectangle", "rectangle 30,30 49,49", 40, 40},
      {"a circle", "circle 40,40 40,52", 41, 40},
      {"a polygon under the nonzero rule",
       "clip-rule nonzero polygon 25,25 55,25 25,55 55,55 25,25", 40, 28},
  };
  for (const auto &clip : clips)
    for (const char *fill : {"fill red", "fill p"})
    {
      const std::string what = std::string(clip.what) + ", " + fill;
      const std::string head =
          std::string("push clip-path c ") + clip.body + " pop clip-path\n" + pattern;
      // Each use sits in a context of its own, so its mask is dropped before the next use sets
      // one.
      const std::string use = std::string("push graphic-context clip-path c ") + fill +
                              " rectangle 20,20 60,60 pop graphic-context\n";
      auto unclipped = Canvas(100, 100);
      ASSERT_TRUE(Draw(unclipped.get(), pattern + fill + " rectangle 20,20 60,60")) << what;
      auto once = Canvas(100, 100);
      ASSERT_TRUE(Draw(once.get(), head + use)) << what << ": " << Reason(once.get());
      std::string uses = head;
      // The same count makes the moved drawing at the end fail, so passing here shows that
      // repeated uses are not charged as new renders.
      for (int i = 0; i < 1100; i++)
        uses += use;
      auto many = Canvas(100, 100);
      EXPECT_TRUE(Draw(many.get(), uses)) << what << ": " << Reason(many.get());
      // The severity is checked as well as the result, because an error can be recorded while the
      // drawing goes on and answers true.
      EXPECT_EQ(many->exception.severity, UndefinedException) << what << ": " << Reason(many.get());
      // Counts the painted pixels. Without it, a mask that blocked everything would pass every
      // comparison in the loop.
      long inside = 0;
      for (long y = 0; y < 100; y++)
        for (long x = 0; x < 100; x++)
        {
          const PixelPacket p = PixelAt(once.get(), x, y);
          ASSERT_EQ(PixelAt(many.get(), x, y), p) << what << ": " << x << "," << y;
          // Each pixel is the unclipped drawing's or untouched: the mask lets
          // every channel through or none.
          if (p != Rgba(255, 255, 255))
          {
            ASSERT_EQ(p, PixelAt(unclipped.get(), x, y)) << what << ": " << x << "," << y;
            inside++;
          }
        }
      // The offsets 0 and 2 fall on a red and a blue column of the pattern, so a mask that
      // flattened the pattern to one colour would show.
      for (const long dx : {0L, 2L})
        EXPECT_EQ(PixelAt(once.get(), clip.x + dx, clip.y),
                  PixelAt(unclipped.get(), clip.x + dx, clip.y))
            << what;
      EXPECT_GT(inside, 100) << what;
    }
  // A clip path drawn anew for each use, here moved each time, is still work
  // that grows with the drawing: it stops at the bound.
  std::string moved = "push clip-path c rectangle 30,30 49,49 pop clip-path\n";
  // The offsets run from 0,0 to 99,10 without a repeat, so no mask rendered earlier fits a later
  // use.
  for (int i = 0; i < 1100; i++)
    moved += "push graphic-context translate " + std::to_string(i % 100) + "," +
             std::to_string(i / 100) + " clip-path c fill red rectangle 20,20 60,60 " +
             "pop graphic-context\n";
  auto image = Canvas(100, 100);
  EXPECT_FALSE(Draw(image.get(), moved));
  EXPECT_EQ(Reason(image.get()), "TooManyDefinitionRenders");
}

TEST(Render, LargeShapesStayInsideTheBuffer)
{
  auto image = Canvas(50, 50);
  // The outline lies far outside the 50 x 50 canvas, yet its points are still worked out from the
  // full radii.
  EXPECT_TRUE(Draw(image.get(), "fill none stroke red ellipse 25,25 4000,3000 0,360"));
  std::string path = "path 'M0,0";
  // Each arc goes the long way round a circle of radius 900 between ends that are at most some
  // tens of pixels apart, so twelve of them pile up many points in a single path.
  for (int i = 0; i < 12; i++)
    path += " A900,900 0 1 1 " + std::to_string(i % 2 ? 0 : 40) + ",40";
  EXPECT_TRUE(Draw(image.get(), path + "'"));
  // Negative radii are accepted and do not make the statement fail.
  EXPECT_TRUE(Draw(image.get(), "ellipse 25,25 -10,-10 0,360 roundRectangle 1,1 20,20 -5,-5"));
  // A shape that would need more points than the buffer may hold is refused.
  EXPECT_FALSE(Draw(image.get(), "ellipse 25,25 1e12,1e12 0,360"));
  EXPECT_EQ(Reason(image.get()), "MemoryAllocationFailed");
}

// A small image file written by the library itself.
std::string WriteFixture(const char *name, unsigned long columns, unsigned long rows,
                         PixelPacket colour)
{
  auto image = Canvas(columns, rows, colour);
  // The process id in the name keeps test runs that share the folder from overwriting each other's
  // files.
  const std::string path =
      std::string("/tmp/quarle_render_") + name + "_" + std::to_string(getpid()) + ".ppm";
  ImageInfo *image_info = CloneImageInfo(nullptr);
  std::snprintf(image->filename, MaxTextSize, "%s", path.c_str());
  EXPECT_TRUE(WriteImage(image_info, image.get()));
  DestroyImageInfo(image_info);
  // The file stays on disk: the caller removes it when done.
  return path;
}

TEST(Render, ImagePrimitive)
{
  const std::string path = WriteFixture("blue", 4, 3, Rgba(0, 0, 255));
  auto image = Canvas(20, 20);
  ASSERT_TRUE(Draw(image.get(), "image Over 2,2 0,0 '" + path + "'"));
  // Four columns and three rows from 2,2 end at 5,4, so this is the last pixel covered and the
  // next one to the right is still white.
  EXPECT_EQ(PixelAt(image.get(), 5, 4), Rgba(0, 0, 255));
  EXPECT_EQ(PixelAt(image.get(), 6, 4), Rgba(255, 255, 255));
  // Width equal, height different: drawn at the file's own size.
  image = Canvas(20, 20);
  ASSERT_TRUE(Draw(image.get(), "image Over 0,0 4,10 '" + path + "'"));
  // With the width equal to the file's, the requested height of 10 is not applied: row 2 is the
  // last one drawn.
  EXPECT_EQ(PixelAt(image.get(), 3, 2), Rgba(0, 0, 255));
  EXPECT_EQ(PixelAt(image.get(), 3, 3), Rgba(255, 255, 255));
  // Both different: scaled to the requested size.
  image = Canvas(20, 20);
  ASSERT_TRUE(Draw(image.get(), "image Over 0,0 8,6 '" + path + "'"));
  // Scaled to 8 x 6, the picture ends at 7,5.
  EXPECT_EQ(PixelAt(image.get(), 7, 5), Rgba(0, 0, 255));
  EXPECT_EQ(PixelAt(image.get(), 8, 5), Rgba(255, 255, 255));
  std::remove(path.c_str());
}

// The reasons the error hook receives while it lives; the hook before it is
// put back at scope end.
class ErrorReasons
{
public:
  // The handler found here is kept for the destructor. The list is emptied because it outlives the
  // objects and may hold reasons from earlier use.
  ErrorReasons() : previous_(SetErrorHandler(Record)) { reasons().clear(); }
  ~ErrorReasons()
  {
    SetErrorHandler(previous_);
    reasons().clear();
  }
  // A copy would put the previous handler back a second time, possibly over one installed since.
  ErrorReasons(const ErrorReasons &) = delete;
  ErrorReasons &operator=(const ErrorReasons &) = delete;
  // Every reason so far, one per line; and forgets them.
  std::string Take()
  {
    std::string all;
    for (const std::string &reason : reasons())
      all += reason + "\n";
    reasons().clear();
    return all;
  }

private:
  // The hook is a plain function with no object to refer to, so the list is static and shared by
  // all instances. Two that live at the same time would empty each other's list.
  static std::vector<std::string> &reasons()
  {
    static std::vector<std::string> list;
    return list;
  }
  static void Record(const ExceptionType, const char *reason, const char *)
  {
    // A null reason is stored as an empty one, since a string cannot be built from a null pointer;
    // it still counts as a line in Take().
    reasons().emplace_back(reason != nullptr ? reason : "");
  }
  ErrorHandler previous_;
};

TEST(Render, ImagePrimitiveNamesOnlyPlainFiles)
{
  // The commands below would create this file, so its absence afterwards proves that none of them
  // ran.
  const std::string marker = "/tmp/quarle_render_marker_" + std::to_string(getpid());
  const std::string picture = WriteFixture("list", 2, 2, Rgba(0, 255, 0));
  const std::string list = "/tmp/quarle_render_list_" + std::to_string(getpid());
  // The stream is a temporary that closes at the end of the statement, so the list is complete on
  // disk before any drawing names it.
  std::ofstream(list) << picture << "\n";
  ErrorReasons errors;
  auto image = Canvas(10, 10);
  // Neither a command nor a list file: refused, the drawing stays as it was.
  for (const std::string &name :
       {"|touch " + marker, "ppm:|touch " + marker, "@" + list, "ppm:@" + list})
  {
    // A refused reference does not fail the drawing. The call answers true and the refusal reaches
    // only the error hook.
    EXPECT_TRUE(Draw(image.get(), "image Over 0,0 0,0 '" + name + "'"));
    EXPECT_EQ(errors.Take(), "ReferenceNamesACommandOrAList\n") << name;
  }
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  EXPECT_EQ(PixelAt(image.get(), 0, 0), Rgba(255, 255, 255));
  // "TMP:" never deletes a file the library did not make.
  EXPECT_TRUE(Draw(image.get(), "image Over 0,0 0,0 'TMP:" + picture + "'"));
  EXPECT_EQ(access(picture.c_str(), F_OK), 0);
  std::remove(list.c_str());
  std::remove(picture.c_str());
}

// A QVG file of a 6x6 white drawing that draws the picture named by reference.
std::string ReferringDrawing(const ScratchFolder &folder, const std::string &name,
                             const std::string &reference)
{
  // The red point comes after the image statement, so finding it shows that the drawing went on
  // past a refused reference.
  return folder.Write(name, "push graphic-context\nviewbox 0 0 6 6\nimage Over 0,0 0,0 '" +
                                reference + "'\nfill red point 5,5\npop graphic-context\n");
}

// Returns null when the file cannot be read. The exception record ends with the function, so
// callers that need the reasons watch the error hook.
ImageListPtr ReadFile(const std::string &name)
{
  ImageInfoPtr info(CloneImageInfo(nullptr));
  std::snprintf(info->filename, MaxTextSize, "%s", name.c_str());
  ScopedException exception;
  return ImageListPtr(ReadImage(info.get(), exception.get()));
}

TEST(Render, ImageReferencesEndAtALoop)
{
  ScratchFolder folder;
  ErrorReasons errors;
  // A drawing that names itself, under other names as well (another path, a
  // prefix, a hard link): the inner reference is refused and both levels
  // are drawn.
  const std::string self = folder / "self.qvg";
  for (const std::string &reference :
       {self, "qvg:" + self, folder.path() + "/./self.qvg", folder / "link.qvg"})
  {
    ReferringDrawing(folder, "self.qvg", reference);
    // Creating a hard link fails when the name is taken, so the link of the round before goes
    // first; in the first round there is nothing to remove, which is no error.
    std::filesystem::remove(folder / "link.qvg");
    std::filesystem::create_hard_link(self, folder / "link.qvg");
    ImageListPtr image = ReadFile(self);
    ASSERT_NE(image, nullptr) << reference;
    EXPECT_EQ(PixelAt(image.get(), 5, 5), Rgba(255, 0, 0)) << reference;
    // Exactly one line is expected: a loop caught later would still end, but other reasons or more
    // of them would be listed.
    EXPECT_EQ(errors.Take(), "ReferenceNamesAFileBeingRead\n") << reference;
  }
  // A chain of distinct files ends after eight references.
  for (int i = 0; i < 12; i++)
    ReferringDrawing(folder, "chain" + std::to_string(i) + ".qvg",
                     folder / ("chain" + std::to_string(i + 1) + ".qvg"));
  // Files 0 to 11 exist and the last one names a twelfth that was never written, so the limit has
  // to stop the chain well before its end.
  ImageListPtr image = ReadFile(folder / "chain0.qvg");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(errors.Take(), "ReferencesNestedTooDeeply\n");
}

TEST(Render, ImageReferencesReadNoTextListingOrDelegateFormats)
{
  ScratchFolder folder;
  // Without an extension, only the prefix in the reference can select the text format.
  const std::string text = folder.Write("secret", "secret words\n");
  const std::string document =
      folder.Write("page.ps", "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 4 4\nshowpage\n");
  // Neither extension nor prefix names the format here, so the rule must also hold for a format
  // recognised from the file's contents.
  const std::string unnamed = folder.Write("page", "%!PS-Adobe-3.0\nshowpage\n");
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end.
  const std::string movie = folder.Write("clip.mpg", std::string("\0\0\1\xba", 4));
  // A folder listing would show the names and sizes of the folder's pictures.
  const std::string picture = folder.Write("pic.ppm", "P3 1 1 255 0 0 0\n");
  const struct
  {
    std::string name;
    const char *reason;
  } cases[] = {
      {"txt:" + text, "ReferenceNamesATextFormat"},
      {"text:" + text, "ReferenceNamesATextFormat"},
      {folder.Write("notes.txt", "words"), "ReferenceNamesATextFormat"},
      {"label:words", "ReferenceNamesATextFormat"},
      {"caption:words", "ReferenceNamesATextFormat"},
      {"vid:" + folder.path() + "/*.ppm", "ReferenceNamesADirectoryListing"},
      {"VID:" + picture, "ReferenceNamesADirectoryListing"},
      {document, "ReferenceMayNotRunADelegate"},
      {"eps:" + document, "ReferenceMayNotRunADelegate"},
      {"pdf:" + document, "ReferenceMayNotRunADelegate"},
      {unnamed, "ReferenceMayNotRunADelegate"},
      {movie, "ReferenceMayNotRunADelegate"},
  };
  ErrorReasons errors;
  for (const auto &c : cases)
  {
    auto image = Canvas(40, 20);
    EXPECT_TRUE(Draw(image.get(), "image Over 0,0 0,0 '" + c.name + "'"));
    EXPECT_EQ(errors.Take(), std::string(c.reason) + "\n") << c.name;
    // The canvas stays white, so no part of the refused picture was drawn before the refusal.
    EXPECT_EQ(PixelAt(image.get(), 1, 1), Rgba(255, 255, 255)) << c.name;
  }
  // A drawing read from inside a file (inline data) is held to the same rule.
  auto image = Canvas(10, 10);
  EXPECT_TRUE(Draw(image.get(), "image Over 0,0 0,0 'data:text/plain;base64,cHVzaCBncmFwaGljLWNv"
                                "bnRleHQKdmlld2JveCAwIDAgMiAyCmltYWdlIE92ZXIgMCwwIDAsMCAndHh0Oi9l"
                                "dGMvaG9zdG5hbWUnCnBvcCBncmFwaGljLWNvbnRleHQK'"));
  EXPECT_EQ(errors.Take(), "ReferenceNamesATextFormat\n");
  // The caller may allow them.
  const bool previous = SetUnsafeReferences(true);
  image = Canvas(40, 20);
  EXPECT_TRUE(Draw(image.get(), "image Over 0,0 0,0 'label:x'"));
  EXPECT_EQ(errors.Take(), "");
  // The setter returns the setting it replaces. The check therefore confirms that references were
  // allowed until now, and the call puts the earlier setting back for the tests that follow.
  EXPECT_TRUE(SetUnsafeReferences(previous));
}

// A refused reference is no failed system call: the default hook shows no
// system text, whatever errno an earlier call left.
TEST(Render, ReferenceRefusalsShowNoSystemText)
{
  auto image = Canvas(10, 10);
  // A leftover error number is planted on purpose; a handler that trusted it would add the
  // system's text to the message.
  errno = ENOENT;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(Draw(image.get(), "image Over 0,0 0,0 'label:words'"));
  const std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_NE(shown.find("ReferenceNamesATextFormat"), std::string::npos) << shown;
  // A bracket in the output is taken as the sign of appended system text.
  EXPECT_EQ(shown.find('['), std::string::npos) << shown;
}

TEST(Render, UnsafeReferencesSettingIsReadAtStartUp)
{
  const bool previous = SetUnsafeReferences(false);
  for (const auto &[value, allowed] : std::initializer_list<std::pair<const char *, bool>>{
           {nullptr, false}, {"0", false}, {"no", false}, {"1", true}, {"TRUE", true}})
  {
    ScopedEnv env("QUARLE_UNSAFE_REFERENCES", value);
    // Must run after the variable is set, as this call is what turns it into the policy.
    InitializeReferencePolicy();
    // The setter serves as a getter here: it returns what the variable led to and leaves the
    // policy at false, so no row inherits an allowance from the one before.
    EXPECT_EQ(SetUnsafeReferences(false), allowed) << (value != nullptr ? value : "unset");
  }
  (void)SetUnsafeReferences(previous);
}

TEST(Render, AffineImageRefusesASingularMatrix)
{
  auto image = Canvas(10, 10);
  auto source = Canvas(4, 4, Rgba(1, 2, 3));
  // The determinant is 1 * 4 - 2 * 2 = 0, so the matrix has no inverse to map destination pixels
  // back to the source.
  const AffineMatrix singular = {1.0, 2.0, 2.0, 4.0, 0.0, 0.0};
  EXPECT_FALSE(DrawAffineImage(image.get(), source.get(), &singular));
  EXPECT_EQ(image->exception.severity, DrawError);
  // A NaN compares unequal to zero, so a plain test for a zero determinant would not catch this
  // one.
  const AffineMatrix nan_matrix = {NAN, 0.0, 0.0, 1.0, 0.0, 0.0};
  EXPECT_FALSE(DrawAffineImage(image.get(), source.get(), &nan_matrix));
  EXPECT_EQ(PixelAt(image.get(), 0, 0), Rgba(255, 255, 255));

  const AffineMatrix shift = {1.0, 0.0, 0.0, 1.0, 3.0, 2.0};
  ASSERT_TRUE(DrawAffineImage(image.get(), source.get(), &shift));
  EXPECT_EQ(PixelAt(image.get(), 3, 2), Rgba(1, 2, 3));
  // The 4 x 4 source shifted by 3,2 covers 3 to 6 across and 2 to 5 down. This is its last pixel,
  // and the two checks below lie just outside.
  EXPECT_EQ(PixelAt(image.get(), 6, 5), Rgba(1, 2, 3));
  EXPECT_EQ(PixelAt(image.get(), 7, 5), Rgba(255, 255, 255));
  EXPECT_EQ(PixelAt(image.get(), 2, 2), Rgba(255, 255, 255));
  // Offsets this large fit no integer type, so the bounds must be limited before they are
  // converted. An image that lies wholly off the canvas still counts as drawn.
  const AffineMatrix far = {1.0, 0.0, 0.0, 1.0, 1e300, -1e300};
  EXPECT_TRUE(DrawAffineImage(image.get(), source.get(), &far));
}

TEST(Render, AlphaCompositePixelTable)
{
  struct Case
  {
    PixelPacket source;
    double source_opacity;
    PixelPacket destination;
    double destination_opacity;
    // In the last row both opacities are 64: the destination's share is (255 - 64) * 64 / 255,
    // about 47.9, so each white channel gives 48 and the opacity is 255 - (191 + 47.9), rounded to
    // 16.
    PixelPacket result;
  } cases[] = {
      {Rgba(200, 100, 50), 0, Rgba(10, 20, 30), 0, Rgba(200, 100, 50, 0)},
      {Rgba(200, 100, 50), 255, Rgba(10, 20, 30), 0, Rgba(10, 20, 30, 0)},
      {Rgba(200, 100, 50), 128, Rgba(0, 0, 0), 0, Rgba(100, 50, 25, 0)},
      // Half over transparent: half the colour, not divided by the coverage.
      {Rgba(200, 100, 50), 128, Rgba(255, 255, 255), 255, Rgba(100, 50, 25, 128)},
      {Rgba(255, 255, 255), 255, Rgba(100, 100, 100), 255, Rgba(0, 0, 0, 255)},
      {Rgba(0, 0, 0), 64, Rgba(255, 255, 255), 64, Rgba(48, 48, 48, 16)},
  };
  for (const Case &c : cases)
  {
    PixelPacket result;
    AlphaCompositePixel(&c.source, c.source_opacity, &c.destination, c.destination_opacity,
                        &result);
    EXPECT_EQ(result, c.result) << c.source_opacity << " " << c.destination_opacity;
  }
}

// The rule rounds each channel of its own, as the formula in doubles does, at
// fractional opacities (antialiased edges) too, and keeps the channels apart.
TEST(Render, AlphaCompositePixelRoundsEveryChannelAsTheFormula)
{
  // Several colours have three different channel values, so a channel that is swapped or spills
  // into its neighbour changes the result.
  const PixelPacket colours[] = {Rgba(255, 0, 0),     Rgba(3, 250, 128), Rgba(17, 91, 203),
                                 Rgba(255, 255, 255), Rgba(0, 0, 0),     Rgba(200, 100, 50)};
  // Adding 0.5 before the cast, which cuts off the fraction, rounds to the nearest level.
  const auto formula = [](double a, double b, double s, double cover)
  { return static_cast<Quantum>((a * (MaxSample - s) + b * cover) / MaxSample + 0.5); };
  int checked = 0;
  for (const PixelPacket &source : colours)
    for (const PixelPacket &destination : colours)
      for (double d = 0.0; d <= 255.0; d += 63.75)
        for (double s = 0.0; s <= 255.0; s += 0.7071)
        {
          PixelPacket result;
          AlphaCompositePixel(&source, s, &destination, d, &result);
          // The weight of the destination: its own coverage times the part the source lets
          // through. It is 0 under an opaque source.
          const double cover = (MaxSample - d) * s / MaxSample;
          PixelPacket expected;
          expected.red = formula(source.red, destination.red, s, cover);
          expected.green = formula(source.green, destination.green, s, cover);
          expected.blue = formula(source.blue, destination.blue, s, cover);
          expected.opacity = static_cast<Quantum>(MaxSample - ((MaxSample - s) + cover) + 0.5);
          ASSERT_EQ(result, expected) << s << " " << d;
          checked++;
        }
  // Guards against loops that end early: 36 colour pairs, 5 destination opacities and 361 source
  // opacities make 64,980 rounds.
  EXPECT_GT(checked, 50000);
}
} // namespace
