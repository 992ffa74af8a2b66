// The SVG writer: documents translated from QVG texts, checked against golden
// texts and by xmllint; failures with their reasons; drawings that the
// wand writes and that stay well formed whatever strings it was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "tests/common/coder_fixtures.h"
#include "quarle/quarle.h"
#include "tests/common/draw_fixture.h"
#include "tests/test_source_dir.h"

namespace
{
using coder_fixtures::EncodeToFile;
using coder_fixtures::ReadBytes;
using coder_fixtures::RunTool;
using coder_fixtures::TempDir;

// The fixed opening of each document the translation test expects; a case adds its body and the
// closing tag. The width and height of 10 are those of the image that VectorImage makes, so the
// two have to change together.
const std::string kHeader = "<?xml version=\"1.0\" standalone=\"no\"?>\n"
                            "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 20010904//EN\"\n"
                            "  \"http://www.w3.org/TR/2001/REC-SVG-20010904/DTD/svg10.dtd\">\n"
                            "<svg width=\"10\" height=\"10\" xmlns=\"http://www.w3.org/2000/svg\" "
                            "xmlns:xlink=\"http://www.w3.org/1999/xlink\">\n";

// Makes a white image that carries the drawing in its "[QVG]" attribute, where the writer finds
// its text. With a null qvg the attribute stays unset: the writer then has nothing to translate,
// and the wand test can let DrawRender supply the text.
ImageListPtr VectorImage(const char *qvg)
{
  ImageListPtr image = coder_fixtures::MakeImage(
      10, 10, [](unsigned long, unsigned long) { return coder_fixtures::Rgb(255, 255, 255); });
  if (qvg != nullptr)
  {
    // A non-fatal check, because ASSERT_TRUE returns without a value and so compiles only in
    // functions returning void.
    EXPECT_TRUE(SetImageAttribute(image.get(), "[QVG]", qvg));
  }
  return image;
}

bool WellFormed(const std::string &path)
{
  // Without --valid, xmllint checks the syntax and does not hold the document against its DTD. It
  // reads the file at path, so WriteSVG has to come first.
  return RunTool("xmllint --noout '" + path + "'");
}

// Writes the image's QVG as SVG; the document, "" when the writer failed.
std::string WriteSVG(Image *image, const std::string &path)
{
  return EncodeToFile("SVG", image, path) ? ReadBytes(path).text() : std::string();
}

TEST(SVG, DocumentsTranslateTheirDrawing)
{
  struct Case
  {
    const char *name;
    const char *qvg;
    // What stands between kHeader and the closing svg tag. Corners become sizes: rectangle 1,2 4,6
    // gives width 4 - 1 = 3 and height 6 - 2 = 4. A circle's second point lies on its rim: 0,0 3,4
    // gives r = 5. A polygon repeats its first point at the end, a scale of 1,1 leaves no
    // transform attribute, and point leaves no element at all. In the gradient 1,2 3,4 5 the pairs
    // are centre and focus, then the radius.
    const char *body;
  } cases[] = {
      {"translated context",
       "push graphic-context\n fill red\n translate 10,20\n line 0,0 5,5\npop graphic-context\n",
       "<g style=\"fill:red;\" transform=\"translate(10,20)\">\n"
       "  <line x1=\"0\" y1=\"0\" x2=\"5\" y2=\"5\"/>\n</g>\n"},
      {"rotation from an affine",
       "push graphic-context affine 0,1,-1,0,0,0 point 1,1 "
       "pop graphic-context",
       "<g style=\"\" transform=\"rotate(90)\">\n</g>\n"},
      {"unit scale", "push graphic-context scale 1,1 rectangle 1,2 4,6 pop graphic-context",
       "<g style=\"\">\n  <rect x=\"1\" y=\"2\" width=\"3\" height=\"4\"/>\n</g>\n"},
      {"scale and nested contexts",
       "push graphic-context scale 2,3 push graphic-context stroke-width 2 "
       "circle 0,0 3,4 pop graphic-context pop graphic-context",
       "<g style=\"\" transform=\"scale(2,3)\">\n<g style=\"stroke-width:2;\">\n"
       "  <circle cx=\"0\" cy=\"0\" r=\"5\"/>\n</g>\n</g>\n"},
      {"polygon closes", "polygon 1,1 5,1 3,4", "  <polygon points=\"1,1 5,1 3,4 1,1 \"/>\n"},
      {"round rectangle and ellipse", "roundRectangle 1,1 9,9 2,3 ellipse 5,5 4,2 0,360",
       "  <rect x=\"1\" y=\"1\" width=\"8\" height=\"8\" rx=\"2\" ry=\"3\"/>\n"
       "  <ellipse cx=\"5\" cy=\"5\" rx=\"4\" ry=\"2\"/>\n"},
      {"comment with markup", "# a <b> & c\npoint 1,1", "<desc> a &lt;b&gt; &amp; c</desc>\n"},
      {"text and path", "text 1,2 'a<b'\npath 'M1,1 L5,5'",
       "  <text x=\"1\" y=\"2\">a&lt;b</text>\n  <path d=\"M1,1 L5,5\"/>\n"},
      {"style keywords",
       "push graphic-context text-align center text-anchor middle "
       "stroke-dasharray 5,3 fill url(#dots) pop graphic-context",
       "<g style=\"text-align:center;text-anchor:middle;stroke-dasharray:5 3 ;"
       "fill:url(#dots);\">\n</g>\n"},
      {"definitions",
       "push defs push clip-path edge rectangle 0,0 5,5 pop clip-path "
       "push gradient glow radial 1,2 3,4 5 stop-color red 0 pop gradient "
       "pop defs",
       "<defs>\n<clipPath id=\"edge\">\n  <rect x=\"0\" y=\"0\" width=\"5\" height=\"5\"/>\n"
       "</clipPath>\n<radialGradient id=\"glow\" cx=\"1\" cy=\"2\" r=\"5\" fx=\"3\" fy=\"4\">\n"
       "  <stop offset=\"0\" stop-color=\"red\" />\n</radialGradient>\n</defs>\n"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ImageListPtr image = VectorImage(c.qvg);
    TempDir path_dir;
    const std::string path = path_dir.File("path.svg");
    // The whole document is compared, so a change of spacing or attribute order fails too. The
    // xmllint check that follows guards the expected texts themselves, which could agree with the
    // writer and still be malformed.
    EXPECT_EQ(WriteSVG(image.get(), path), kHeader + c.body + "</svg>\n");
    EXPECT_TRUE(WellFormed(path));
  }
}

TEST(SVG, LongPointListsBreakBeforeColumn79)
{
  // Forty points from 100,200 to 139,239, each seven characters long. The points alone take 280
  // characters, too many for two lines of 79.
  std::string qvg = "polyline";
  for (int i = 0; i < 40; i++)
  {
    qvg += ' ';
    qvg += std::to_string(100 + i) + "," + std::to_string(200 + i);
  }
  ImageListPtr image = VectorImage(qvg.c_str());
  TempDir path_dir;
  const std::string path = path_dir.File("path.svg");
  const std::string svg = WriteSVG(image.get(), path);
  // Found with its two leading spaces, so that the first line is measured from its first column.
  const std::size_t start = svg.find("  <polyline points=\"");
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = svg.find("\"/>\n", start);
  int lines = 0;
  // Walks the element line by line. The newline of the last line comes after the closing
  // characters, so next + 1 lies beyond end and the loop stops there.
  for (std::size_t at = start, next; at < end; at = next + 1, lines++)
  {
    next = svg.find('\n', at);
    // On the last line this leaves the closing quote and bracket out of the measured length; on
    // the others stop is the newline itself.
    const std::size_t stop = std::min(next, end);
    EXPECT_LE(stop - at, 79u);
    // The first line opens the element and is indented by two spaces; the lines that continue the
    // list have four.
    if (at != start)
    {
      EXPECT_EQ(svg.substr(at, 4), "    ");
    }
  }
  EXPECT_GT(lines, 2);
  // The last point has to be there, which shows that the list was not cut short. The space before
  // the quote is the one that follows each point.
  EXPECT_NE(svg.find("139,239 \"/>"), std::string::npos);
  EXPECT_TRUE(WellFormed(path));
}

TEST(SVG, FailuresNameTheirReason)
{
  struct Case
  {
    const char *name;
    const char *qvg;
    // Expected in the image's own exception record, where the writer reports, together with the
    // severity. The unbalanced pop is a DrawError, unlike the other failures here, which are
    // CoderErrors.
    const char *reason;
    ExceptionType severity;
  } cases[] = {
      {"no vector graphics", nullptr, "NoImageVectorGraphics", CoderError},
      {"unbalanced pop", "pop graphic-context", "UnbalancedGraphicContextPushPop", DrawError},
      {"unknown keyword", "push graphic-context sparkle 1,1", "UnrecognizedKeyword", CoderError},
      {"wrong point count", "line 1,1", "NonconformingDrawingPrimitiveDefinition", CoderError},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ImageListPtr image = VectorImage(c.qvg);
    TempDir path_dir;
    const std::string path = path_dir.File("path.svg");
    EXPECT_FALSE(EncodeToFile("SVG", image.get(), path));
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(image->exception.reason, c.reason);
    EXPECT_EQ(image->exception.severity, c.severity);
  }
  // The unknown keyword once more, now for the description: it has to be the offending word alone,
  // without its arguments 1,1.
  ImageListPtr image = VectorImage("push graphic-context sparkle 1,1");
  TempDir path_dir;
  const std::string path = path_dir.File("path.svg");
  EXPECT_FALSE(EncodeToFile("SVG", image.get(), path));
  EXPECT_STREQ(image->exception.description, "sparkle");
}

TEST(SVG, WandStringsLeaveQVGAndSVGWellFormed)
{
  // Each string tries to leave the place it is written to: quotes and a trailing backslash could
  // end or extend a quoted QVG string, the newline could start new drawing commands, and the
  // brackets, ampersand and comment opener mean something to XML.
  const char *strings[] = {"it's",
                           "say \"hi\"",
                           "a<b>&c",
                           "back\\slash\\",
                           "line\npop graphic-context\nimage over 0,0 1,1 'x'",
                           "]]><!--",
                           "a'\n<svg>"};
  for (const char *value : strings)
  {
    SCOPED_TRACE(value);
    ImageListPtr image = VectorImage(nullptr);
    DrawingWand *wand = AllocateDrawingWand(nullptr, image.get());
    DrawPushGraphicContext(wand);
    // The same string goes through several setters, the comment and the annotation, since each of
    // them puts it into the QVG in a place of its own.
    DrawSetFont(wand, value);
    DrawSetFontFamily(wand, value);
    DrawSetTextEncoding(wand, value);
    DrawSetClipPath(wand, value);
    DrawComment(wand, value);
    DrawSetFillColorString(wand, "green");
    // A known shape after the setters and the comment. A string that escaped from one of those
    // could swallow or change it, which the search for the rect at the end would show.
    DrawRectangle(wand, 1, 1, 8, 8);
    DrawAnnotation(wand, 1, 9, value);
    DrawPopGraphicContext(wand);
    // Rendering keeps the text on the image, whatever the text drawing answers.
    (void)DrawRender(wand);
    // The wand can go before the text is read, because DrawRender left the text on the image.
    DestroyDrawingWand(wand);
    const ImageAttribute *qvg = GetImageAttribute(image.get(), "[QVG]");
    ASSERT_NE(qvg, nullptr);
    // Clears what the rendering may have reported, so that a reason printed below comes from the
    // writer.
    SetExceptionInfo(&image->exception, UndefinedException);
    TempDir path_dir;
    const std::string path = path_dir.File("path.svg");
    const std::string svg = WriteSVG(image.get(), path);
    // Fatal, because the search for an image element below would succeed trivially on an empty
    // document.
    ASSERT_FALSE(svg.empty()) << image->exception.reason << "\n" << qvg->value;
    EXPECT_TRUE(WellFormed(path)) << svg;
    // The string with the line "image over" must stay text. An image element here would mean that
    // its newline had started a drawing command.
    EXPECT_EQ(svg.find("<image"), std::string::npos);
    EXPECT_NE(svg.find("<rect x=\"1\" y=\"1\" width=\"7\" height=\"7\"/>"), std::string::npos);
  }
}

// Drawings whose SVG (NAME.svg, as this writer wrote it) sharp rendered with
// librsvg into NAME.ppm (tests/coders/data/svg/sharp_render.js). Our own QVG
// rendering must give the same picture. QVG puts pixel centres on whole
// coordinates and SVG half a pixel further, so antialiased edges differ: a
// pixel counts as different when a sample is off by more than half the range,
// and at most 4 % of the pixels may.
struct PeerCase
{
  // Also the base name of the two stored files, NAME.svg and NAME.ppm.
  const char *name;
  const char *qvg;
};
// Shapes stay inside the 64x64 canvas after their transforms. In rotated_path the affine maps (x,
// y) to (64 - y, x), so 10,10 lands on 54,10 and 30,40 on 24,30; without the 64 the path would lie
// left of the canvas.
const PeerCase kPeerCases[] = {
    {"rectangles", "push graphic-context\nfill '#E02020'\nstroke '#2020C0'\nstroke-width 3\n"
                   "rectangle 10,10 50,40\npop graphic-context\npush graphic-context\n"
                   "fill '#20A020'\nrectangle 20,44 60,60\npop graphic-context\n"},
    {"translated_circle", "push graphic-context\nfill '#00A000'\ntranslate 32,32\n"
                          "circle 0,0 20,0\npop graphic-context\n"},
    {"polyline", "push graphic-context\nfill none\nstroke '#000000'\nstroke-width 3\n"
                 "polyline 4,60 20,10 36,50 60,6\npop graphic-context\n"},
    {"rotated_path", "push graphic-context\nfill '#000080'\naffine 0,1,-1,0,64,0\n"
                     "path 'M10,10 L50,10 L30,40 Z'\npop graphic-context\n"},
    {"ellipse_polygon", "push graphic-context\nfill '#C08000'\nellipse 32,20 26,12 0,360\n"
                        "pop graphic-context\npush graphic-context\nfill '#008080'\n"
                        "polygon 8,60 32,30 56,60\npop graphic-context\n"},
};

TEST(SVGPeer, SharpDrawsOurSVGAsWeDrawTheQVG)
{
  const std::string folder = TestSourceDir() + "/tests/coders/data/svg/";
  for (const PeerCase &c : kPeerCases)
  {
    SCOPED_TRACE(c.name);
    ImagePtr image = fixture::Canvas(64, 64);
    // Drawing comes before WriteSVG, which translates the QVG kept on this same image: picture and
    // document have one source.
    ASSERT_TRUE(fixture::Draw(image.get(), c.qvg)) << fixture::Reason(image.get());
    TempDir path_dir;
    const std::string path = path_dir.File("path.svg");
    // Ties the reference to the present writer. The .ppm was rendered from the stored .svg, so
    // when the writer's output changes on purpose, both files have to be made again.
    EXPECT_EQ(WriteSVG(image.get(), path), ReadBytes(folder + c.name + ".svg").text());

    ImageInfoPtr info(CloneImageInfo(nullptr));
    CopyFixedText(info->filename, (folder + c.name + ".ppm").c_str());
    ScopedException exception;
    ImagePtr reference(ReadImage(info.get(), exception.get()));
    ASSERT_NE(reference, nullptr) << exception.reason();
    // Pixels are compared by their index, so the dimensions must agree and not just the count:
    // 32x128 has as many pixels as 64x64.
    ASSERT_EQ(reference->columns, 64u);
    ASSERT_EQ(reference->rows, 64u);
    const auto ours = fixture::ReadPixels(image.get());
    const auto theirs = fixture::ReadPixels(reference.get());
    ASSERT_EQ(ours.size(), theirs.size());
    std::size_t different = 0, inked = 0;
    for (std::size_t i = 0; i < ours.size(); i++)
    {
      // The largest difference among the three colour samples decides. A difference of 128 still
      // counts as equal, 129 does not.
      const int d = std::max({std::abs(ours[i].red - theirs[i].red),
                              std::abs(ours[i].green - theirs[i].green),
                              std::abs(ours[i].blue - theirs[i].blue)});
      different += d > 128 ? 1 : 0;
      // Counts reference pixels clearly darker than white, whose samples add up to 765. The fill
      // #C08000 gives 192 + 128 + 0 = 320 and counts.
      inked += theirs[i].red + theirs[i].green + theirs[i].blue < 600 ? 1 : 0;
    }
    // For 4096 pixels the integer division allows 163 to differ.
    EXPECT_LE(different, ours.size() * 4 / 100) << different << " pixels differ";
    // Without this, two blank pictures would pass as equal.
    EXPECT_GT(inked, 100u);
  }
}
} // namespace
