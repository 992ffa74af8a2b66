// Object API options: text, geometry, colour and pattern settings, the format
// tag, dash arrays, the affine transforms and deep copies.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "objectapi/Exception.h"
#include "objectapi/Options.h"
#include "quarle/handles.h"
#include "quarle/utility.h"
#include "tests/common/scoped_env.h"

namespace
{
using Quarle::Options;

// The font name is held twice, once in the image record and once in the draw record, so the setter
// has to keep the two in step. An empty name clears both fields to null rather than storing an
// empty string, and the getter turns that null back into "".
TEST(ObjectApiOptions, FontIsSharedByBothRecordsAndEmptyRemovesIt)
{
  Options options;
  options.font("Helvetica");
  EXPECT_STREQ(options.imageInfo()->font, "Helvetica");
  EXPECT_STREQ(options.drawInfo()->font, "Helvetica");
  options.font("");
  EXPECT_EQ(options.imageInfo()->font, nullptr);
  EXPECT_EQ(options.drawInfo()->font, nullptr);
  EXPECT_EQ(options.font(), "");
}

// Unlike the font, an empty encoding stays in the draw record as an empty string. The getter
// returns "" for a null field elsewhere in this class, so the pointer itself is checked to tell
// the two states apart.
TEST(ObjectApiOptions, TextEncodingIsStoredEvenWhenEmpty)
{
  Options options;
  options.textEncoding("UTF-8");
  EXPECT_EQ(options.textEncoding(), "UTF-8");
  options.textEncoding("");
  ASSERT_NE(options.drawInfo()->encoding, nullptr);
  EXPECT_STREQ(options.drawInfo()->encoding, "");
  EXPECT_EQ(options.textEncoding(), "");
}

TEST(ObjectApiOptions, TextsReleasedWhenEmpty)
{
  Options options;
  // Each row pairs a setter and a getter with the image record field behind them. Setter and
  // getter share one name, and the type of the member pointer selects the overload.
  struct Case
  {
    void (Options::*set)(const std::string &);
    std::string (Options::*get)() const;
    char *ImageInfo::*field;
  } cases[] = {
      {&Options::backgroundTexture, &Options::backgroundTexture, &ImageInfo::texture},
      {&Options::view, &Options::view, &ImageInfo::view},
      {&Options::x11Display, &Options::x11Display, &ImageInfo::server_name},
  };
  for (const Case &c : cases)
  {
    (options.*c.set)("text");
    EXPECT_STREQ(options.imageInfo()->*c.field, "text");
    EXPECT_EQ((options.*c.get)(), "text");
    (options.*c.set)("");
    EXPECT_EQ(options.imageInfo()->*c.field, nullptr);
    EXPECT_EQ((options.*c.get)(), "");
  }
  // The tile name is checked through its accessor only, and then once more on a copy, which has to
  // carry it along.
  options.tileName("granite:");
  EXPECT_EQ(options.tileName(), "granite:");
  EXPECT_EQ(Options(options).tileName(), "granite:");
}

TEST(ObjectApiOptions, GeometryTexts)
{
  Options options;
  // Without offsets the stored text is just width and height. Setting a default-constructed
  // geometry, which is invalid, releases the text, and the getter then answers with an invalid
  // geometry instead of failing on the null field.
  options.density(Quarle::Geometry(72, 72));
  EXPECT_STREQ(options.imageInfo()->density, "72x72");
  EXPECT_EQ(options.density(), Quarle::Geometry(72, 72));
  options.density(Quarle::Geometry());
  EXPECT_EQ(options.imageInfo()->density, nullptr);
  EXPECT_FALSE(options.density().isValid());

  // The two flags say whether the x and y offsets are negative: true with 10 gives "-10", false
  // with 20 gives "+20".
  options.page(Quarle::Geometry(612, 792, 10, 20, true, false));
  EXPECT_STREQ(options.imageInfo()->page, "612x792-10+20");
  options.size(Quarle::Geometry(3, 2));
  EXPECT_STREQ(options.imageInfo()->size, "3x2");
  EXPECT_EQ(options.size().width(), 3u);
  EXPECT_EQ(options.size().height(), 2u);
}

// A geometry text that does not parse is never opened as a file or run as a
// command: it gives an invalid geometry.
TEST(ObjectApiOptions, GeometryTextsThatDoNotParseAreNeverRunOrOpened)
{
  ScratchFolder folder;
  // The listed file holds a valid geometry on purpose: if "@" were followed, the getters would
  // return 640x480 and the validity checks below would fail.
  const std::string list = folder.Write("list", "640x480\n");
  const std::string ran = folder / "ran";
  const std::string texts[] = {"|touch " + ran, "@" + list, "`touch " + ran + "`"};
  for (const std::string &text : texts)
  {
    SCOPED_TRACE(text);
    Options options;
    // The texts are written straight into the record because the setters take a parsed Geometry
    // and could not put such a text there. The getters then have to parse it themselves.
    ASSERT_TRUE(CloneString(&options.imageInfo()->page, text.c_str()));
    ASSERT_TRUE(CloneString(&options.imageInfo()->size, text.c_str()));
    EXPECT_FALSE(options.page().isValid());
    EXPECT_FALSE(options.size().isValid());
    Options copy(options);
    // The copy starts with the bad text in its size field. A Geometry built from the same text is
    // invalid too, so setting it clears the field to null.
    copy.size(Quarle::Geometry(text));
    EXPECT_EQ(copy.imageInfo()->size, nullptr);
  }
  // Both touch commands name this file, so its absence shows that neither the pipe nor the
  // backquote form was executed.
  EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST(ObjectApiOptions, FileNameKeepsAtMost2052Characters)
{
  Options options;
  // A name of exactly 2052 characters must come back whole, which fixes the limit from below. The
  // refused name later on must not leave this earlier one in place.
  options.fileName(std::string(2052, 'n'));
  EXPECT_EQ(options.fileName(), std::string(2052, 'n'));
  // A longer name would name another file cut: it is refused, and the name
  // is left empty.
  EXPECT_THROW(options.fileName(std::string(3000, 'n')), Quarle::ErrorFileOpen);
  EXPECT_EQ(options.fileName(), "");
}

TEST(ObjectApiOptions, FormatTagKeepsTheFileName)
{
  Options options;
  // The extension deliberately disagrees with the tag set next, so a tag that leaked into the file
  // name, or the reverse, would show.
  options.fileName("photo.gif");
  options.quarle("PNG");
  EXPECT_EQ(options.quarle(), "PNG");
  EXPECT_EQ(options.fileName(), "photo.gif");
  EXPECT_FALSE(options.format().empty());
  // A tag of letters and digits that names no format is kept as it is.
  options.quarle("NOSUCH9");
  // The tag and the format description part ways here: the unknown tag reads back unchanged, while
  // format() has nothing to describe and returns an empty text.
  EXPECT_EQ(options.quarle(), "NOSUCH9");
  EXPECT_EQ(options.format(), "");
  EXPECT_EQ(options.fileName(), "photo.gif");
}

TEST(ObjectApiOptions, EmptyFormatTagIsReported)
{
  Options options;
  options.fileName("photo.gif");
  // The setter reports the empty tag by throwing a warning, yet the object stays usable: the tag
  // reads as empty and the file name is kept.
  EXPECT_THROW(options.quarle(""), Quarle::WarningOption);
  EXPECT_EQ(options.quarle(), "");
  EXPECT_EQ(options.fileName(), "photo.gif");
}

TEST(ObjectApiOptions, StrokeDashArrays)
{
  // The setter gets a bare pointer with no length, so the first zero ends the list and is stored
  // with it. Given 5, 3, 0, 7, 0 it keeps 5, 3, 0, and a lone 0 stays a one-element array,
  // distinct from a null one.
  struct Case
  {
    std::vector<double> given; // empty: a null array
    std::vector<double> stored;
  } cases[] = {
      {{5, 3, 0}, {5, 3, 0}},
      {{5, 3, 0, 7, 0}, {5, 3, 0}},
      {{0}, {0}},
      {{}, {}},
  };
  for (const Case &c : cases)
  {
    Options options;
    // data() of an empty vector need not be null, so the null case is passed explicitly.
    options.strokeDashArray(c.given.empty() ? nullptr : c.given.data());
    const double *stored = options.strokeDashArray();
    if (c.stored.empty())
    {
      EXPECT_EQ(stored, nullptr);
      continue;
    }
    ASSERT_NE(stored, nullptr);
    // The terminating zero is part of the expected values and is compared too; nothing after it
    // may be read.
    for (std::size_t i = 0; i < c.stored.size(); i++)
      EXPECT_EQ(stored[i], c.stored[i]) << i;
  }
  // Given its own array, the setter copies before it frees.
  Options options;
  const double dashes[] = {4, 2, 0};
  options.strokeDashArray(dashes);
  options.strokeDashArray(options.strokeDashArray());
  ASSERT_NE(options.strokeDashArray(), nullptr);
  EXPECT_EQ(options.strokeDashArray()[0], 4);
  EXPECT_EQ(options.strokeDashArray()[1], 2);
  EXPECT_EQ(options.strokeDashArray()[2], 0);
}

TEST(ObjectApiOptions, AffineTransforms)
{
  // The factor turns degrees into radians. In floating point the cosine of 90 degrees is a tiny
  // nonzero number, so the expected value is computed the same way.
  const double c90 = std::cos(90 * 0.017453292519943295);
  // Whole turns drop out: 450 degrees equals 90, and -450 equals -90, which swaps the signs of rx
  // and ry. The skews use 45 degrees in radians; an x skew lands in ry and a y skew in rx.
  struct Case
  {
    const char *name;
    void (*apply)(Options &);
    AffineMatrix expected; // sx, rx, ry, sy, tx, ty
  } cases[] = {
      {"rotate 90", [](Options &o) { o.transformRotation(90); }, {c90, -1, 1, c90, 0, 0}},
      {"rotate 450", [](Options &o) { o.transformRotation(450); }, {c90, -1, 1, c90, 0, 0}},
      {"rotate -450", [](Options &o) { o.transformRotation(-450); }, {c90, 1, -1, c90, 0, 0}},
      {"skew x 45",
       [](Options &o) { o.transformSkewX(45); },
       {1, 0, std::tan(0.785398163397448), 1, 0, 0}},
      {"skew y 45",
       [](Options &o) { o.transformSkewY(45); },
       {1, std::tan(0.785398163397448), 0, 1, 0, 0}},
      {"scale", [](Options &o) { o.transformScale(2, 3); }, {2, 0, 0, 3, 0, 0}},
      {"origin then scale",
       [](Options &o)
       {
         // The translation is applied to the identity, so it stays 10, 20; the later scale changes
         // only sx and sy.
         o.transformOrigin(10, 20);
         o.transformScale(2, 3);
       },
       {2, 0, 0, 3, 10, 20}},
      {"scale then origin",
       [](Options &o)
       {
         // With the scale already in place, the translation passes through it: 10 * 2 = 20 and 20
         // * 3 = 60.
         o.transformScale(2, 3);
         o.transformOrigin(10, 20);
       },
       {2, 0, 0, 3, 20, 60}},
      {"reset",
       [](Options &o)
       {
         o.transformRotation(30);
         o.transformReset();
       },
       {1, 0, 0, 1, 0, 0}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    Options options;
    c.apply(options);
    const AffineMatrix &a = options.drawInfo()->affine;
    EXPECT_NEAR(a.sx, c.expected.sx, 1e-12);
    EXPECT_NEAR(a.rx, c.expected.rx, 1e-12);
    EXPECT_NEAR(a.ry, c.expected.ry, 1e-12);
    EXPECT_NEAR(a.sy, c.expected.sy, 1e-12);
    EXPECT_NEAR(a.tx, c.expected.tx, 1e-12);
    EXPECT_NEAR(a.ty, c.expected.ty, 1e-12);
  }
}

TEST(ObjectApiOptions, Colours)
{
  Options options;
  // One call has to fill both records, so a different channel is checked in each.
  options.borderColor(Quarle::Color(1, 2, 3));
  EXPECT_EQ(options.imageInfo()->border_color.red, 1);
  EXPECT_EQ(options.drawInfo()->border_color.blue, 3);
  EXPECT_EQ(std::string(options.borderColor()), "#010203");
  // An invalid colour is stored as black with opacity 255 and reads back invalid.
  options.backgroundColor(Quarle::Color());
  EXPECT_EQ(options.imageInfo()->background_color.red, 0);
  EXPECT_EQ(options.imageInfo()->background_color.opacity, 255);
  EXPECT_FALSE(options.backgroundColor().isValid());
  // The fourth argument is the opacity. It makes the colour read back as RGBA, and its text gains
  // a fourth pair: 10, 20, 30, 40 become 0A, 14, 1E, 28.
  options.fillColor(Quarle::Color(10, 20, 30, 40));
  EXPECT_EQ(options.fillColor().pixelType(), Quarle::Color::RGBAPixel);
  EXPECT_EQ(std::string(options.fillColor()), "#0A141E28");
}

TEST(ObjectApiOptions, FlagsAndNumbers)
{
  Options options;
  // Turned on first, so that the zeros below come from the second call and not from a default. The
  // flag is kept in the image and the quantize record.
  options.quantizeDither(true);
  options.quantizeDither(false);
  EXPECT_EQ(options.imageInfo()->dither, 0u);
  EXPECT_EQ(options.quantizeInfo()->dither, 0u);
  EXPECT_FALSE(options.quantizeDither());
  options.fontPointsize(14.5);
  EXPECT_EQ(options.imageInfo()->pointsize, 14.5);
  EXPECT_EQ(options.drawInfo()->pointsize, 14.5);
  options.subImage(3);
  options.subRange(2);
  EXPECT_EQ(options.imageInfo()->subimage, 3u);
  EXPECT_EQ(options.imageInfo()->subrange, 2u);
  // Neither sub-image setter may touch the scene number.
  EXPECT_EQ(options.imageInfo()->scene, 0u);
}

TEST(ObjectApiOptions, PatternsAreCopiedAndMayBeGivenBack)
{
  ImagePtr pattern(AllocateImage(nullptr));
  pattern->columns = 4;
  pattern->rows = 3;
  Options options;
  options.fillPattern(pattern.get());
  ASSERT_NE(options.fillPattern(), nullptr);
  // The setter keeps a clone, so the pointer must differ: the test still owns its image and each
  // side frees its own.
  EXPECT_NE(options.fillPattern(), pattern.get());
  EXPECT_EQ(options.fillPattern()->columns, 4u);
  // The pattern it already holds: copied before the old one goes.
  options.fillPattern(options.fillPattern());
  ASSERT_NE(options.fillPattern(), nullptr);
  EXPECT_EQ(options.fillPattern()->rows, 3u);
  options.strokePattern(pattern.get());
  options.strokePattern(options.strokePattern());
  ASSERT_NE(options.strokePattern(), nullptr);

  // Copies are deep.
  Options copy(options);
  EXPECT_NE(copy.fillPattern(), options.fillPattern());
  // Dropping the pattern in the copy must not free or clear the one the source holds.
  copy.fillPattern(nullptr);
  EXPECT_EQ(copy.fillPattern(), nullptr);
  EXPECT_NE(options.fillPattern(), nullptr);
}

TEST(ObjectApiOptions, CopiesAreIndependent)
{
  Options options;
  options.font("Courier");
  options.density(Quarle::Geometry(300, 300));
  Options copy(options);
  copy.font("Times");
  copy.density(Quarle::Geometry());
  EXPECT_EQ(options.font(), "Courier");
  EXPECT_EQ(options.density(), Quarle::Geometry(300, 300));
  EXPECT_EQ(copy.font(), "Times");
  EXPECT_EQ(std::string(copy.drawInfo()->font), "Times");

  // Building from three existing records clones them as well, so both objects can be destroyed
  // without freeing a record twice.
  Options fromRecords(options.imageInfo(), options.quantizeInfo(), options.drawInfo());
  EXPECT_EQ(fromRecords.font(), "Courier");
  EXPECT_NE(fromRecords.imageInfo(), options.imageInfo());
}
} // namespace
