// Object API geometry: parsing and printing, page names, long and hostile
// texts, conversions and the area order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "objectapi/Geometry.h"

namespace
{
// The parsed parts of a geometry, in the column order that the table below relies on.
struct Fields
{
  // Offsets are stored without a sign. The sign sits in xNegative and yNegative, so "-3+0" gives
  // an xOff of 3 with xNegative set.
  unsigned width, height, xOff, yOff;
  bool xNegative, yNegative, isValid, percent, aspect, greater, less;
};

// The checks are not fatal, so one run shows all the fields that went wrong for a text.
void expectFields(const Quarle::Geometry &g, const Fields &f)
{
  EXPECT_EQ(g.width(), f.width);
  EXPECT_EQ(g.height(), f.height);
  EXPECT_EQ(g.xOff(), f.xOff);
  EXPECT_EQ(g.yOff(), f.yOff);
  EXPECT_EQ(g.xNegative(), f.xNegative);
  EXPECT_EQ(g.yNegative(), f.yNegative);
  EXPECT_EQ(g.isValid(), f.isValid);
  EXPECT_EQ(g.percent(), f.percent);
  EXPECT_EQ(g.aspect(), f.aspect);
  EXPECT_EQ(g.greater(), f.greater);
  EXPECT_EQ(g.less(), f.less);
}

// Flags may stand anywhere in the text, but are printed at the end in a fixed order: "<>!%8x9+1+2"
// comes back as "8x9+1+2%!><". Page names turn into their size with the greater flag, so "A4"
// prints as "595x842>". A text with offsets alone is valid, while "x300" yields a height but is
// not.
struct TextCase
{
  std::string text;
  Fields fields;
  // What converting back to a string gives. It is empty for the texts that do not parse to a valid
  // geometry.
  std::string printed;
};

// width height xOff yOff xNeg yNeg valid % ! > <
const TextCase text_cases[] = {
    {"640x480", {640, 480, 0, 0, false, false, true, false, false, false, false}, "640x480"},
    {"+10-20", {0, 0, 10, 20, false, true, true, false, false, false, false}, "+10-20"},
    {"-3+0", {0, 0, 3, 0, true, false, true, false, false, false, false}, "-3+0"},
    {"10x20+0-7", {10, 20, 0, 7, false, true, true, false, false, false, false}, "10x20+0-7"},
    {"50%", {50, 0, 0, 0, false, false, true, true, false, false, false}, "50%"},
    {"100x200!", {100, 200, 0, 0, false, false, true, false, true, false, false}, "100x200!"},
    {"100x200>", {100, 200, 0, 0, false, false, true, false, false, true, false}, "100x200>"},
    {"100x200<", {100, 200, 0, 0, false, false, true, false, false, false, true}, "100x200<"},
    {"<>!%8x9+1+2", {8, 9, 1, 2, false, false, true, true, true, true, true}, "8x9+1+2%!><"},
    {"A4", {595, 842, 0, 0, false, false, true, false, false, true, false}, "595x842>"},
    {"letter", {612, 792, 0, 0, false, false, true, false, false, true, false}, "612x792>"},
    {"x300", {0, 300, 0, 0, false, false, false, false, false, false, false}, ""},
    {"100.5x50", {0, 0, 0, 0, false, false, false, false, false, false, false}, ""},
    {"", {0, 0, 0, 0, false, false, false, false, false, false, false}, ""},
    {"hello world", {0, 0, 0, 0, false, false, false, false, false, false, false}, ""},
    // Only the first 2052 characters count: the trailing "!" is cut off.
    {"640x480" + std::string(2993, ' ') + "!",
     {640, 480, 0, 0, false, false, true, false, false, false, false},
     "640x480"},
};
} // namespace

TEST(ObjectApiGeometry, ParsesAndPrintsTexts)
{
  for (const TextCase &c : text_cases)
  {
    // Cut to 40 characters, because the last text is 3001 characters long and would flood the
    // failure message.
    SCOPED_TRACE(c.text.substr(0, 40));
    const Quarle::Geometry from_string(c.text);
    expectFields(from_string, c.fields);
    EXPECT_EQ(std::string(from_string), c.printed);
    // The constructor taking a C string must agree with the one taking a std::string.
    EXPECT_EQ(Quarle::Geometry(c.text.c_str()), from_string);
    // What is printed parses back to the same values.
    if (!c.printed.empty())
    {
      // Compares printed texts, not the original: "A4" prints as "595x842>", and that text must
      // print as itself again.
      EXPECT_EQ(std::string(Quarle::Geometry(c.printed)), c.printed);
    }
  }
}

TEST(ObjectApiGeometry, AssignmentAddsToWhatIsThere)
{
  Quarle::Geometry g(100, 100);
  // Assigning a text changes only the parts it mentions. Offsets leave the size of 100x100 alone,
  // and the lone "!" further down adds its flag and keeps the rest.
  g = "+5+5";
  EXPECT_EQ(std::string(g), "100x100+5+5");
  g = std::string("!");
  EXPECT_EQ(std::string(g), "100x100+5+5!");
  // A copy to compare with after three assignments that carry nothing usable: an empty text, a
  // null pointer and a word that is no geometry. None of them may change a field or the validity.
  const Quarle::Geometry before = g;
  g = "";
  g = static_cast<const char *>(nullptr);
  g = "garbage";
  EXPECT_EQ(g, before);
  // A constructor has no earlier value to keep, so null gives an invalid geometry.
  EXPECT_FALSE(Quarle::Geometry(static_cast<const char *>(nullptr)).isValid());
}

TEST(ObjectApiGeometry, TextsAreNeverOpenedOrRun)
{
  // An image file named by the text must not lend its size, and a command
  // must not run.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("geometry_probe_" + std::to_string(getpid()));
  // The process id in the name keeps test runs going on at the same time out of each other's
  // folder.
  std::filesystem::create_directories(dir);
  const std::string image = (dir / "probe.ppm").string();
  std::FILE *file = std::fopen(image.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  // A valid 3 by 2 picture: six pixels of three samples each. If the parser opened the file, a
  // size of 3x2 would appear where none may. The file is closed before parsing, so its content is
  // really on disk.
  std::fputs("P3\n3 2\n255\n0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", file);
  std::fclose(file);
  const std::string marker = (dir / "marker").string();

  // The texts are the bare path, two piped commands and the path behind an "@". The touch command
  // would leave the marker file as proof that it ran.
  for (const std::string &text : {image, std::string("|true"), "|touch " + marker, "@" + image})
  {
    SCOPED_TRACE(text);
    const Quarle::Geometry g(text);
    EXPECT_FALSE(g.isValid());
    EXPECT_EQ(std::string(g), "");
  }
  // Has to come before the folder is removed, or the marker would be missing in either case.
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove_all(dir);
}

TEST(ObjectApiGeometry, NumbersAndRectangles)
{
  const Quarle::Geometry zero(0, 0, 0, 0, false, false);
  EXPECT_TRUE(zero.isValid());
  // Validity cannot be read off the printed text: this geometry is valid, yet prints as nothing
  // because its parts are all 0.
  EXPECT_EQ(std::string(zero), "");
  EXPECT_FALSE(Quarle::Geometry().isValid());
  // One offset that is not zero makes both appear, so the x offset is written as "+0".
  EXPECT_EQ(std::string(Quarle::Geometry(0, 0, 0, 7, false, true)), "+0-7");

  const Quarle::Geometry g(30, 40, 3, 4, true, false);
  // The conversion joins size and sign of an offset: xOff 3 with xNegative becomes -3. Converting
  // back splits them again and gives an equal geometry.
  const RectangleInfo r = g;
  EXPECT_EQ(r.width, 30u);
  EXPECT_EQ(r.height, 40u);
  EXPECT_EQ(r.x, -3);
  EXPECT_EQ(r.y, 4);
  EXPECT_EQ(Quarle::Geometry(r), g);

  // Sizes past the 32-bit fields are held at the largest value, not wrapped.
  const RectangleInfo huge = {0x100000005UL, 1, -5, 0};
  // The width is 2^32 + 5. Cutting it to 32 bits would leave 5, a believable but wrong size.
  EXPECT_EQ(Quarle::Geometry(huge).width(), UINT32_MAX);
}

TEST(ObjectApiGeometry, OrderedByArea)
{
  // Both areas are 5000, but the sides differ, so the two are neither equal nor less than one
  // another.
  const Quarle::Geometry wide(100, 50);
  const Quarle::Geometry tall(50, 100);
  EXPECT_FALSE(wide == tall);
  EXPECT_TRUE(wide != tall);
  EXPECT_FALSE(wide < tall);
  EXPECT_FALSE(tall < wide);
  // Greater means neither less nor equal, so it holds both ways for equal areas of different
  // shape, and less-or-equal is false. Code that orders geometries cannot take greater as proof of
  // a larger area.
  EXPECT_TRUE(wide > tall);
  EXPECT_TRUE(tall > wide);
  EXPECT_TRUE(wide >= tall);
  EXPECT_FALSE(wide <= tall);

  const Quarle::Geometry small(10, 10);
  // The areas are 100 and 5000, a plain case without a tie.
  EXPECT_TRUE(small < wide);
  EXPECT_TRUE(small <= wide);
  EXPECT_FALSE(small > wide);
  EXPECT_TRUE(small <= Quarle::Geometry(10, 10));
  EXPECT_TRUE(small >= Quarle::Geometry(10, 10));

  // 65536 x 65536 is 2^32: it must not wrap to an area of 0.
  const Quarle::Geometry big(65536, 65536);
  EXPECT_TRUE(Quarle::Geometry(1, 1) < big);
  EXPECT_FALSE(big < Quarle::Geometry(1, 1));
}
