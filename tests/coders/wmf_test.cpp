// The WMF reader on libwmf: canvas sizes, the font layer, the drawing
// statements of the device layer, rendered pixels, hostile files, and
// libwmf's own wmf2svg rendered by sharp as a differential oracle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

#include "tests/common/coder_fixtures.h"
#include "tests/coders/metafile_builder.h"
#include "quarle/quarle.h"

namespace
{
using coder_fixtures::Bytes;
using coder_fixtures::Decode;
using coder_fixtures::TempDir;
using metafile_builder::RGB;
using metafile_builder::WmfBuilder;

constexpr int kSolid = 0, kNull = 1, kHatched = 2; // brush styles
// Pen styles. Cap and join flags share the same word and are OR-ed onto these, as
// PenStylesGiveCapsJoinsAndDashes does with 0x0100 and 0x1000.
constexpr int kPenSolid = 0, kPenDash = 1, kPenNull = 5;

// Decodes bytes under the "WMF" tag. The adjust callback is how a test changes the read settings
// (density, units, ping, background); the tests that leave it null read with the defaults.
ImageListPtr ReadWMF(const Bytes &bytes, ScopedException *exception,
                     const std::function<void(ImageInfo *)> &adjust = nullptr)
{
  return Decode("WMF", bytes, exception->get(), adjust);
}

// The drawing the device layer wrote for the file.
std::string Drawing(const Image *image)
{
  // A missing attribute or a null value becomes an empty string, so a search in the drawing fails
  // as an ordinary expectation. Whether the attribute exists at all is tested directly in
  // PingGivesTheSizeWithoutPlaying.
  const ImageAttribute *attribute = GetImageAttribute(image, "[QVG]");
  return attribute != nullptr && attribute->value != nullptr ? attribute->value : "";
}

// Reads one pixel. A failed read gives a zeroed packet, which IsColor cannot tell from black, and
// its exception is dropped with the local object.
PixelPacket Pixel(const Image *image, long x, long y)
{
  ScopedException exception;
  const PixelPacket *p = AcquireImagePixels(image, x, y, 1, 1, exception.get());
  return p != nullptr ? *p : PixelPacket{};
}

// A 100 x 100 unit picture at 72 units per inch whose bounding box is the
// whole picture (an invisible rectangle spans it): one unit is one pixel.
// Objects 0 and 1 are the null pen and the null brush, selected.
WmfBuilder Picture(int size = 100, int inch = 72)
{
  // Objects are numbered in the order they are created, so the first pen, brush or font a test
  // adds to this picture is object 2, the next one 3. Creating another object here would shift the
  // Select numbers in the tests below.
  WmfBuilder wmf(0, 0, size, size, inch);
  wmf.WindowOrg(0, 0)
      .WindowExt(size, size)
      .Pen(kPenNull, 0, 0)
      .Select(0)
      .Brush(kNull, 0)
      .Select(1)
      .Rectangle(0, 0, size - 1, size - 1); // the box takes in the last unit
  return wmf;
}

// The statements of the page after its settings, up to its end; the page's
// own rectangle (a push and a pop) comes first.
std::string Body(const Image *image)
{
  // Cuts the page's own statements out of the drawing, so that tests can compare text without the
  // settings that come before it. The "text-undercolor" line is taken as the last setting; if it
  // is absent, the whole drawing is returned.
  const std::string drawing = Drawing(image);
  const std::size_t start = drawing.find("text-undercolor");
  if (start == std::string::npos)
    return drawing;
  const std::size_t first = drawing.find('\n', start) + 1;
  // The page's closing pop is the one with no indentation. Nested pops have leading spaces, so the
  // newline directly before "pop" keeps the search from stopping at one of them.
  const std::size_t end = drawing.find("\npop graphic-context\n", first);
  // The + 1 keeps the newline that ends the last statement, so expected strings can end in "\n".
  std::string body = drawing.substr(first, end == std::string::npos ? end : end + 1 - first);
  const std::string page_rectangle = " push graphic-context\n pop graphic-context\n";
  // Strips one push and pop pair at the very start, the one left by the bounding rectangle of
  // Picture. An invisible shape drawn by the test itself stays in the body, which
  // NullPenAndBrushDrawOnlyAGraphicContext relies on.
  if (body.compare(0, page_rectangle.size(), page_rectangle) == 0)
    body.erase(0, page_rectangle.size());
  return body;
}

// Reads with default settings and hands back the page statements on request. A failed read is
// recorded with EXPECT, since ASSERT needs a function returning void; the caller then gets null
// and an unchanged body.
ImageListPtr ReadPicture(const WmfBuilder &wmf, std::string *body = nullptr)
{
  ScopedException exception;
  ImageListPtr image = ReadWMF(wmf.Build(), &exception);
  EXPECT_NE(image, nullptr) << exception.reason();
  if (image != nullptr && body != nullptr)
    *body = Body(image.get());
  return image;
}

// Compares the three colour channels exactly and leaves opacity out, so sample points should lie
// well away from anti-aliased edges.
bool IsColor(const PixelPacket &p, int red, int green, int blue)
{
  return p.red == red && p.green == green && p.blue == blue;
}

TEST(WMF, CanvasSizeFollowsTheUnitsPerInchAndResolution)
{
  // The size is units / units per inch * resolution, with 72 dots per inch by default: 2880 / 1440
  // * 72 = 144 columns.
  struct Case
  {
    const char *name;
    WmfBuilder wmf;
    const char *density;
    ResolutionType units;
    unsigned long columns, rows;
  };
  // The invisible rectangle is needed even with a header that carries a size: the reader takes the
  // extent from what is drawn, as the "nothing drawn" case of HostileFilesFailCleanly shows.
  auto placeable = [](int width, int height, int inch)
  {
    WmfBuilder wmf(0, 0, width, height, inch);
    wmf.WindowOrg(0, 0)
        .WindowExt(width, height)
        .Pen(kPenNull, 0, 0)
        .Select(0)
        .Rectangle(0, 0, width - 1, height - 1);
    return wmf;
  };
  // Built without bounds or units per inch, so the reader has to assume a value from the size of
  // the picture.
  auto plain = [](int width, int height)
  {
    WmfBuilder wmf;
    wmf.WindowOrg(0, 0)
        .WindowExt(width, height)
        .Pen(kPenNull, 0, 0)
        .Select(0)
        .Rectangle(0, 0, width - 1, height - 1);
    return wmf;
  };
  // The two plain cases sit on either side of the switch: a product of 1,000,000 keeps 72 units
  // per inch, while 1,100,000 counts as 1440, giving 1100 / 1440 * 72 = 55. Per centimetre, 150 is
  // 381 per inch, so half an inch is 190.5, rounded up to 191. A density of "100x50" scales each
  // axis on its own: 1 inch gives 100 columns, half an inch 25 rows.
  const Case cases[] = {
      {"placeable 1440 upi", placeable(2880, 1440, 1440), nullptr, UndefinedResolution, 144, 72},
      {"small product counts 72 upi", plain(1000, 1000), nullptr, UndefinedResolution, 1000, 1000},
      {"large product counts 1440 upi", plain(1100, 1000), nullptr, UndefinedResolution, 55, 50},
      {"pixels per centimetre", placeable(1440, 720, 1440), "150", PixelsPerCentimeterResolution,
       381, 191},
      {"pixels per inch", placeable(1440, 720, 1440), "100x50", PixelsPerInchResolution, 100, 25},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException exception;
    ImageListPtr image = ReadWMF(c.wmf.Build(), &exception,
                                 [&c](ImageInfo *info)
                                 {
                                   if (c.density != nullptr)
                                     (void)CloneString(&info->density, c.density);
                                   info->units = c.units;
                                 });
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(image->columns, c.columns);
    EXPECT_EQ(image->rows, c.rows);
  }
}

TEST(WMF, PingGivesTheSizeWithoutPlaying)
{
  ScopedException exception;
  WmfBuilder wmf(0, 0, 2880, 1440, 1440);
  wmf.WindowOrg(0, 0).WindowExt(2880, 1440).Rectangle(0, 0, 2880, 1440);
  ImageListPtr image = ReadWMF(wmf.Build(), &exception, [](ImageInfo *info) { info->ping = 1; });
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 144u);
  EXPECT_EQ(image->rows, 72u);
  // No drawing attribute means the device layer wrote no statements, although the size above is
  // already the full 144 x 72.
  EXPECT_EQ(GetImageAttribute(image.get(), "[QVG]"), nullptr);
}

TEST(WMF, HostileFilesFailCleanly)
{
  struct Case
  {
    const char *name;
    Bytes bytes;
    const char *reason;
  };
  Bytes truncated = Picture().Rectangle(10, 10, 20, 20).Build();
  // 30 bytes keep the 22-byte placeable header and only 8 of the 18 bytes of the standard header
  // that follows it.
  truncated.resize(30);
  // Each case pairs the input with the reason it must report, which also shows the stage that
  // refuses it: opening the file, scanning it, or computing the size.
  const Case cases[] = {
      {"empty", Bytes{}, "UnableToOpenFile"},
      {"not a metafile", Bytes(64, 0x41), "FailedToScanFile"},
      {"truncated header", truncated, "FailedToScanFile"},
      // Units per inch of 0 and a picture of no extent give no size to scale.
      {"inch of 0", Picture(100, 0).Build(), "FailedToComputeOutputSize"},
      {"nothing drawn", WmfBuilder(0, 0, 2880, 1440, 1440).Build(), "FailedToComputeOutputSize"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException exception;
    // Both halves matter: no image may come back, and the reason must be recorded for the caller.
    EXPECT_EQ(ReadWMF(c.bytes, &exception), nullptr);
    EXPECT_EQ(exception.reason(), c.reason);
  }
}

TEST(WMF, CanvasIsCappedByTheResourceLimits)
{
  // 30000 x 30000 units at one unit a pixel asks for 900 megapixels.
  coder_fixtures::ScopedResourceLimit memory(MemoryResource, 16);
  // The three limits are lowered together because pixels that do not fit in memory can otherwise
  // be kept in a mapped file or on disk.
  coder_fixtures::ScopedResourceLimit disk(DiskResource, 16);
  coder_fixtures::ScopedResourceLimit map(MapResource, 16);
  ScopedException exception;
  // 30000 stays below 32767, the largest signed 16-bit coordinate a WMF record can hold, so the
  // refusal comes from the canvas and not from wrapped coordinates.
  EXPECT_EQ(ReadWMF(Picture(30000).Build(), &exception), nullptr);
  EXPECT_EQ(exception.record.severity, ResourceLimitError);
}

TEST(WMF, TransparentBackgroundGivesMatte)
{
  ScopedException exception;
  ImageListPtr image = ReadWMF(Picture().Build(), &exception,
                               [](ImageInfo *info) {
                                 // The packet's members are in the order blue, green, red,
                                 // opacity, so this is red 30 and blue 10, as checked below. The
                                 // opacity of 128 is what has to turn matte on.
                                 info->background_color = PixelPacket{10, 20, 30, 128};
                               });
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_TRUE(image->matte);
  // Picture draws with a null pen and a null brush, so the centre still shows the background.
  const PixelPacket p = Pixel(image.get(), 50, 50);
  EXPECT_EQ(p.opacity, 128);
  EXPECT_EQ(p.red, 30);
  EXPECT_EQ(p.blue, 10);
}

TEST(WMF, NullPenAndBrushDrawOnlyAGraphicContext)
{
  std::string body;
  ImageListPtr image = ReadPicture(Picture().Rectangle(10, 10, 90, 90), &body);
  // The shape leaves no path or rectangle statement, but its push and pop are still written.
  EXPECT_EQ(body, " push graphic-context\n pop graphic-context\n");
}

TEST(WMF, TwoPointPolylinesAreDrawnTwoPointPolygonsAreNot)
{
  std::string body;
  WmfBuilder wmf = Picture();
  wmf.Pen(kPenSolid, 1, RGB(255, 0, 0))
      .Select(2)
      .Brush(kSolid, RGB(0, 255, 0))
      .Select(3)
      .Polyline({10, 10, 90, 90})
      .Polygon({10, 90, 90, 10});
  // Both shapes would cross (50,50) with the same red pen, so the pixel only proves that the
  // polyline is visible. The missing "M10,90" is what proves that the polygon was skipped.
  ImageListPtr image = ReadPicture(wmf, &body);
  EXPECT_NE(body.find("path 'M10,10L90,90'"), std::string::npos) << body;
  EXPECT_EQ(body.find("M10,90"), std::string::npos) << body;
  EXPECT_TRUE(IsColor(Pixel(image.get(), 50, 50), 255, 0, 0));
}

TEST(WMF, HatchedBrushesBecomeNumberedPatterns)
{
  std::string body;
  WmfBuilder wmf = Picture();
  // Background mode 2 is opaque: the gaps between the hatch lines are filled with the background
  // colour, which is why the pattern starts with a yellow rectangle.
  wmf.BkMode(2)
      .BkColor(RGB(255, 255, 0))
      .Brush(kHatched, RGB(0, 0, 255), 5) // HS_DIAGCROSS
      .Select(2)
      .Rectangle(0, 0, 50, 50)
      .Rectangle(50, 50, 100, 100);
  ImageListPtr image = ReadPicture(wmf, &body);
  const std::string pattern = "   push pattern brush_0 0,0 8,8\n"
                              "    push graphic-context\n"
                              "     fill '#FFFF00'\n"
                              "     rectangle 0,0 7,7\n"
                              "     stroke-antialias 0\n"
                              "     stroke-width 1\n"
                              "     stroke '#0000FF'\n"
                              "     line 0,0 7,7\n"
                              "     line 0,7 7,0\n"
                              "    pop graphic-context\n"
                              "   pop pattern\n";
  EXPECT_NE(body.find(pattern), std::string::npos) << body;
  // One brush object used twice gives brush_0 and brush_1: the number counts uses, not brushes.
  EXPECT_NE(body.find("fill url(#brush_0)\n  rectangle 0,0 50,50"), std::string::npos);
  EXPECT_NE(body.find("fill url(#brush_1)\n  rectangle 50,50 100,100"), std::string::npos);
  // The pattern tiles the rectangle: yellow ground, blue diagonals.
  EXPECT_TRUE(IsColor(Pixel(image.get(), 3, 1), 255, 255, 0));
  // Within the 8 x 8 tile, (1,1) lies on the diagonal x = y and is blue. (3,1) is on neither x = y
  // nor x + y = 7, so it shows the ground. (75,25) is outside both rectangles.
  EXPECT_TRUE(IsColor(Pixel(image.get(), 1, 1), 0, 0, 255));
  EXPECT_TRUE(IsColor(Pixel(image.get(), 75, 25), 255, 255, 255));
}

TEST(WMF, PenStylesGiveCapsJoinsAndDashes)
{
  // 50 units read at 144 dots per inch: a scale of 2, so a pixel is half a unit.
  WmfBuilder wmf = Picture(50);
  wmf.Pen(kPenDash | 0x0100 | 0x1000, 1, RGB(0, 0, 0)) // square caps, bevel joins
      .Select(2)
      .MoveTo(10, 10)
      .LineTo(40, 10);
  // ReadPicture takes no settings, so this test reads directly to set the density.
  ScopedException exception;
  ImageListPtr image = ReadWMF(wmf.Build(), &exception,
                               [](ImageInfo *info) { (void)CloneString(&info->density, "144"); });
  ASSERT_NE(image, nullptr) << exception.reason();
  // 50 units * 144 / 72 = 100 columns. This pins the scale of 2 before the dash lengths are
  // compared.
  ASSERT_EQ(image->columns, 100u);
  const std::string body = Body(image.get());
  EXPECT_NE(body.find("  stroke-linecap square\n"
                      "  stroke-linejoin bevel\n"
                      "  stroke-antialias 0\n"
                      "  stroke-dasharray 9,3.5\n"),
            std::string::npos)
      << body;
}

TEST(WMF, RegionClipsReplaceEachOther)
{
  std::string body;
  WmfBuilder wmf = Picture();
  wmf.Brush(kSolid, RGB(255, 0, 0))
      .Select(2)
      .ClipRect(0, 0, 50, 50)
      .Rectangle(0, 0, 100, 100)
      .ClipRect(10, 10, 40, 40)
      .Rectangle(0, 0, 100, 100);
  ImageListPtr image = ReadPicture(wmf, &body);
  // The leading pop closes the context clipped by clip_1 before the new one opens. Nested contexts
  // would intersect their clips instead of replacing them.
  const std::string second = " pop graphic-context\n"
                             " push defs\n"
                             "  push clip-path clip_2\n"
                             "   push graphic-context\n"
                             "    rectangle 10,10 40,40\n"
                             "   pop graphic-context\n"
                             "  pop clip-path\n"
                             " pop defs\n"
                             " push graphic-context\n"
                             "  clip-path url(#clip_2)\n";
  EXPECT_NE(body.find(second), std::string::npos) << body;
  EXPECT_NE(body.find("clip-path url(#clip_1)"), std::string::npos);
  // The second clip lies inside the first, so the pixels would be the same for replaced and
  // intersected clips; the statements above tell them apart. These points check that clipping
  // happens at all.
  EXPECT_TRUE(IsColor(Pixel(image.get(), 25, 25), 255, 0, 0));
  EXPECT_TRUE(IsColor(Pixel(image.get(), 75, 75), 255, 255, 255));
}

TEST(WMF, RasterOperationsFillOrReport)
{
  std::string body;
  WmfBuilder wmf = Picture();
  wmf.Brush(kSolid, RGB(0, 0, 255))
      .Select(2)
      .PatBlt(0, 0, 50, 50, 0x00FF0062)   // WHITENESS
      .PatBlt(50, 0, 50, 50, 0x00000042)  // BLACKNESS
      .PatBlt(0, 50, 50, 50, 0x00F00021)  // PATCOPY
      .PatBlt(50, 50, 50, 50, 0x005A0049) // PATINVERT
      .PatBlt(50, 50, 10, 10, 0x00123456);
  ::testing::internal::CaptureStdout();
  // The reader prints unsupported operations to standard output while it plays the file, so
  // capturing has to start before the read and end right after it.
  ImageListPtr image = ReadPicture(wmf, &body);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("ipa_rop_draw PATINVERT ROP mode not implemented\n"), std::string::npos);
  // An operation without a known name is reported by its code in hex, without leading zeros.
  EXPECT_NE(printed.find("ipa_rop_draw 0x123456 ROP mode not implemented\n"), std::string::npos);
  // PatBlt takes a width and a height, the statement two corners: 50,0 with size 50 x 50 becomes
  // 50,0 100,50. WHITENESS and BLACKNESS ignore the blue brush, PATCOPY uses it. The white square
  // is checked by its statement, as its pixels would look like the background.
  EXPECT_NE(body.find("fill '#FFFFFF'\n  rectangle 0,0 50,50"), std::string::npos) << body;
  EXPECT_NE(body.find("fill '#000000'\n  rectangle 50,0 100,50"), std::string::npos);
  EXPECT_NE(body.find("fill '#0000FF'\n  rectangle 0,50 50,100"), std::string::npos);
  EXPECT_TRUE(IsColor(Pixel(image.get(), 75, 25), 0, 0, 0));
  EXPECT_TRUE(IsColor(Pixel(image.get(), 25, 75), 0, 0, 255));
}

TEST(WMF, PiesAreWedgesAndChordsAreClosedArcs)
{
  std::string body;
  WmfBuilder wmf = Picture();
  wmf.Brush(kSolid, RGB(255, 0, 0))
      .Select(2)
      .ArcLike(0x081A, 0, 0, 100, 100, 100, 50, 50, 0)  // pie, right to top
      .ArcLike(0x0830, 0, 0, 100, 100, 0, 50, 50, 100); // chord, left to bottom
  ImageListPtr image = ReadPicture(wmf, &body);
  // WMF arcs run counter-clockwise from start to end. The path is written the other way, from the
  // end point (50,0) clockwise to the start (100,50), with sweep flag 1. The pie begins at the
  // centre (50,50); the chord has no centre point, and its Z closes it with a straight line.
  EXPECT_NE(body.find("path 'M50,50L50,0A50,50 0 0 1 100,50Z'"), std::string::npos) << body;
  EXPECT_NE(body.find("path 'M50,100A50,50 0 0 1 0,50Z'"), std::string::npos) << body;
  EXPECT_TRUE(IsColor(Pixel(image.get(), 70, 30), 255, 0, 0));
  EXPECT_TRUE(IsColor(Pixel(image.get(), 30, 30), 255, 255, 255));
  // The chord's line is y = x + 50. (15,80) lies beyond it, since 80 > 65, and about 46 from the
  // centre, so inside the radius of 50. (40,60) is on the inner side, where a pie would have been
  // filled.
  EXPECT_TRUE(IsColor(Pixel(image.get(), 15, 80), 255, 0, 0));
  EXPECT_TRUE(IsColor(Pixel(image.get(), 40, 60), 255, 255, 255));
}

TEST(WMF, TextGetsItsFontSizeAndEscapement)
{
  ScopedException exception;
  const TypeInfo *fonts = GetTypeInfo("*", exception.get());
  // An installed record for either face would be used instead of the fallbacks this test expects,
  // so the test is skipped then.
  for (const TypeInfo *p = fonts; p != nullptr; p = p->next)
    if (p->family != nullptr &&
        (LocaleCompare(p->family, "Arial") == 0 || LocaleCompare(p->family, "Courier New") == 0))
      GTEST_SKIP() << "a font record answers the faces by name";
  std::string body;
  WmfBuilder wmf = Picture();
  wmf.Font("Arial", 20, 700, 900)
      .Select(2)
      .TextOut(50, 50, "Hi")
      .Font("Courier", 20)
      .Select(3)
      .TextOut(10, 10, "Lo");
  ImageListPtr image = ReadPicture(wmf, &body);
  // The fallbacks are PostScript fonts, drawn by their installed faces where
  // the URW faces that serve them are installed.
  const bool urw = GetTypeInfo("Nimbus-Sans-Bold", exception.get()) != nullptr &&
                   GetTypeInfo("Nimbus-Roman-Regular", exception.get()) != nullptr;
  const std::string sans_bold = urw ? "Nimbus-Sans-Bold" : "Helvetica-Bold";
  const std::string roman = urw ? "Nimbus-Roman-Regular" : "Times-Roman";
  // Arial at weight 700 without a record of its own: the bold sans fallback.
  EXPECT_NE(body.find("font '" + sans_bold + "'\n"), std::string::npos) << body;
  // Escapement 900 (90 degrees counter-clockwise) turns the y-down text by 270.
  EXPECT_NE(body.find("rotate 270\n  text 0,0 'Hi'"), std::string::npos) << body;
  // "Courier" is looked for as "Courier New", which the fallback table lacks.
  EXPECT_NE(body.find("font '" + roman + "'\n"), std::string::npos) << body;
  // Searches from the second font onwards, since the first text does have a rotation. The second
  // font has no escapement and must not inherit it.
  EXPECT_EQ(body.find("rotate", body.find("'" + roman + "'")), std::string::npos);
  // The point size makes the text as high as the font's 20 units.
  EXPECT_NE(body.find("font-size 1"), std::string::npos);
}

TEST(WMF, GhostscriptTextRunsOfOneReadShareOneBound)
{
  // Where no installed face serves Helvetica, each text record is measured and
  // drawn by Ghostscript runs, and the runs of the whole read share one bound.
  ScopedException lookup;
  for (const TypeInfo *p = GetTypeInfo("*", lookup.get()); p != nullptr; p = p->next)
    if (p->family != nullptr && LocaleCompare(p->family, "Nimbus Sans") == 0)
      GTEST_SKIP() << "an installed face serves Helvetica: " << p->name;
  WmfBuilder wmf = Picture();
  wmf.Font("Helvetica", 20).Select(2);
  // The lines run from y = 10 to y = 88, so they stay inside the 100-unit picture.
  for (int i = 0; i < 40; i++)
    wmf.TextOut(10, 10 + 2 * i, "Hi");
  const Bytes bytes = wmf.Build();
  // The EMF reader takes an old metafile the libwmf way.
  for (const char *tag : {"WMF", "EMF"})
  {
    SCOPED_TRACE(tag);
    // A bound of 0 makes the first Ghostscript run fail. The scope is a named object made anew for
    // each tag, so it covers the whole Decode and nothing carries over to the next one.
    const PostScriptTextScope no_ghostscript(0);
    ScopedException exception;
    EXPECT_EQ(Decode(tag, bytes, exception.get()), nullptr);
    EXPECT_EQ(exception.record.severity, ResourceLimitError);
    EXPECT_EQ(exception.reason(), "TooManyPostscriptTextLines");
  }
}

TEST(WMF, TextOfAReadStartsAtMostOneGhostscriptRun)
{
  // Six text records in the usual Windows faces, each measured and drawn.
  WmfBuilder wmf = Picture();
  wmf.Font("Arial", 12).Select(2).TextOut(5, 5, "Arial").TextOut(5, 20, "again");
  wmf.Font("Times New Roman", 12, 700).Select(3).TextOut(5, 35, "Times");
  wmf.Font("Courier New", 12, 400, 0, true, true).Select(4).TextOut(5, 50, "Courier");
  wmf.Font("Helvetica", 12).Select(5).TextOut(5, 65, "Helvetica");
  wmf.Font("Symbol", 12).Select(6).TextOut(5, 80, "abc");
  const Bytes bytes = wmf.Build();
  // The EMF reader takes an old metafile the libwmf way.
  for (const char *tag : {"WMF", "EMF"})
  {
    SCOPED_TRACE(tag);
    // With a bound of 1, a second run anywhere in the read would raise the resource limit error,
    // so the six records have to share a single run or need none.
    const PostScriptTextScope one_run(1);
    ScopedException exception;
    ImageListPtr image = Decode(tag, bytes, exception.get());
    ASSERT_NE(image, nullptr) << exception.reason() << " " << exception.description();
    // Checked besides the image, because a limit that was hit could be recorded while an image is
    // still returned.
    EXPECT_NE(exception.record.severity, ResourceLimitError);
    // The text is drawn: dark pixels where the first line stands.
    unsigned long dark = 0;
    // The 40 x 20 area covers the first line, placed at (5,5) with a height of 12. Counting dark
    // pixels avoids depending on exact glyph shapes, which differ between installed faces.
    for (long y = 0; y < 20; y++)
      for (long x = 0; x < 40; x++)
        dark += Pixel(image.get(), x, y).red < 128 ? 1 : 0;
    EXPECT_GT(dark, 10u);
  }
}

TEST(WMF, ShapesRenderWhereTheyAreDrawn)
{
  WmfBuilder wmf = Picture();
  wmf.Brush(kSolid, RGB(255, 0, 0))
      .Select(2)
      .Rectangle(10, 10, 40, 40)
      .Brush(kSolid, RGB(0, 0, 255))
      .Select(3)
      .Ellipse(50, 50, 90, 90)
      .Pen(kPenSolid, 4, RGB(0, 128, 0))
      .Select(4)
      .MoveTo(10, 70)
      .LineTo(40, 70);
  ImageListPtr image = ReadPicture(wmf);
  EXPECT_TRUE(IsColor(Pixel(image.get(), 25, 25), 255, 0, 0));
  EXPECT_TRUE(IsColor(Pixel(image.get(), 70, 70), 0, 0, 255));
  // The ellipse has its centre at (70,70) and a radius of 20; (52,52) is about 25.5 away, although
  // it lies inside the bounding box.
  EXPECT_TRUE(IsColor(Pixel(image.get(), 52, 52), 255, 255, 255)); // outside the ellipse
  // A pen 4 wide centred on y = 70 covers about 68 to 72, so y = 70 is green and y = 75 is
  // untouched.
  EXPECT_TRUE(IsColor(Pixel(image.get(), 25, 70), 0, 128, 0));
  EXPECT_TRUE(IsColor(Pixel(image.get(), 25, 75), 255, 255, 255));
}

// libwmf's own SVG device (wmf2svg) drawn by sharp, against our rendering of
// the same file: equal but for anti-aliased edges.
TEST(WMF, AgreesWithWmf2svgRenderedBySharp)
{
  const char *home = std::getenv("HOME");
  const std::string modules =
      std::string(home != nullptr ? home : "") + "/.cache/pictorvane-peers/node_modules";
  // Both tools are probed first, so a machine without them skips the test instead of failing it.
  if (!coder_fixtures::RunTool("command -v wmf2svg >/dev/null") ||
      !coder_fixtures::RunTool("NODE_PATH='" + modules + "' node -e \"require('sharp')\""))
    GTEST_SKIP() << "wmf2svg or node with sharp is not installed";
  WmfBuilder wmf = Picture();
  wmf.Brush(kSolid, RGB(255, 0, 0))
      .Select(2)
      .Rectangle(10, 10, 40, 40)
      .Brush(kSolid, RGB(0, 0, 255))
      .Select(3)
      .Ellipse(50, 50, 90, 90)
      .Polygon({10, 90, 25, 55, 40, 90})
      .Pen(kPenSolid, 4, RGB(0, 128, 0))
      .Select(4)
      .MoveTo(50, 20)
      .LineTo(90, 20)
      .MoveTo(50, 35)
      .LineTo(90, 45);
  // No polyline: wmf2svg writes its polylines without "fill:none", so SVG
  // renderers fill them black.
  const Bytes bytes = wmf.Build();
  ImageListPtr ours = ReadPicture(wmf);
  ASSERT_NE(ours, nullptr);
  TempDir file_dir;
  const std::string file = file_dir.File("file.wmf"), svg = file_dir.File("svg.svg"),
                    raw = file_dir.File("raw.rgb"), script = file_dir.File("script.js");
  coder_fixtures::WriteBytes(file, bytes);
  // The SVG is stretched to our exact size, laid on white and stripped of alpha, which leaves
  // three bytes per pixel in the same layout as our samples. A failure exits with 1, so that
  // RunTool reports it.
  coder_fixtures::WriteBytes(script,
                             "const sharp = require('sharp');\n"
                             "const fs = require('fs');\n"
                             "const [svg, out, w, h] = process.argv.slice(2);\n"
                             "sharp(svg, {density: 72}).resize(+w, +h, {fit: 'fill'})\n"
                             "  .flatten({background: '#ffffff'}).removeAlpha().raw().toBuffer()\n"
                             "  .then(data => fs.writeFileSync(out, data))\n"
                             "  .catch(e => { console.error(e); process.exit(1); });\n");
  ASSERT_TRUE(coder_fixtures::RunTool("wmf2svg -o '" + svg + "' '" + file + "'"));
  ASSERT_TRUE(coder_fixtures::RunTool("NODE_PATH='" + modules + "' node '" + script + "' '" + svg +
                                      "' '" + raw + "' " + std::to_string(ours->columns) + " " +
                                      std::to_string(ours->rows)));
  const Bytes theirs = coder_fixtures::ReadBytes(raw);
  // Has to hold before the loop below, which indexes this buffer by the size of our samples.
  ASSERT_EQ(theirs.size(), 3 * ours->columns * ours->rows);
  const Bytes samples = coder_fixtures::Samples(ours.get());
  unsigned long far = 0;
  double total = 0.0;
  for (std::size_t i = 0; i < samples.size(); i++)
  {
    // The bytes are promoted to int, so the difference can be negative before abs without
    // wrapping.
    const int difference = std::abs(samples[i] - theirs[i]);
    total += difference;
    far += difference > 128 ? 1 : 0;
  }
  // Edges anti-aliased differently stay within a pixel of each shape.
  EXPECT_LT(total / static_cast<double>(samples.size()), 6.0);
  // At most 2% of the samples may differ by more than half the range: for 100 x 100 pixels, fewer
  // than 600 of 30000. The mean catches a small shift everywhere, this count a shape that is
  // missing or misplaced.
  EXPECT_LT(far, samples.size() / 50);
}
} // namespace
