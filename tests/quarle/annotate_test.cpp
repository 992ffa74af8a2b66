// Text annotation and measuring: metrics of an outline font, the placement of
// lines by gravity and alignment, the renderers' failures, character decoding
// and the text primitive of drawings. Placement is compared with metrics and
// with other renderings, never with stored glyph pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/common/draw_fixture.h"
#include "quarle/annotate.h"
#include "quarle/quarle.h"
#include "quarle/type.h"

namespace
{
using fixture::Canvas;
using fixture::Description;
using fixture::PixelAt;
using fixture::Reason;
using fixture::Rgba;

const char kFontFile[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// A leading '@' makes the font setting a file path, so these tests do not depend on which fonts
// are configured.
const std::string kFont = std::string("@") + kFontFile;

// Builds default settings with the test font and an opaque black fill. The returned pointer owns
// them, so a temporary passed as TextSettings(...).get() lives until the end of that full
// expression, long enough for the call.
DrawInfoPtr TextSettings(const std::string &text, double pointsize = 24.0)
{
  DrawInfoPtr draw_info(CloneDrawInfo(nullptr, nullptr));
  CloneString(&draw_info->font, kFont.c_str());
  CloneString(&draw_info->text, text.c_str());
  draw_info->pointsize = pointsize;
  draw_info->fill = Rgba(0, 0, 0);
  return draw_info;
}

// The smallest rectangle holding every pixel that is not the background.
struct Ink
{
  // The corners are inclusive pixel positions, and -1 in x1 marks a box without ink. A single
  // inked pixel at (3, 4) gives 3, 4, 3, 4.
  long x1 = -1, y1 = -1, x2 = -1, y2 = -1;
  bool empty() const { return x1 < 0; }
};

// Compares colour only and ignores opacity. A faint antialiased edge pixel counts as ink, which is
// one reason why the placement tests allow two pixels of difference.
Ink InkBox(const Image *image, PixelPacket background = Rgba(255, 255, 255))
{
  Ink ink;
  for (long y = 0; y < static_cast<long>(image->rows); y++)
    for (long x = 0; x < static_cast<long>(image->columns); x++)
    {
      const PixelPacket p = PixelAt(image, x, y);
      if (p.red == background.red && p.green == background.green && p.blue == background.blue)
        continue;
      // The first inked pixel sets all four sides; otherwise the minimum would stay at the -1 that
      // means empty.
      if (ink.empty())
        ink = {x, y, x, y};
      ink.x1 = std::min(ink.x1, x);
      ink.y1 = std::min(ink.y1, y);
      ink.x2 = std::max(ink.x2, x);
      ink.y2 = std::max(ink.y2, y);
    }
  return ink;
}

// An exact comparison of colours, without tolerance and without opacity. Images of different size
// are unequal, and that check must come first because the loops read both images up to the size of
// the first.
bool SamePixels(const Image *a, const Image *b)
{
  if (a->columns != b->columns || a->rows != b->rows)
    return false;
  for (long y = 0; y < static_cast<long>(a->rows); y++)
    for (long x = 0; x < static_cast<long>(a->columns); x++)
    {
      const PixelPacket p = PixelAt(a, x, y), q = PixelAt(b, x, y);
      if (p.red != q.red || p.green != q.green || p.blue != q.blue)
        return false;
    }
  return true;
}

TEST(Annotate, MetricsOfAnOutlineFontArePositiveAndGrowWithTheText)
{
  auto image = Canvas(10, 10);
  TypeMetric one, two;
  ASSERT_TRUE(GetTypeMetrics(image.get(), TextSettings("Hello").get(), &one));
  ASSERT_TRUE(GetTypeMetrics(image.get(), TextSettings("Hello Hello").get(), &two));
  EXPECT_GT(one.ascent, 0.0);
  EXPECT_LT(one.descent, 0.0);
  EXPECT_GT(one.width, 0.0);
  EXPECT_GT(one.height, 0.0);
  EXPECT_GT(one.max_advance, 0.0);
  // At the default density one point is one pixel, so 24 points give 24 pixels per em. With
  // density 144 below, the size is 24 * 144 / 72 = 48.
  EXPECT_EQ(one.pixels_per_em.x, 24.0);
  EXPECT_GT(one.underline_thickness, 0.0);
  EXPECT_LT(one.underline_position, 0.0);
  // The longer text holds the word twice and a space, so it must be wider than two words.
  EXPECT_GT(two.width, 2.0 * one.width);
  // The bounds cover the ink of the whole line.
  EXPECT_GT(two.bounds.x2, one.bounds.x2);
  EXPECT_LE(one.bounds.x2, one.width + 1.0);
  // Measuring draws nothing.
  EXPECT_TRUE(InkBox(image.get()).empty());
  // Twice the density is twice the size.
  DrawInfoPtr dense = TextSettings("Hello");
  CloneString(&dense->density, "144");
  TypeMetric large;
  ASSERT_TRUE(GetTypeMetrics(image.get(), dense.get(), &large));
  EXPECT_EQ(large.pixels_per_em.x, 48.0);
  // The advances need not scale exactly with the size, hence two pixels of tolerance.
  EXPECT_NEAR(large.width, 2.0 * one.width, 2.0);
}

TEST(Annotate, CenterGravityCentresTheLineOnTheGeometry)
{
  auto image = Canvas(200, 100);
  DrawInfoPtr draw_info = TextSettings("Centre");
  draw_info->gravity = CenterGravity;
  TypeMetric metrics;
  ASSERT_TRUE(GetTypeMetrics(image.get(), draw_info.get(), &metrics));
  ASSERT_TRUE(AnnotateImage(image.get(), draw_info.get()));
  // The line starts half its width left of the middle. The descent is negative, so with ascent 22
  // and descent -6 the baseline is 50 + 8 = 58 and the line reaches from 36 to 64, which is
  // centred on 50.
  const double x = 100 - metrics.width / 2.0;
  const double y = 50 + (metrics.ascent + metrics.descent) / 2.0;
  const Ink ink = InkBox(image.get());
  ASSERT_FALSE(ink.empty());
  EXPECT_NEAR(ink.x1, x + metrics.bounds.x1, 2.0);
  EXPECT_NEAR(ink.x2, x + metrics.bounds.x2, 2.0);
  // Bounds are measured upward from the baseline while image rows count downward. The top of the
  // ink is therefore the baseline less bounds.y2, and the bottom is the baseline less bounds.y1.
  EXPECT_NEAR(ink.y1, y - metrics.bounds.y2, 2.0);
  EXPECT_NEAR(ink.y2, y - metrics.bounds.y1, 2.0);
}

TEST(Annotate, NorthWestLinesLieOneLineHeightApart)
{
  auto both = Canvas(120, 120);
  // The text holds a backslash and an 'n', not a newline character. AnnotateImage turns the pair
  // into a line break.
  DrawInfoPtr draw_info = TextSettings("Ag\\nAg");
  CloneString(&draw_info->geometry, "+10+30");
  ASSERT_TRUE(AnnotateImage(both.get(), draw_info.get()));
  TypeMetric metrics;
  ASSERT_TRUE(GetTypeMetrics(both.get(), TextSettings("Ag").get(), &metrics));
  // Subtracting the negative descent adds it: ascent 22 and descent -6 give a step of 28. The step
  // is cut to whole pixels, and the exact comparison below holds only if the layout advances by
  // the same amount.
  const long h = static_cast<long>(metrics.ascent - metrics.descent);
  auto apart = Canvas(120, 120);
  for (long line = 0; line < 2; line++)
  {
    DrawInfoPtr one = TextSettings("Ag");
    // With a step of 28 the two single lines go to +10+30 and +10+58.
    const std::string geometry = "+10+" + std::to_string(30 + line * h);
    CloneString(&one->geometry, geometry.c_str());
    ASSERT_TRUE(AnnotateImage(apart.get(), one.get()));
  }
  EXPECT_TRUE(SamePixels(both.get(), apart.get()));
  // The offset is the first baseline: the ink rises above Y.
  EXPECT_LT(InkBox(both.get()).y1, 30);
}

TEST(Annotate, GravityPlacesTheLineOnTheGeometry)
{
  // The baseline origin of one line of "Ag" on a 200x100 image at +10+25. The
  // South family sets the lowest point of the text (baseline less descent)
  // on the bottom less Y.
  struct Case
  {
    GravityType gravity;
    double x, y; // from the width w, ascent a and descent d
  };
  const double W = 200, H = 100, X = 10, Y = 25;
  auto image = Canvas(200, 100);
  TypeMetric m;
  ASSERT_TRUE(GetTypeMetrics(image.get(), TextSettings("Ag").get(), &m));
  const double w = m.width, a = m.ascent, d = m.descent;
  // X moves the line right from the left edge or the middle, but inward from the right edge. With
  // a width of 40, North starts at 100 + 10 - 20 = 90 and East at 200 - 10 - 40 = 150. Y likewise
  // moves down from the top or the middle and up from the bottom.
  const Case cases[] = {
      {NorthWestGravity, X, Y},
      {NorthGravity, W / 2 + X - w / 2, Y},
      {WestGravity, X, H / 2 + Y + (a + d) / 2},
      {CenterGravity, W / 2 + X - w / 2, H / 2 + Y + (a + d) / 2},
      {EastGravity, W - X - w, H / 2 + Y + (a + d) / 2},
      {SouthWestGravity, X, H - Y + d},
      {SouthGravity, W / 2 + X - w / 2, H - Y + d},
      {SouthEastGravity, W - X - w, H - Y + d},
  };
  for (const Case &c : cases)
  {
    // Each case gets a fresh canvas, since ink from an earlier one would widen the measured box.
    auto canvas = Canvas(200, 100);
    DrawInfoPtr draw_info = TextSettings("Ag");
    draw_info->gravity = c.gravity;
    CloneString(&draw_info->geometry, "+10+25");
    ASSERT_TRUE(AnnotateImage(canvas.get(), draw_info.get()));
    const Ink ink = InkBox(canvas.get());
    ASSERT_FALSE(ink.empty()) << c.gravity;
    EXPECT_NEAR(ink.x1, c.x + m.bounds.x1, 2.0) << c.gravity;
    EXPECT_NEAR(ink.x2, c.x + m.bounds.x2, 2.0) << c.gravity;
    EXPECT_NEAR(ink.y1, c.y - m.bounds.y2, 2.0) << c.gravity;
    EXPECT_NEAR(ink.y2, c.y - m.bounds.y1, 2.0) << c.gravity;
    // Relies on the order of the enumeration: of the gravities in the table, only the three South
    // ones compare at or above SouthWestGravity. Their descender must end above row 75 and no more
    // than three rows away from it.
    if (c.gravity >= SouthWestGravity)
    {
      EXPECT_LT(ink.y2, H - Y) << c.gravity;
      EXPECT_GE(ink.y2, H - Y - 3) << c.gravity;
    }
  }
}

// With South gravity the last line rests at the Y offset from the bottom and the earlier line is
// pushed up by one line height. Offsets 5 and 5 + h drawn singly must give the same pixels.
TEST(Annotate, SouthGravityStacksTheLinesAboveTheLast)
{
  TypeMetric metrics;
  auto both = Canvas(120, 100);
  ASSERT_TRUE(GetTypeMetrics(both.get(), TextSettings("Ag").get(), &metrics));
  const long h = static_cast<long>(metrics.ascent - metrics.descent);
  DrawInfoPtr draw_info = TextSettings("Ag\\nAg");
  draw_info->gravity = SouthGravity;
  CloneString(&draw_info->geometry, "+0+5");
  ASSERT_TRUE(AnnotateImage(both.get(), draw_info.get()));
  auto apart = Canvas(120, 100);
  for (long line = 0; line < 2; line++)
  {
    DrawInfoPtr one = TextSettings("Ag");
    one->gravity = SouthGravity;
    const std::string geometry = "+0+" + std::to_string(5 + line * h);
    CloneString(&one->geometry, geometry.c_str());
    ASSERT_TRUE(AnnotateImage(apart.get(), one.get()));
  }
  EXPECT_TRUE(SamePixels(both.get(), apart.get()));
}

// Once an alignment is set, the geometry is a plain point counted from the top left, and the
// alignment says which part of the line sits on it. SouthEastGravity is set as well to show that
// it no longer has a say.
TEST(Annotate, AlignmentReplacesGravity)
{
  struct Case
  {
    AlignType align;
    double shift; // times the width
  } cases[] = {{LeftAlign, 0.0}, {CenterAlign, 0.5}, {RightAlign, 1.0}};
  for (const Case &c : cases)
  {
    auto image = Canvas(200, 60);
    DrawInfoPtr draw_info = TextSettings("Line");
    draw_info->gravity = SouthEastGravity;
    draw_info->align = c.align;
    CloneString(&draw_info->geometry, "+100+40");
    TypeMetric metrics;
    ASSERT_TRUE(GetTypeMetrics(image.get(), draw_info.get(), &metrics));
    ASSERT_TRUE(AnnotateImage(image.get(), draw_info.get()));
    const Ink ink = InkBox(image.get());
    EXPECT_NEAR(ink.x1, 100 - c.shift * metrics.width + metrics.bounds.x1, 2.0) << c.align;
    EXPECT_NEAR(ink.y2, 40 - metrics.bounds.y1, 2.0) << c.align;
  }
}

TEST(Annotate, UndercolourBoxAndTransparentFill)
{
  auto image = Canvas(120, 60);
  DrawInfoPtr draw_info = TextSettings("Box");
  CloneString(&draw_info->geometry, "+20+40");
  // A fully transparent fill paints no glyphs, so ink found after the undercolour is set can only
  // be the box behind the text.
  draw_info->fill.opacity = FullyTransparent;
  ASSERT_TRUE(AnnotateImage(image.get(), draw_info.get()));
  EXPECT_TRUE(InkBox(image.get()).empty());
  draw_info->undercolor = Rgba(255, 0, 0);
  ASSERT_TRUE(AnnotateImage(image.get(), draw_info.get()));
  const Ink ink = InkBox(image.get());
  ASSERT_FALSE(ink.empty());
  // Samples one pixel in from the corner, so that a partly covered edge pixel does not decide the
  // colour.
  EXPECT_EQ(PixelAt(image.get(), ink.x1 + 1, ink.y1 + 1), Rgba(255, 0, 0));
  EXPECT_LE(ink.y1, 40 - 20); // the box starts at the ascent above the baseline
}

TEST(Annotate, RendererFailuresAreRecorded)
{
  auto image = Canvas(20, 20);
  // A font name in the X11 form with a leading '-' is sent to the X11 renderer, which reports
  // failure on the image instead of falling back to another font.
  DrawInfoPtr x11 = TextSettings("text");
  CloneString(&x11->font, "-misc-fixed-medium-r-normal--13-*");
  EXPECT_FALSE(AnnotateImage(image.get(), x11.get()));
  EXPECT_EQ(image->exception.severity, MissingDelegateError);
  EXPECT_EQ(Reason(image.get()), "XWindowLibraryIsNotAvailable");

  // A fresh canvas keeps the exception recorded by the previous case out of this check.
  auto missing = Canvas(20, 20);
  DrawInfoPtr no_file = TextSettings("text");
  CloneString(&no_file->font, "@/nonexistent/font.ttf");
  TypeMetric metrics;
  EXPECT_FALSE(GetTypeMetrics(missing.get(), no_file.get(), &metrics));
  EXPECT_EQ(Reason(missing.get()), "UnableToReadFont");

  // Empty text returns false but records no exception, so a caller cannot take a false result to
  // mean that a reason is waiting on the image.
  auto empty = Canvas(20, 20);
  EXPECT_FALSE(AnnotateImage(empty.get(), TextSettings("").get()));
  EXPECT_EQ(empty->exception.severity, UndefinedException);
}

// Calls the FreeType renderer directly to pass the encoding name itself. An unfamiliar name still
// renders, whereas BIG5 and SJIScode ask for character maps this face does not have, and they fail
// with a recorded reason.
TEST(Annotate, EncodingNamesSelectTheFontsCharacterMap)
{
  struct Case
  {
    const char *encoding;
    bool ok;
  } cases[] = {{"Unicode", true},       {"unicode", true}, {"AppleRoman", true},
               {"SomethingElse", true}, {"BIG5", false},   {"SJIScode", false}};
  for (const Case &c : cases)
  {
    auto image = Canvas(10, 10);
    DrawInfoPtr draw_info = TextSettings("abc");
    PointInfo offset{0, 0};
    TypeMetric metrics;
    EXPECT_EQ(RenderTextFreeType(image.get(), draw_info.get(), c.encoding, &offset, &metrics), c.ok)
        << c.encoding;
    if (!c.ok)
    {
      EXPECT_EQ(Reason(image.get()), "UnrecognizedFontEncoding") << c.encoding;
    }
  }
}

// Checks that UTF-8 is decoded to whole code points and that one malformed byte switches the
// entire text to one code per byte. The bytes c3 a9 give (3 << 6) + 0x29 = 0xe9 on their own, but
// with a stray c3 after them even this valid pair is split into 0xc3 and 0xa9.
TEST(Annotate, CharacterDecoding)
{
  struct Case
  {
    std::string text;
    std::vector<std::uint32_t> codes;
  } cases[] = {
      {"ab", {'a', 'b'}},
      {"\xc3\xa9t\xc3\xa9", {0xe9, 't', 0xe9}},
      {"\xe2\x82\xac", {0x20ac}},
      {"\xf0\x9f\x98\x80!", {0x1f600, '!'}}, // beyond 16 bits, kept whole
      {"a\xffz", {'a', 0xff, 'z'}},          // one bad byte: the line byte by byte
      {"\xc3\xa9\xc3", {0xc3, 0xa9, 0xc3}},  // a cut sequence at the end
      {"\xe2\x82", {0xe2, 0x82}},
  };
  for (const Case &c : cases)
  {
    // The count is the only length the caller gets. The array belongs to the caller, who releases
    // it after each case.
    std::size_t count = 0;
    std::uint32_t *codes = ConvertUTF8Text(c.text.c_str(), &count);
    ASSERT_NE(codes, nullptr);
    EXPECT_EQ(std::vector<std::uint32_t>(codes, codes + count), c.codes) << c.text;
    ReleaseMemory(&codes);
  }
  // Starts at 7 to show that empty text sets the count to 0 and does not merely leave it alone.
  // The result is null, so there is nothing to release.
  std::size_t count = 7;
  EXPECT_EQ(ConvertUTF8Text("", &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ConvertByteText(nullptr, &count), nullptr);
  // A two-byte character is packed, not translated to Unicode: lead 0x82 and trail 0xa0 become
  // (0x82 << 8) + 0xa0 = 0x82a0.
  std::uint32_t *sjis = ConvertSJISText("a\x82\xa0", &count);
  ASSERT_NE(sjis, nullptr);
  EXPECT_EQ(std::vector<std::uint32_t>(sjis, sjis + count),
            (std::vector<std::uint32_t>{'a', 0x82a0}));
  ReleaseMemory(&sjis);
  std::size_t used = 0;
  // The length of 1 tells the decoder that the lead byte has no trail byte, so it must return -1
  // without reading further.
  EXPECT_EQ(DecodeSJISChar(reinterpret_cast<const unsigned char *>("\x82"), 1, &used), -1);
  // The lead byte f8 would open a five-byte sequence. It is refused even though its four
  // continuation bytes are present, because UTF-8 ends at four bytes.
  EXPECT_EQ(
      DecodeUTF8Char(reinterpret_cast<const unsigned char *>("\xf8\x80\x80\x80\x80"), 5, &used),
      -1);
}

TEST(Annotate, InvalidUTF8RendersTheLineByteByByte)
{
  // Latin-1 bytes: "é" as one byte measures as the code point U+00E9.
  auto image = Canvas(10, 10);
  TypeMetric latin1, utf8;
  // The lone byte e9 is malformed as UTF-8, so this line is read byte by byte and yields the same
  // four codes as the well-formed spelling below.
  ASSERT_TRUE(GetTypeMetrics(image.get(), TextSettings("caf\xe9").get(), &latin1));
  ASSERT_TRUE(GetTypeMetrics(image.get(), TextSettings("caf\xc3\xa9").get(), &utf8));
  EXPECT_DOUBLE_EQ(latin1.width, utf8.width);
}

// Each parenthesis and backslash gets a backslash in front. Without it a ')' in the text would
// close the PostScript string and the words after it would run as operators.
TEST(Annotate, EscapeParenthesesGuardsPostScriptStrings)
{
  char *escaped = EscapeParentheses("a(b)\\c) show (x");
  ASSERT_NE(escaped, nullptr);
  EXPECT_STREQ(escaped, "a\\(b\\)\\\\c\\) show \\(x");
  ReleaseMemory(&escaped);
  // Each of the 5000 characters doubles, so the result needs 10000 bytes and a terminator. The
  // buffer has to be sized from the input, not fixed.
  const std::string long_text(5000, '(');
  escaped = EscapeParentheses(long_text.c_str());
  EXPECT_EQ(std::strlen(escaped), 10000u); // never cut
  ReleaseMemory(&escaped);
}

// The file holds a row of W's, so reading it would draw something plainly different from its path.
// The process number in the name keeps parallel runs apart.
TEST(Annotate, TextPrimitiveTakesAnAtLiterally)
{
  const std::string path = ::testing::TempDir() + "annotate_at_" + std::to_string(getpid());
  {
    // The inner block closes the stream, so the content is on disk before the text is drawn.
    std::ofstream out(path);
    out << "WWWWWWWWWWWWWWWW";
  }
  const std::string text = "@" + path;
  auto drawn = Canvas(400, 40);
  ASSERT_TRUE(
      fixture::Draw(drawn.get(), "font '" + kFont + "' font-size 12 text 2,20 '" + text + "'"));
  auto literal = Canvas(400, 40);
  DrawInfoPtr settings = TextSettings(text, 12.0);
  CloneString(&settings->geometry, "+2+20");
  // Verbatim mode draws the '@' and the path as characters, which makes it the reference for the
  // primitive. The geometry +2+20 matches the primitive's point 2,20.
  ASSERT_TRUE(AnnotateImageText(literal.get(), settings.get(), AnnotateTextMode::Verbatim));
  EXPECT_TRUE(SamePixels(drawn.get(), literal.get()));
  // A caller's argument still reads the file.
  auto expanded = Canvas(400, 40);
  ASSERT_TRUE(AnnotateImage(expanded.get(), settings.get()));
  EXPECT_FALSE(SamePixels(expanded.get(), literal.get()));
  std::remove(path.c_str());
}

TEST(Annotate, InkBoxMatchesPillow)
{
  // Looks for the library through the same interpreter that is used below, and skips the test when
  // the import fails.
  if (std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "Pillow is not installed";
  const std::string text = "Hello, World";
  // The program is passed to the shell inside double quotes, so the Python code must keep to
  // single quotes. Anchor 'ls' puts the left end of the baseline at (20, 40), the same origin as
  // +20+40. The image is inverted because getbbox looks for non-zero pixels and the background is
  // white.
  const std::string command = std::string("/usr/bin/python3 -c \"") +
                              "from PIL import Image, ImageDraw, ImageFont\n"
                              "f = ImageFont.truetype('" +
                              kFontFile +
                              "', 24)\n"
                              "im = Image.new('L', (300, 60), 255)\n"
                              "ImageDraw.Draw(im).text((20, 40), '" +
                              text +
                              "', font=f, fill=0, anchor='ls')\n"
                              "from PIL import ImageOps\n"
                              "print(*ImageOps.invert(im).getbbox())\"";
  std::FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  long box[4] = {0, 0, 0, 0};
  const int read = std::fscanf(pipe, "%ld %ld %ld %ld", &box[0], &box[1], &box[2], &box[3]);
  pclose(pipe);
  // Four numbers read proves that the script ran to its end; a failed script prints none and must
  // not be compared as a box of zeros.
  ASSERT_EQ(read, 4);
  auto image = Canvas(300, 60);
  DrawInfoPtr draw_info = TextSettings(text);
  CloneString(&draw_info->geometry, "+20+40");
  ASSERT_TRUE(AnnotateImage(image.get(), draw_info.get()));
  const Ink ink = InkBox(image.get());
  // Pillow's box ends one past the last pixel.
  EXPECT_NEAR(ink.x1, box[0], 2);
  EXPECT_NEAR(ink.y1, box[1], 2);
  EXPECT_NEAR(ink.x2 + 1, box[2], 2);
  EXPECT_NEAR(ink.y2 + 1, box[3], 2);
}
// The text closes a PostScript string, names an operator and ends in a backslash. It draws as
// plain text only if the renderer escapes it before building the program.
TEST(Annotate, PostScriptRendererDrawsThroughGhostscript)
{
  if (std::system("gs --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "Ghostscript is not installed";
  auto image = Canvas(300, 60);
  DrawInfoPtr draw_info = TextSettings("a) show (b\\", 20.0);
  CloneString(&draw_info->font, "Helvetica");
  PointInfo offset{10, 40};
  TypeMetric metrics;
  ASSERT_TRUE(RenderTextPostScript(image.get(), draw_info.get(), &offset, &metrics))
      << Reason(image.get());
  // The expected metrics follow from the 20 point size alone: the ascent equals it and the descent
  // is a fifth of it below the baseline.
  EXPECT_EQ(metrics.ascent, 20.0);
  EXPECT_EQ(metrics.descent, -4.0);
  EXPECT_GT(metrics.width, 0.0);
  const Ink ink = InkBox(image.get());
  ASSERT_FALSE(ink.empty());
  // The origin is (10, 40). Two pixels to the left and eight below leave room for side bearings
  // and for the parentheses, which reach under the baseline.
  EXPECT_GE(ink.x1, 8);
  EXPECT_LE(ink.y2, 48);
  // A font name that is no PostScript name never reaches the program.
  auto refused = Canvas(20, 20);
  CloneString(&draw_info->font, "Helvetica) show (x");
  EXPECT_FALSE(RenderTextPostScript(refused.get(), draw_info.get(), &offset, &metrics));
  EXPECT_EQ(Reason(refused.get()), "UnableToReadFont");
}

TEST(Annotate, TheDefaultFontIsAnInstalledFaceNotGhostscript)
{
  ScopedException exception;
  // Where such a face is installed the default is not DejaVu Sans, and the comparison of widths
  // below would not hold.
  if (GetTypeInfoByFamily(nullptr, NormalStyle, NormalStretch, 400, exception.get()) != nullptr)
    GTEST_SKIP() << "an Arial or Helvetica face is installed and is the default";
  // No Ghostscript run is allowed: the default font must not need one.
  const PostScriptTextScope no_ghostscript(0);
  auto image = Canvas(200, 60);
  DrawInfoPtr plain = TextSettings("Hello");
  // A null source clears the font, so the lookup has to choose the default by itself.
  CloneString(&plain->font, nullptr);
  TypeMetric metrics, dejavu;
  ASSERT_TRUE(GetTypeMetrics(image.get(), plain.get(), &metrics)) << Reason(image.get());
  ASSERT_TRUE(GetTypeMetrics(image.get(), TextSettings("Hello").get(), &dejavu));
  // Equal width and descent show that the face picked by default is the one the test font file
  // holds.
  EXPECT_EQ(metrics.width, dejavu.width);
  EXPECT_EQ(metrics.descent, dejavu.descent);
  CloneString(&plain->geometry, "+10+40");
  ASSERT_TRUE(AnnotateImage(image.get(), plain.get())) << Reason(image.get());
  EXPECT_FALSE(InkBox(image.get()).empty());
}

// Writes a type configuration that maps Times-Roman to the DejaVu Serif file, points the font path
// at it and expects the same metrics as when that file is named directly. Ghostscript is barred,
// so a match cannot come from there.
TEST(Annotate, APostScriptNameTheTypeConfigurationMapsUsesItsFace)
{
  const std::string folder = ::testing::TempDir() + "annotate_types_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // The temporary stream is destroyed at the end of the statement, so the file is complete before
  // the configuration is read.
  std::ofstream(folder + "/type.qrl")
      << "<?xml version=\"1.0\"?>\n<typemap>\n  <type name=\"Times-Roman\" family=\"Times\" "
         "glyphs=\"/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf\" />\n</typemap>\n";
  const char *saved = std::getenv("QUARLE_FONT_PATH");
  // The value is copied because setenv may invalidate the string that getenv returned. Later the
  // old pointer serves only to tell whether the variable was set.
  const std::string saved_path = saved != nullptr ? saved : "";
  setenv("QUARLE_FONT_PATH", folder.c_str(), 1);
  // Drops the type list already loaded, so that the next lookup reads the new path. The second
  // call further down does the same, to keep the temporary mapping out of later tests.
  DestroyTypeInfo();
  TypeMetric mapped{}, direct{};
  // The outcome is kept and asserted only after the environment and the folder are restored. An
  // ASSERT at the call itself would leave the test with the changed font path still in force.
  bool measured = false;
  auto image = Canvas(10, 10);
  {
    // With a limit of 0 a Ghostscript run would end in an error, so a successful measurement
    // proves that none was needed.
    const PostScriptTextScope no_ghostscript(0);
    DrawInfoPtr draw_info = TextSettings("Roman");
    CloneString(&draw_info->font, "Times-Roman");
    measured = GetTypeMetrics(image.get(), draw_info.get(), &mapped);
  }
  DrawInfoPtr file = TextSettings("Roman");
  CloneString(&file->font, "@/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf");
  EXPECT_TRUE(GetTypeMetrics(image.get(), file.get(), &direct));
  DestroyTypeInfo();
  if (saved != nullptr)
    setenv("QUARLE_FONT_PATH", saved_path.c_str(), 1);
  else
    unsetenv("QUARLE_FONT_PATH");
  std::remove((folder + "/type.qrl").c_str());
  rmdir(folder.c_str());
  ASSERT_TRUE(measured) << Reason(image.get());
  EXPECT_EQ(mapped.width, direct.width);
  EXPECT_EQ(mapped.ascent, direct.ascent);
}

TEST(Annotate, GhostscriptRunsStopAtTheScopesLimit)
{
  auto image = Canvas(200, 60);
  DrawInfoPtr draw_info = TextSettings("one");
  CloneString(&draw_info->font, "Helvetica");
  PointInfo offset{10, 40};
  TypeMetric metrics;
  {
    // The limit applies while the object lives. A request beyond it fails before anything is drawn
    // and records the font's name as the description.
    const PostScriptTextScope scope(0);
    const PostScriptTextScope nested(100); // the outermost scope's limit holds
    EXPECT_FALSE(RenderTextPostScript(image.get(), draw_info.get(), &offset, &metrics));
  }
  EXPECT_EQ(image->exception.severity, ResourceLimitError);
  EXPECT_EQ(Reason(image.get()), "TooManyPostscriptTextLines");
  EXPECT_EQ(Description(image.get()), "Helvetica");
  EXPECT_TRUE(InkBox(image.get()).empty());
}
// A glyph partly off the image is painted as the same glyph whole on a larger
// image, cropped: only the part on the image is rasterised, at the same
// coverage. Straight and turned lines.
TEST(Annotate, AGlyphPartlyOffTheImageIsTheCropOfTheWholeGlyph)
{
  for (const double degrees : {0.0, 30.0})
  {
    auto draw = [&](Image *image, double x, double y)
    {
      DrawInfoPtr settings = TextSettings("Wg@", 90.0);
      const double t = degrees * M_PI / 180.0;
      // For 0 degrees this is the identity; for 30 degrees it is about 0.866, 0.5, -0.5, 0.866.
      settings->affine = AffineMatrix{std::cos(t), std::sin(t), -std::sin(t), std::cos(t), 0, 0};
      char geometry[64];
      // The plus flag prints a sign before both numbers, which the geometry form needs, as in
      // -25.3+40.6.
      std::snprintf(geometry, sizeof(geometry), "%+g%+g", x, y);
      CloneString(&settings->geometry, geometry);
      EXPECT_TRUE(AnnotateImageText(image, settings.get(), AnnotateTextMode::Verbatim));
    };
    auto part = Canvas(70, 50);
    draw(part.get(), -25.3, 40.6);
    auto whole = Canvas(300, 250);
    // Both origins are shifted by exactly 100 pixels: -25.3 becomes 74.7 and 40.6 becomes 140.6.
    // The fraction of a pixel stays the same, and so must the coverage of each pixel.
    draw(whole.get(), 74.7, 140.6);
    long inked = 0;
    for (long y = 0; y < 50; y++)
      for (long x = 0; x < 70; x++)
      {
        ASSERT_EQ(PixelAt(part.get(), x, y), PixelAt(whole.get(), x + 100, y + 100))
            << degrees << ": " << x << "," << y;
        // Counts pixels that are not white, because two blank images would also compare equal.
        inked += PixelAt(part.get(), x, y) != Rgba(255, 255, 255);
      }
    EXPECT_GT(inked, 100) << degrees;
  }
}

// Text cut by the image's edges is pixel for pixel the crop of the same text
// drawn whole on a larger image: glyphs off the left edge and off the bottom,
// at the sizes where a curve cut there once landed a level apart.
TEST(Annotate, TextCutByTheEdgesIsTheCropOfTheWholeText)
{
  // The offsets are whole pixels, which an exact comparison needs. Under South gravity the middle
  // moves from 48.5 to 148.5 between widths 97 and 297, hence dx = 100. In the second case both
  // images share the top left corner, and a baseline at row 28 of 30 cuts the descenders.
  const struct
  {
    const char *what;
    unsigned long columns, rows;             // the cut image
    unsigned long whole_columns, whole_rows; // the whole one
    GravityType gravity;
    // Null leaves the geometry unset, so the text rests on the gravity alone.
    const char *geometry;
    long dx, dy; // where the cut image lies on the whole one
  } cases[] = {
      {"off the left and right", 97, 61, 297, 61, SouthGravity, nullptr, 100, 0},
      {"off the bottom", 297, 30, 297, 61, NorthWestGravity, "+4+28", 0, 0},
  };
  for (const auto &c : cases)
    for (const double pointsize : {18.0, 20.0, 21.0, 32.0, 33.0})
    {
      auto draw = [&](unsigned long columns, unsigned long rows)
      {
        auto image = Canvas(columns, rows);
        DrawInfoPtr settings = TextSettings("Hello Squiggly", pointsize);
        settings->gravity = c.gravity;
        CloneString(&settings->geometry, c.geometry);
        EXPECT_TRUE(AnnotateImage(image.get(), settings.get())) << Reason(image.get());
        return image;
      };
      auto cut = draw(c.columns, c.rows);
      auto whole = draw(c.whole_columns, c.whole_rows);
      long inked = 0;
      for (long y = 0; y < static_cast<long>(c.rows); y++)
        for (long x = 0; x < static_cast<long>(c.columns); x++)
        {
          // ASSERT stops at the first differing pixel, where EXPECT would report thousands.
          ASSERT_EQ(PixelAt(cut.get(), x, y), PixelAt(whole.get(), x + c.dx, y + c.dy))
              << c.what << ", " << pointsize << " points: " << x << "," << y;
          inked += PixelAt(cut.get(), x, y) != Rgba(255, 255, 255);
        }
      EXPECT_GT(inked, 100) << c.what << ", " << pointsize << " points";
    }
}

// Small hostile texts: each ends quickly however large its glyphs or long its
// line, painting what falls on the image. The bounds are an order of
// magnitude under what whole-glyph rasterising took.
TEST(Annotate, TextFarLargerThanTheImageEndsQuickly)
{
  struct Case
  {
    const char *what;
    std::string text;
    double pointsize;
    const char *geometry;
  } cases[] = {
      {"400 glyphs at the largest point size", std::string(400, 'W'), 1e9, "+0+150"},
      {"a glyph beyond every edge", "W", 16384.0, "-20000-20000"},
      {"a line of 50000 glyphs", std::string(50000, 'M'), 12.0, "+10+20"},
  };
  for (const Case &c : cases)
  {
    auto image = Canvas(200, 200);
    DrawInfoPtr settings = TextSettings(c.text, c.pointsize);
    CloneString(&settings->geometry, c.geometry);
    // A steady clock is not moved by changes to the system time, so the measured span is real
    // elapsed time.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(AnnotateImageText(image.get(), settings.get(), AnnotateTextMode::Verbatim))
        << c.what << ": " << Reason(image.get());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 15.0) << c.what;
  }
}

// A font that a drawing read from data names is looked up among the
// configured fonts; it is read as a file only when the caller allows unsafe
// references. A file it may not open is no font name: the text is drawn in
// the default font, with a warning that says why. The caller's own drawings
// and font settings open files as before.
TEST(Annotate, FontNamesFromDrawingDataAreNotFiles)
{
  const std::string serif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
  // Draws the same two letters by one of two routes: DrawDefinition treats the statements as data,
  // DrawImage as the caller's own. The statements go in front of the rest, so they must end in a
  // space. The font argument sets the caller's setting and not a statement in the drawing.
  auto draw = [](const std::string &statements, bool from_data, const char *font = nullptr)
  {
    auto image = Canvas(60, 30);
    DrawInfoPtr settings = fixture::Settings(statements + "font-size 14 text 2,20 'Wx'");
    if (font != nullptr)
      CloneString(&settings->font, font);
    const bool status = from_data ? detail::DrawDefinition(image.get(), settings.get())
                                  : DrawImage(image.get(), settings.get());
    EXPECT_TRUE(status) << statements << ": " << Reason(image.get());
    return image;
  };
  // The call returns the setting it replaces, which is put back once both reference images are
  // drawn.
  const bool previous = SetUnsafeReferences(false);
  const auto default_face = draw("", true);
  const auto serif_face = draw("font '@" + serif + "' ", false);
  (void)SetUnsafeReferences(previous);
  ASSERT_FALSE(InkBox(default_face.get()).empty());
  // If the two faces looked alike, the comparisons in the table could not tell which one was used.
  ASSERT_FALSE(SamePixels(default_face.get(), serif_face.get()));
  struct Case
  {
    const char *what;
    std::string font;
    bool from_data;
    bool unsafe;
    // Borrowed from the two reference images above, which must outlive the table. Null means that
    // only the presence of ink is checked.
    const Image *expected;
    const char *warning; // the reason recorded, or null
  } cases[] = {
      {"a path from data", serif, true, false, default_face.get(), "ReferenceMayNotOpenAFontFile"},
      {"an @path from data", "@" + serif, true, false, default_face.get(),
       "ReferenceMayNotOpenAFontFile"},
      {"a local file from data", "/etc/passwd", true, false, default_face.get(),
       "ReferenceMayNotOpenAFontFile"},
      {"a configured name from data", "DejaVu-Sans", true, false, nullptr, nullptr},
      {"a path from data, allowed", serif, true, true, serif_face.get(), nullptr},
      {"a path from the caller's drawing", serif, false, false, serif_face.get(), nullptr},
      {"an @path from the caller's drawing", "@" + serif, false, false, serif_face.get(), nullptr},
  };
  for (const Case &c : cases)
  {
    // Nothing between this call and the one that restores the setting can leave the test early,
    // since the drawing helper uses EXPECT and not ASSERT.
    const bool saved = SetUnsafeReferences(c.unsafe);
    const auto image = draw("font '" + c.font + "' ", c.from_data);
    (void)SetUnsafeReferences(saved);
    EXPECT_FALSE(InkBox(image.get()).empty()) << c.what;
    if (c.expected != nullptr)
    {
      EXPECT_TRUE(SamePixels(image.get(), c.expected)) << c.what;
    }
    if (c.warning != nullptr)
    {
      // The refusal is only a warning: the drawing itself succeeded. The description repeats the
      // font as the drawing wrote it, including a leading '@'.
      EXPECT_EQ(image->exception.severity, TypeWarning) << c.what;
      EXPECT_EQ(Reason(image.get()), c.warning) << c.what;
      EXPECT_EQ(Description(image.get()), c.font) << c.what;
    }
    else
      EXPECT_EQ(image->exception.severity, UndefinedException)
          << c.what << ": " << Reason(image.get());
  }
  // The caller's own font setting is a file as before, inside a drawing from
  // data too.
  const auto image = draw("", true, ("@" + serif).c_str());
  EXPECT_TRUE(SamePixels(image.get(), serif_face.get()));
}
} // namespace
