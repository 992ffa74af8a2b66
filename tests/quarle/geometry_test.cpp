// Geometry texts: both parsers, page names, size rules, gravity placement, and
// hostile texts that must never reach the file system.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "quarle/quarle.h"

namespace
{
// Feeds geometry texts to the parsers and compares the returned flags and stored numbers with
// expected ones. Tables of case structs drive the parameterised tests, one text or gravity per row
// with the outcome it must give. Where untouched outputs matter, they are filled with marker
// values before the call, so a field the parser left alone can be told from one it wrote. The
// hostile-text fixture moves into a temporary folder holding a real image and reads an inotify
// watch to show whether a parser touched anything there.
constexpr long kX = 77, kY = 88;
constexpr unsigned long kWidth = 99, kHeight = 111;
// The flags of a text that gives all four numbers. Rows add sign and modifier flags to it with a
// bitwise or.
constexpr unsigned int kPos = XValue | YValue | WidthValue | HeightValue;

// The four numbers are the state after the call. A field the text does not set must therefore be
// listed with its marker: "640" expects height 111, the kHeight it started with.
struct IntegerCase
{
  const char *text;
  unsigned int flags;
  long x, y;
  unsigned long width, height;
};

class GetGeometryTable : public ::testing::TestWithParam<IntegerCase>
{
};

TEST_P(GetGeometryTable, ReadsValuesAndFlags)
{
  const IntegerCase &c = GetParam();
  // The four markers differ from one another, so a value stored in the wrong field fails as well
  // as one stored without need.
  long x = kX, y = kY;
  unsigned long width = kWidth, height = kHeight;
  EXPECT_EQ(GetGeometry(c.text, &x, &y, &width, &height), c.flags);
  EXPECT_EQ(x, c.x);
  EXPECT_EQ(y, c.y);
  EXPECT_EQ(width, c.width);
  EXPECT_EQ(height, c.height);

  // The initialiser order is width, height, x, y, unlike the argument order of GetGeometry.
  RectangleInfo region = {kWidth, kHeight, kX, kY};
  EXPECT_EQ(ParseAbsoluteGeometry(c.text, &region), c.flags);
  EXPECT_EQ(region.x, c.x);
  EXPECT_EQ(region.width, c.width);
}

// Halves round down: 2.5 gives 2 and -2.5 gives -3, while 2.6 gives 3 and -2.4 gives -2. A
// negative zero still sets its sign flag. "0x20" is 0 by 20, not a hexadecimal number, and "x20"
// stores a width of 0 without setting WidthValue. A signed number after the x is an offset, so
// "100x-20" leaves the height alone. A negative width, as in "-5x3", is stored as 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, GetGeometryTable,
    ::testing::Values(
        IntegerCase{"640x480+10-5", kPos | YNegative, 10, -5, 640, 480},
        IntegerCase{"640X480", WidthValue | HeightValue, kX, kY, 640, 480},
        IntegerCase{" 640 x 480\t+ 10 + 20 ", kPos, 10, 20, 640, 480},
        IntegerCase{"640", WidthValue, kX, kY, 640, kHeight},
        IntegerCase{"+2.5+2.6", XValue | YValue, 2, 3, kWidth, kHeight},
        IntegerCase{"-2.5-2.4", XValue | YValue | XNegative | YNegative, -3, -2, kWidth, kHeight},
        IntegerCase{"+0-0", XValue | YValue | YNegative, 0, 0, kWidth, kHeight},
        IntegerCase{"x20", HeightValue, kX, kY, 0, 20},
        IntegerCase{"0x20", WidthValue | HeightValue, kX, kY, 0, 20},
        IntegerCase{"100x-20", WidthValue | XValue | XNegative, -20, kY, 100, kHeight},
        IntegerCase{"50 %", WidthValue | PercentValue, kX, kY, 50, kHeight},
        IntegerCase{"100x50!", WidthValue | HeightValue | AspectValue, kX, kY, 100, 50},
        IntegerCase{"100x50<", WidthValue | HeightValue | LessValue, kX, kY, 100, 50},
        IntegerCase{"100x50>", WidthValue | HeightValue | GreaterValue, kX, kY, 100, 50},
        IntegerCase{"10000@", WidthValue | AreaValue, kX, kY, 10000, kHeight},
        IntegerCase{"%!<>@", PercentValue | AspectValue | LessValue | GreaterValue | AreaValue, kX,
                    kY, kWidth, kHeight},
        // No geometry: nothing is stored and the flags say so.
        IntegerCase{"10.5x20", NoValue, kX, kY, kWidth, kHeight},
        IntegerCase{"logo", NoValue, kX, kY, kWidth, kHeight},
        IntegerCase{"", NoValue, kX, kY, kWidth, kHeight},
        IntegerCase{" \t\n", NoValue, kX, kY, kWidth, kHeight},
        IntegerCase{nullptr, NoValue, kX, kY, kWidth, kHeight},
        // Values beyond the 32-bit fields are clamped.
        IntegerCase{"99999999999999999999x1e30", WidthValue | HeightValue, kX, kY, 4294967295UL,
                    4294967295UL},
        IntegerCase{"+99999999999-99999999999", XValue | YValue | YNegative, INT32_MAX, INT32_MIN,
                    kWidth, kHeight},
        IntegerCase{"5x1e999+1e999-1e999", kPos | YNegative, INT32_MAX, INT32_MIN, 5, 4294967295UL},
        IntegerCase{"-5x3", WidthValue | HeightValue, kX, kY, 0, 3}));

// A 7 in an expected field means that the parser must leave it untouched, since the test starts
// each field at 7.
struct RealCase
{
  const char *text;
  unsigned int flags;
  double rho, sigma, xi, psi;
};

class ParseGeometryTable : public ::testing::TestWithParam<RealCase>
{
};

TEST_P(ParseGeometryTable, ReadsValuesAndFlags)
{
  const RealCase &c = GetParam();
  // No number in the table's texts is 7, so a 7 found afterwards can only be the starting value.
  GeometryInfo info = {7.0, 7.0, 7.0, 7.0};
  EXPECT_EQ(ParseGeometry(c.text, &info), c.flags);
  EXPECT_DOUBLE_EQ(info.rho, c.rho);
  EXPECT_DOUBLE_EQ(info.sigma, c.sigma);
  EXPECT_DOUBLE_EQ(info.xi, c.xi);
  EXPECT_DOUBLE_EQ(info.psi, c.psi);
  // IsGeometry must agree with the parser on every row: it is true exactly when some flag comes
  // back.
  EXPECT_EQ(IsGeometry(c.text), c.flags != NoValue);
}

// Unlike the integer parser, this one keeps fractions and takes commas and slashes as separators.
// In "1x2-3" the third number goes to xi, yet its presence is flagged as YValue and its sign as
// XNegative. "x5" stores 0 in rho without WidthValue. Overflowing numbers stop at DBL_MAX with
// their sign kept, while the words "inf" and "nan" are refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseGeometryTable,
    ::testing::Values(RealCase{"0.5", WidthValue, 0.5, 7, 7, 7},
                      RealCase{"1x2-3", WidthValue | HeightValue | YValue | XNegative, 1, 2, -3, 7},
                      RealCase{"1.5x0.5+2", WidthValue | HeightValue | YValue, 1.5, 0.5, 2, 7},
                      RealCase{"1,2,3,4", kPos, 1, 2, 3, 4},
                      RealCase{"1/2/-3/-4", kPos | XNegative | YNegative, 1, 2, -3, -4},
                      RealCase{"+2+3", XValue | YValue, 7, 7, 2, 3},
                      RealCase{"x5", HeightValue, 0, 5, 7, 7},
                      RealCase{"0x20", WidthValue | HeightValue, 0, 20, 7, 7},
                      RealCase{"1e3x2.5e-1", WidthValue | HeightValue, 1000, 0.25, 7, 7},
                      RealCase{"50%", WidthValue | PercentValue, 50, 7, 7, 7},
                      RealCase{"1e999x-1e999", WidthValue | HeightValue, DBL_MAX, -DBL_MAX, 7, 7},
                      RealCase{"inf", NoValue, 7, 7, 7, 7}, RealCase{"nan", NoValue, 7, 7, 7, 7},
                      RealCase{"logo", NoValue, 7, 7, 7, 7}, RealCase{"", NoValue, 7, 7, 7, 7},
                      RealCase{nullptr, NoValue, 7, 7, 7, 7}));

struct PageCase
{
  const char *text;
  const char *page;
};

class PageGeometryTable : public ::testing::TestWithParam<PageCase>
{
};

TEST_P(PageGeometryTable, ReplacesPageNames)
{
  // The returned text belongs to the caller, also when no name was replaced, so each path has to
  // release it.
  char *page = GetPageGeometry(GetParam().text);
  ASSERT_NE(page, nullptr);
  EXPECT_STREQ(page, GetParam().page);
  ReleaseMemory(&page);
}

// Names match in either case. The replacement ends in one ">", placed after an offset that follows
// the name and not doubled when the text already has it. "4x6" is itself a name, in inches at 72
// points each: 4 * 72 = 288 and 6 * 72 = 432. A text without a page name comes back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Names, PageGeometryTable,
    ::testing::Values(PageCase{"A4", "595x842>"}, PageCase{"a4", "595x842>"},
                      PageCase{"A4SMALL", "595x842>"}, PageCase{"A4>", "595x842>"},
                      PageCase{"Letter+36+36", "612x792+36+36>"}, PageCase{"letter", "612x792>"},
                      PageCase{"A10", "73x105>"}, PageCase{"B10", "91x127>"},
                      PageCase{"isob10", "88x125>"}, PageCase{"4x6", "288x432>"},
                      PageCase{"foo", "foo"}, PageCase{"", ""},
                      // Numbers that begin like a page name stay numbers.
                      PageCase{"4x60", "4x60"}, PageCase{"10x130+5+5", "10x130+5+5"},
                      PageCase{"4x6.5", "4x6.5"}));

TEST(PageGeometry, LongTailIsBounded)
{
  // The tail alone is longer than MaxTextSize, so copying it whole would overrun a buffer of that
  // size.
  const std::string text = "A4" + std::string(5000, '+');
  char *page = GetPageGeometry(text.c_str());
  ASSERT_NE(page, nullptr);
  // Nine characters cover the replaced name and the first two plus signs, which shows that the
  // tail is shortened and not dropped.
  EXPECT_EQ(std::strncmp(page, "595x842++", 9), 0);
  EXPECT_LT(std::strlen(page), MaxTextSize);
  ReleaseMemory(&page);
}

// width0 and height0 are the size before the call, width and height the size the rules must make
// of it.
struct MetaCase
{
  const char *text;
  unsigned long width0, height0;
  unsigned int flags;
  unsigned long width, height;
};

class MetaGeometryTable : public ::testing::TestWithParam<MetaCase>
{
};

TEST_P(MetaGeometryTable, AppliesSizeRules)
{
  const MetaCase &c = GetParam();
  long x = kX, y = kY;
  // Width and height go both ways: the parser reads the current size from them and writes the new
  // one back.
  unsigned long width = c.width0, height = c.height0;
  EXPECT_EQ(ParseMetaGeometry(c.text, &x, &y, &width, &height), c.flags);
  EXPECT_EQ(width, c.width);
  EXPECT_EQ(height, c.height);
  // A refused text must leave the offsets alone too. For accepted texts only flags and size are
  // compared.
  if (c.flags == NoValue)
  {
    EXPECT_EQ(x, kX);
    EXPECT_EQ(y, kY);
  }
}

constexpr unsigned int kWH = WidthValue | HeightValue;

// Without "!" the smaller ratio scales both sides: for 200x200, 200/640 = 0.3125 is below 200/480,
// so 480 becomes 150. ">" only shrinks and "<" only enlarges, as in 1000/640 = 1.5625, which turns
// 480 into 750. "@" limits the area: 400 * 100 = 40000 against 10000 gives the factor sqrt(0.25) =
// 0.5, hence 200x50. One percentage applies to both sides.
INSTANTIATE_TEST_SUITE_P(
    Rules, MetaGeometryTable,
    ::testing::Values(
        MetaCase{"50%", 640, 480, WidthValue | PercentValue, 320, 240},
        MetaCase{"50x25%", 640, 480, kWH | PercentValue, 320, 120},
        MetaCase{"200x200", 640, 480, kWH, 200, 150},
        MetaCase{"200", 640, 480, WidthValue, 200, 150},
        MetaCase{"x240", 640, 480, HeightValue, 320, 240},
        MetaCase{"200x200!", 640, 480, kWH | AspectValue, 200, 200},
        MetaCase{"1000x1000>", 640, 480, kWH | GreaterValue, 640, 480},
        MetaCase{"100x100>", 640, 480, kWH | GreaterValue, 100, 75},
        MetaCase{"100x100<", 640, 480, kWH | LessValue, 640, 480},
        MetaCase{"1000x1000<", 640, 480, kWH | LessValue, 1000, 750},
        MetaCase{"10000@", 400, 100, WidthValue | AreaValue, 200, 50},
        MetaCase{"+10+10", 640, 480, XValue | YValue, 640, 480},
        // No division by an empty size.
        MetaCase{"10000@", 0, 0, WidthValue | AreaValue, 0, 0},
        MetaCase{"200x200", 0, 480, kWH, 0, 480},
        MetaCase{"99999999999%", 640, 480, WidthValue | PercentValue, 4294967295UL, 4294967295UL},
        // Refused: an area that is not positive, or no geometry at all.
        MetaCase{"0@", 640, 480, NoValue, 640, 480}, MetaCase{"@", 640, 480, NoValue, 640, 480},
        MetaCase{"-5@", 640, 480, NoValue, 640, 480}, MetaCase{"x", 640, 480, NoValue, 640, 480},
        MetaCase{"logo", 640, 480, NoValue, 640, 480}, MetaCase{"", 640, 480, NoValue, 640, 480}));

// x and y are the expected corner of a 100x50 region with offset +10+10 in a 640x480 image.
struct GravityCase
{
  GravityType gravity;
  long x, y;
};

class GravityTable : public ::testing::TestWithParam<GravityCase>
{
};

TEST_P(GravityTable, PlacesOffsets)
{
  // Placement needs only the size and gravity set here, so the image is built without pixels.
  auto image = std::make_unique<Image>();
  image->columns = 640;
  image->rows = 480;
  image->gravity = GetParam().gravity;
  RectangleInfo region;
  // AspectValue comes back although the text has no "!": the region's size is taken as written,
  // not fitted to the image.
  EXPECT_EQ(ParseGravityGeometry(image.get(), "100x50+10+10", &region),
            kPos | static_cast<unsigned int>(AspectValue));
  EXPECT_EQ(region.width, 100UL);
  EXPECT_EQ(region.height, 50UL);
  EXPECT_EQ(region.x, GetParam().x);
  EXPECT_EQ(region.y, GetParam().y);
}

// Offsets count inwards from the side the gravity names. Centred x is 640/2 - 100/2 + 10 = 280 and
// right-hand x is 640 - 100 - 10 = 530. For y the same sums give 225 and 420. ForgetGravity acts
// like NorthWestGravity, and values without an enumerator fall back to the centre.
INSTANTIATE_TEST_SUITE_P(
    Gravities, GravityTable,
    ::testing::Values(GravityCase{ForgetGravity, 10, 10}, GravityCase{NorthWestGravity, 10, 10},
                      GravityCase{NorthGravity, 280, 10}, GravityCase{NorthEastGravity, 530, 10},
                      GravityCase{WestGravity, 10, 225}, GravityCase{CenterGravity, 280, 225},
                      GravityCase{EastGravity, 530, 225}, GravityCase{SouthWestGravity, 10, 420},
                      GravityCase{SouthGravity, 280, 420}, GravityCase{SouthEastGravity, 530, 420},
                      GravityCase{StaticGravity, 280, 225},
                      GravityCase{static_cast<GravityType>(11), 280, 225},
                      // Values no enumerator names, as a caller or a file may pass.
                      GravityCase{static_cast<GravityType>(1000), 280, 225},
                      GravityCase{static_cast<GravityType>(-1), 280, 225}));

TEST(GravityGeometry, HalvesRoundDownSeparately)
{
  auto image = std::make_unique<Image>();
  image->columns = 641;
  image->rows = 481;
  image->gravity = CenterGravity;
  RectangleInfo region;
  ParseGravityGeometry(image.get(), "101x51", &region);
  // Integer division gives 641/2 = 320 and 101/2 = 50, so x is 270. In the same way y is 215.
  EXPECT_EQ(region.x, 320 - 50);
  EXPECT_EQ(region.y, 240 - 25);
  // A region larger than the image lands at a negative offset.
  image->gravity = SouthEastGravity;
  ParseGravityGeometry(image.get(), "1000x1000", &region);
  // The offsets are -359 and -519. They are neither clamped to 0 nor wrapped.
  EXPECT_EQ(region.x, 641 - 1000);
  EXPECT_EQ(region.y, 481 - 1000);
}

TEST(ImageGeometry, PageSizeAndSetGeometry)
{
  auto image = std::make_unique<Image>();
  image->columns = 640;
  image->rows = 480;
  // Four nonzero values, so that SetGeometry has to overwrite each of them to pass.
  RectangleInfo region = {1, 2, 3, 4};
  SetGeometry(image.get(), &region);
  EXPECT_EQ(region.width, 640UL);
  EXPECT_EQ(region.height, 480UL);
  EXPECT_EQ(region.x, 0);
  EXPECT_EQ(region.y, 0);
  // The page form takes the size as written, the size form keeps the aspect.
  EXPECT_EQ(ParsePageGeometry(image.get(), "100x50+3+4", &region),
            kPos | static_cast<unsigned int>(AspectValue));
  EXPECT_EQ(region.width, 100UL);
  EXPECT_EQ(region.height, 50UL);
  EXPECT_EQ(region.x, 3);
  // The fit starts from the image's 640x480, not from the region's earlier content. The height
  // sets the ratio, 50/480, and 640 * 50/480 = 66.7 rounds to 67.
  EXPECT_EQ(ParseSizeGeometry(image.get(), "100x50", &region), kWH);
  EXPECT_EQ(region.width, 67UL);
  EXPECT_EQ(region.height, 50UL);

  GeometryInfo info = {1, 2, 3, 4};
  SetGeometryInfo(&info);
  // All four fields started positive, so one left uncleared would show in the sum.
  EXPECT_EQ(info.rho + info.sigma + info.xi + info.psi, 0.0);
}

TEST(SubimageSpecification, RangesAndSizes)
{
  // With the second argument false a comma-separated list passes; with true the list is refused
  // but a single range still passes. A size with an x in either case is no subimage, and null is
  // answered with false.
  EXPECT_TRUE(IsSubimageSpecification("3,5-7", false));
  EXPECT_FALSE(IsSubimageSpecification("3,5-7", true));
  EXPECT_TRUE(IsSubimageSpecification("2-4", true));
  EXPECT_FALSE(IsSubimageSpecification("2x3", false));
  EXPECT_FALSE(IsSubimageSpecification("2X3", true));
  EXPECT_FALSE(IsSubimageSpecification(nullptr, false));
}

// Hostile texts: every parser answers without touching the file system, even
// when the text names an existing image file or looks like a command.
class HostileGeometry : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char folder[] = "/tmp/geometry-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    old_folder_ = std::filesystem::current_path();
    // The hostile texts use relative names. From inside this folder a parser that opened one would
    // find the real file and trip the watch.
    std::filesystem::current_path(folder_);
    // A readable 2x1 image and a list file that names it.
    std::ofstream("logo.ppm", std::ios::binary) << "P6\n2 1\n255\n" << std::string(6, '\x80');
    std::ofstream("list.txt") << "logo.ppm\n";
    // The watch starts after both files are written, otherwise their creation would count as a
    // touch. IN_NONBLOCK makes a read without events fail at once instead of hanging the test.
    watch_ = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch_, 0);
    ASSERT_GE(inotify_add_watch(watch_, folder_.c_str(), IN_ALL_EVENTS), 0);
  }
  void TearDown() override
  {
    close(watch_);
    // Leave the folder before deleting it, or the process would be left in a directory that no
    // longer exists.
    std::filesystem::current_path(old_folder_);
    std::filesystem::remove_all(folder_);
  }
  // True when anything in the folder was opened, read, created or changed.
  bool FolderTouched()
  {
    char events[4096];
    // Reading also consumes the events, so the next call answers for what happened since. With
    // nothing queued, read returns -1 and the answer is false.
    return read(watch_, events, sizeof(events)) > 0;
  }

  std::filesystem::path folder_, old_folder_;
  int watch_ = -1;
};

TEST_F(HostileGeometry, NoFileIsTouched)
{
  // These strings must outlive the array below, which holds only pointers into them.
  const std::string long_digits(5000, '9');
  const std::string long_xs(5000, 'x');
  const std::string long_signs = "1x1" + std::string(5000, '-');
  const char *texts[] = {"logo.ppm",
                         "./logo.ppm",
                         "|touch pwned",
                         "@list.txt",
                         "@logo.ppm",
                         "ppm:logo.ppm",
                         "logo.ppm[0]",
                         "%s%n%x%p",
                         "-",
                         "+-+-",
                         "0x",
                         "0X0x0",
                         "1e-99999",
                         "\xff\xfe\x80",
                         "x",
                         ",,,,",
                         long_digits.c_str(),
                         long_xs.c_str(),
                         long_signs.c_str()};
  for (const char *text : texts)
  {
    // Names the text in a failure message, cut to 40 characters because some are thousands long.
    SCOPED_TRACE(std::string(text).substr(0, 40));
    long x = 0, y = 0;
    unsigned long width = 640, height = 480;
    // Results are ignored here: the point is that each parser returns and leaves the folder alone.
    GetGeometry(text, &x, &y, &width, &height);
    GeometryInfo info = {0, 0, 0, 0};
    ParseGeometry(text, &info);
    IsGeometry(text);
    // GetGeometry may have changed the size, and ParseMetaGeometry reads it as input.
    width = 640;
    height = 480;
    ParseMetaGeometry(text, &x, &y, &width, &height);
    char *page = GetPageGeometry(text);
    ReleaseMemory(&page);
    // Checked inside the loop so that a failure is tied to the text that caused it.
    EXPECT_FALSE(FolderTouched());
  }
  // A shell given "|touch pwned" would have created this file in the current folder.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  // The name of a readable image is not a geometry.
  EXPECT_FALSE(IsGeometry("logo.ppm"));
  long x = 0, y = 0;
  unsigned long width = 5, height = 5;
  EXPECT_EQ(GetGeometry("logo.ppm", &x, &y, &width, &height), static_cast<unsigned int>(NoValue));
  EXPECT_EQ(width, 5UL);
}

TEST_F(HostileGeometry, LongNumbersClamp)
{
  const std::string digits(5000, '9');
  long x = 0, y = 0;
  unsigned long width = 0, height = 0;
  // The copy stops at 2052 characters, so the height never arrives.
  EXPECT_EQ(GetGeometry((digits + "x" + digits).c_str(), &x, &y, &width, &height),
            static_cast<unsigned int>(WidthValue));
  // Thousands of nines clamp to the largest 32-bit value, 2^32 - 1.
  EXPECT_EQ(width, 4294967295UL);
  GeometryInfo info = {0, 0, 0, 0};
  // A leading minus belongs to the first number here, and no sign flag reports it.
  EXPECT_EQ(ParseGeometry(("-" + digits).c_str(), &info), static_cast<unsigned int>(WidthValue));
  EXPECT_EQ(info.rho, -DBL_MAX);
}
} // namespace
