// Colour texts, the colour list and its listing, names of pixels, tuples and
// fuzzy comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "tests/common/pixel_fixture.h"
#include "tests/common/scoped_env.h"

namespace
{
// Ties the exception to a scope, so it is destroyed even when an ASSERT macro leaves the test
// early.
struct ExceptionGuard
{
  ExceptionInfo info;
  ExceptionGuard() { InitializeExceptionInfo(&info); }
  ~ExceptionGuard() { DestroyExceptionInfo(&info); }
};

// One colour text and the pixel it must give. A rejected text has expected values too: 0, 0, 0
// with opacity 255.
struct ColorTextCase
{
  const char *text;
  bool ok;
  int red, green, blue, opacity;
};

class ColorText : public ::testing::TestWithParam<ColorTextCase>
{
};

TEST_P(ColorText, ParsesToPixel)
{
  const ColorTextCase &c = GetParam();
  ExceptionGuard exception;
  // Start values that no row expects, so a parser that leaves the pixel untouched fails, on a
  // rejected text as well.
  PixelPacket pixel = {1, 2, 3, 4};
  EXPECT_EQ(QueryColorDatabase(c.text, &pixel, &exception.info), c.ok);
  EXPECT_EQ(pixel.red, c.red);
  EXPECT_EQ(pixel.green, c.green);
  EXPECT_EQ(pixel.blue, c.blue);
  EXPECT_EQ(pixel.opacity, c.opacity);
  if (c.ok)
    EXPECT_EQ(exception.info.severity, UndefinedException);
  else
  {
    EXPECT_EQ(exception.info.severity, OptionWarning);
    EXPECT_STREQ(exception.info.reason, "UnrecognizedColor");
  }
}

// A "#" text is split by its count of hex digits; 12 digits make three groups of four, not four of
// three, so #123456789abc gives 0x12, 0x56 and 0x9a. A count that fits no form, such as 5 or 24,
// is rejected. A lone digit is doubled: the 8 in #fff8 becomes 0x88, which is 136. Fractions are
// cut: 50% of 255 is 127.5 and gives 127. A single rgb value fills all three colours.
INSTANTIATE_TEST_SUITE_P(
    Table, ColorText,
    ::testing::Values(
        // Empty and null are opaque white; leading blanks are skipped.
        ColorTextCase{"", true, 255, 255, 255, 0}, ColorTextCase{nullptr, true, 255, 255, 255, 0},
        ColorTextCase{"  red", true, 255, 0, 0, 0},
        // "#" forms of every length: three groups, or four with opacity.
        ColorTextCase{"#fff", true, 255, 255, 255, 0}, ColorTextCase{"#f00", true, 255, 0, 0, 0},
        ColorTextCase{"#fff8", true, 255, 255, 255, 136},
        ColorTextCase{"#ff0000", true, 255, 0, 0, 0},
        ColorTextCase{"#FF000080", true, 255, 0, 0, 128},
        ColorTextCase{"#fff000000", true, 255, 0, 0, 0},
        ColorTextCase{"#ffff00000000", true, 255, 0, 0, 0},
        ColorTextCase{"#123456789abc", true, 18, 86, 154, 0},
        ColorTextCase{"#ffff00000000ffff", true, 255, 0, 0, 255},
        ColorTextCase{"#ffffffff000000004000000080000000", true, 255, 0, 64, 128},
        ColorTextCase{"#00ff00 and more", true, 0, 255, 0, 0},
        // Malformed "#" texts.
        ColorTextCase{"#12345", false, 0, 0, 0, 255}, ColorTextCase{"#", false, 0, 0, 0, 255},
        ColorTextCase{"#zz", false, 0, 0, 0, 255},
        ColorTextCase{"#ff00zz", true, 255, 255, 0, 0}, // four digits, the rest ignored
        ColorTextCase{"#ffffff000000ffffff000000", false, 0, 0, 0, 255},
        // rgb() and rgba().
        ColorTextCase{"rgb(255,0,0)", true, 255, 0, 0, 0},
        ColorTextCase{"RGB(0, 128, 255)", true, 0, 128, 255, 0},
        ColorTextCase{"rgb(100%,50%,0%)", true, 255, 127, 0, 0},
        ColorTextCase{"rgb(20%,40%,60%)", true, 51, 102, 153, 0},
        ColorTextCase{"rgb(128)", true, 128, 128, 128, 0},
        ColorTextCase{"rgb(10.9,20.2,30.5)", true, 10, 20, 30, 0},
        ColorTextCase{"rgba(255,0,0,128)", true, 255, 0, 0, 128},
        ColorTextCase{"rgba(255,0,0)", true, 255, 0, 0, 0},
        ColorTextCase{"rgba(0,0,0,50%)", true, 0, 0, 0, 127},
        // Out-of-range components are clamped, not wrapped.
        ColorTextCase{"rgb(300,0,0)", true, 255, 0, 0, 0},
        ColorTextCase{"rgb(-20,256,1e9)", true, 0, 255, 255, 0},
        ColorTextCase{"rgb(200%,0,0)", true, 255, 0, 0, 0},
        ColorTextCase{"rgba(0,0,0,1000)", true, 0, 0, 0, 255},
        // Names: case and blanks do not matter.
        ColorTextCase{"Light Blue", true, 173, 216, 230, 0},
        ColorTextCase{"LIGHTBLUE", true, 173, 216, 230, 0},
        ColorTextCase{"white", true, 255, 255, 255, 0},
        ColorTextCase{"grey50", true, 127, 127, 127, 0},
        ColorTextCase{"grey90", true, 229, 229, 229, 0},
        ColorTextCase{"grey10", true, 26, 26, 26, 0}, ColorTextCase{"gray", true, 126, 126, 126, 0},
        ColorTextCase{"none", true, 0, 0, 0, 255}, ColorTextCase{"transparent", true, 0, 0, 0, 255},
        ColorTextCase{"opaque", true, 0, 0, 0, 0},
        ColorTextCase{"YellowGreen", true, 154, 205, 50, 0},
        ColorTextCase{"NoSuchColour", false, 0, 0, 0, 255},
        ColorTextCase{"rgbx(1,2,3)", false, 0, 0, 0, 255}),
    [](const ::testing::TestParamInfo<ColorTextCase> &info)
    {
      // Test names must be unique and may hold letters, digits and underscores. The index keeps
      // rows apart whose texts reduce to the same letters, such as the empty and the null text.
      std::string name = std::to_string(info.index) + "_";
      // The cast is needed because isalnum is undefined for a negative char.
      for (const char *p = info.param.text; p != nullptr && *p != '\0'; p++)
        if (std::isalnum(static_cast<unsigned char>(*p)))
          name += *p;
      return name;
    });

TEST(ColorText, WarningNamesTheText)
{
  ExceptionGuard a, b;
  PixelPacket pixel;
  EXPECT_FALSE(QueryColorDatabase("#12345", &pixel, &a.info));
  // The description leaves out the "#", whereas a name is reported with its blank although
  // matching ignores blanks.
  EXPECT_STREQ(a.info.description, "12345");
  EXPECT_FALSE(QueryColorDatabase("No Such", &pixel, &b.info));
  EXPECT_STREQ(b.info.description, "No Such");
}

TEST(ColorList, BuiltInListHoldsEveryName)
{
  ExceptionGuard exception;
  const ColorInfo *head = GetColorInfo("*", &exception.info);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(GetColorInfo(nullptr, &exception.info), head);
  unsigned long count = 0, svg = 0, x11 = 0, xpm = 0;
  for (const ColorInfo *p = head; p != nullptr; p = p->next)
  {
    count++;
    svg += (p->compliance & SVGCompliance) != 0;
    x11 += (p->compliance & X11Compliance) != 0;
    xpm += (p->compliance & XPMCompliance) != 0;
    EXPECT_EQ(p->signature, QuarleSignature);
    EXPECT_FALSE(p->stealth);
  }
  EXPECT_EQ(count, 250u);
  EXPECT_EQ(svg, 250u);
  EXPECT_EQ(x11, 233u);
  EXPECT_EQ(xpm, 118u);
}

// The names GetColorList returns, freed here.
std::vector<std::string> ColorList(const char *pattern)
{
  unsigned long count = 0;
  char **names = GetColorList(pattern, &count);
  std::vector<std::string> result;
  for (unsigned long i = 0; names != nullptr && i < count; i++)
  {
    result.emplace_back(names[i]);
    ReleaseMemory(&names[i]);
  }
  // The array goes last, since the names are reached through it.
  ReleaseMemory(&names);
  return result;
}

TEST(ColorList, NamesMatchingAGlobPattern)
{
  DestroyColorInfo();
  EXPECT_EQ(ColorList("*").size(), 250u);
  // The names come back sorted by character code, not in list order: grey100 stands between grey10
  // and grey11.
  EXPECT_EQ(ColorList("grey1*"),
            (std::vector<std::string>{"grey1", "grey10", "grey100", "grey11", "grey12", "grey13",
                                      "grey14", "grey15", "grey16", "grey17", "grey18", "grey19"}));
  // Braces list alternatives, and the star also matches nothing, so SlateBlue itself is found.
  EXPECT_EQ(ColorList("*Slate{Blue,Grey}"),
            (std::vector<std::string>{"DarkSlateBlue", "DarkSlateGrey", "LightSlateGrey",
                                      "MediumSlateBlue", "SlateBlue", "SlateGrey"}));
  EXPECT_TRUE(ColorList("nothing*").empty());
}

TEST(ColorList, LookupMovesEntryToFrontAndReloadsAfterTeardown)
{
  ExceptionGuard exception;
  const ColorInfo *wheat = GetColorInfo("wheat", &exception.info);
  ASSERT_NE(wheat, nullptr);
  EXPECT_EQ(GetColorInfo("*", &exception.info), wheat);
  // Both directions of the moved entry's links must agree: nothing stands before it, and its new
  // neighbour points back to it.
  EXPECT_EQ(wheat->previous, nullptr);
  EXPECT_EQ(wheat->next->previous, wheat);
  // Frees the entries, so wheat must not be used from here on. The next lookup loads the list
  // again in its built-in order.
  DestroyColorInfo();
  const ColorInfo *head = GetColorInfo("*", &exception.info);
  ASSERT_NE(head, nullptr);
  EXPECT_STREQ(head->name, "AliceBlue");
  EXPECT_EQ(GetColorInfo("NotAColour", &exception.info), nullptr);
  EXPECT_EQ(exception.info.severity, OptionWarning);
}

// Lookups reorder the list while others walk it: every answer must stay right.
TEST(ColorList, ConcurrentLookupsAndWalks)
{
  const char *names[] = {"red", "aqua", "cyan", "wheat", "grey42", "navy", "none", "tan"};
  std::vector<std::thread> threads;
  // One counter for each thread: the threads write to different elements, so they need no lock.
  std::vector<int> failures(4, 0);
  // The lambda captures t by value because the loop changes it while earlier threads are already
  // running.
  for (int t = 0; t < 4; t++)
    threads.emplace_back(
        [&, t]
        {
          ExceptionGuard exception;
          Image image{};
          image.depth = 8;
          for (int i = 0; i < 500; i++)
          {
            PixelPacket pixel;
            // The offset t makes the threads look up different names at the same step, so their
            // moves to the front compete.
            const char *name = names[(i + t) % 8];
            if (!QueryColorDatabase(name, &pixel, &exception.info))
              failures[t]++;
            char found[MaxTextSize];
            if (!QueryColorname(&image, &pixel, SVGCompliance, found, &exception.info))
              failures[t]++;
            // The found name may differ from the one asked for, as aqua and cyan share a colour,
            // so the check compares pixels after a second lookup.
            PixelPacket again;
            if (!QueryColorDatabase(found, &again, &exception.info) ||
                std::memcmp(&again, &pixel, sizeof(pixel)) != 0)
              failures[t]++;
          }
        });
  for (std::thread &thread : threads)
    thread.join();
  for (int f : failures)
    EXPECT_EQ(f, 0);
}

TEST(ColorName, SharedColourGivesLastLookedUpName)
{
  ExceptionGuard exception;
  Image image{};
  image.depth = 8;
  char name[MaxTextSize];
  // PixelPacket holds blue, green, red, opacity, so this is blue 255 and green 255.
  const PixelPacket cyan = {255, 255, 0, 0};
  PixelPacket pixel;
  // Needed for its side effect: it puts aqua in front of cyan, and the name search takes the first
  // entry that fits.
  ASSERT_TRUE(QueryColorDatabase("aqua", &pixel, &exception.info));
  EXPECT_TRUE(QueryColorname(&image, &cyan, SVGCompliance, name, &exception.info));
  EXPECT_STREQ(name, "aqua");
  ASSERT_TRUE(QueryColorDatabase("cyan", &pixel, &exception.info));
  EXPECT_TRUE(QueryColorname(&image, &cyan, SVGCompliance, name, &exception.info));
  EXPECT_STREQ(name, "cyan");
  // aqua is SVG only, so an XPM name of the same colour is cyan.
  ASSERT_TRUE(QueryColorDatabase("aqua", &pixel, &exception.info));
  EXPECT_TRUE(QueryColorname(&image, &cyan, XPMCompliance, name, &exception.info));
  EXPECT_STREQ(name, "cyan");
}

TEST(ColorName, UnnamedColourGivesHexTuple)
{
  ExceptionGuard exception;
  Image image{};
  char name[MaxTextSize];
  const PixelPacket odd = {3, 2, 1, 0x80}; // blue, green, red, opacity
  // At depth 16 a sample's byte is written twice: red 1 becomes 0101.
  image.depth = 16;
  image.matte = 1;
  // Matte is set, yet an XPM text has no opacity; the SVG text below adds 8080 for it.
  EXPECT_FALSE(QueryColorname(&image, &odd, XPMCompliance, name, &exception.info));
  EXPECT_STREQ(name, "#010102020303");
  EXPECT_FALSE(QueryColorname(&image, &odd, SVGCompliance, name, &exception.info));
  EXPECT_STREQ(name, "#0101020203038080");
  image.depth = 8;
  image.matte = 0;
  EXPECT_FALSE(QueryColorname(&image, &odd, AllCompliance, name, &exception.info));
  EXPECT_STREQ(name, "#010203");
}

TEST(ColorTuple, FormatsPerDepthMatteAndHex)
{
  struct Case
  {
    unsigned int depth, matte, hex;
    const char *expected;
  };
  // Blue 0, green 128, red 255, opacity 64. Greater depths repeat the byte, which for depth 16
  // multiplies by 257: 128 becomes 32896 and 64 becomes 16448. Depth 32 multiplies by 16843009, so
  // 128 becomes 2155905152. Decimal samples are padded to 3, 5 or 10 columns.
  const PixelPacket pixel = {0, 128, 255, 64};
  const Case cases[] = {
      {8, 0, 1, "#FF8000"},
      {8, 1, 1, "#FF800040"},
      {8, 0, 0, "(255,128,  0)"},
      {8, 1, 0, "(255,128,  0, 64)"},
      {16, 0, 1, "#FFFF80800000"},
      {16, 1, 0, "(65535,32896,    0,16448)"},
      {32, 1, 1, "#FFFFFFFF808080800000000040404040"},
      {32, 0, 0, "(4294967295,2155905152,         0)"},
  };
  for (const Case &c : cases)
  {
    char tuple[MaxTextSize];
    GetColorTuple(&pixel, c.depth, c.matte, c.hex, tuple);
    EXPECT_STREQ(tuple, c.expected) << c.depth << " " << c.matte << " " << c.hex;
  }
}

TEST(FuzzyMatch, ComparesWithinFuzz)
{
  Image image{};
  const PixelPacket base = {100, 100, 100, 0};
  const PixelPacket near = {100, 108, 106, 0}; // distance 10
  const PixelPacket far = {106, 106, 106, 0};  // distance sqrt(108)
  const PixelPacket alpha = {100, 100, 100, 90};
  EXPECT_TRUE(FuzzyColorMatch(&image, &base, &base));
  EXPECT_FALSE(FuzzyColorMatch(&image, &base, &near));
  EXPECT_TRUE(FuzzyColorMatch(&image, &base, &alpha)); // opacity ignored outside CMYK
  image.fuzz = 10.0;
  // The samples differ by 8 and 6, and the root of 64 + 36 is exactly 10: a distance equal to the
  // fuzz still matches.
  EXPECT_TRUE(FuzzyColorMatch(&image, &base, &near));
  EXPECT_FALSE(FuzzyColorMatch(&image, &base, &far));
  image.fuzz = 0.0;
  // In CMYK the opacity field carries black, so it now takes part in the comparison.
  image.colorspace = CMYKColorspace;
  EXPECT_FALSE(FuzzyColorMatch(&image, &base, &alpha));
  // Full black makes every CMYK colour the same.
  const PixelPacket black_a = {0, 50, 200, 255};
  const PixelPacket black_b = {255, 0, 10, 255};
  image.fuzz = 0.5;
  EXPECT_TRUE(FuzzyColorMatch(&image, &black_a, &black_b));
}

std::string ListToText()
{
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::tmpfile(), std::fclose);
  ExceptionGuard exception;
  EXPECT_TRUE(ListColorInfo(file.get(), &exception.info));
  std::rewind(file.get());
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0)
    text.append(buffer, n);
  return text;
}

TEST(ColorListing, PrintsHeaderAndAlignedEntries)
{
  // With no folder to search, the built-in list keeps the bare file name.
  ScopedEnv env("QUARLE_HOME", nullptr);
  // HOME is searched as well, so it is cleared too. Both variables must be gone before the list is
  // dropped and read again.
  env.Set("HOME", nullptr);
  DestroyColorInfo();
  const std::string text = ListToText();
  const std::string header = "Name                   Color                          Compliance\n" +
                             std::string(79, '-') + "\n";
  EXPECT_NE(text.find("Path: colors.qrl\n\n" + header), std::string::npos);
  EXPECT_NE(text.find("\nAliceBlue              rgb(  240,  248,  255)          SVG X11 XPM \n"),
            std::string::npos);
  EXPECT_NE(text.find("\nnone                   rgba(    0,    0,    0,  255)  SVG \n"),
            std::string::npos);
  EXPECT_NE(text.find("\nLightGoldenrodYellow   rgb(  250,  250,  210)          SVG X11 XPM \n"),
            std::string::npos);
  // The 4 extra lines are the path, the blank line, the heading and the rule.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 250 + 4);
}
} // namespace

namespace
{
// A colour list read from a private "colors.qrl" found through QUARLE_HOME.
class ColorFileTest : public ::testing::Test
{
protected:
  ScratchFolder folder;
  ScopedEnv env{"QUARLE_HOME", nullptr};
  // The list is read at the first lookup after it is dropped, so a test must write colors.qrl
  // before it looks up a colour.
  void SetUp() override
  {
    env.Set("QUARLE_HOME", folder.path().c_str());
    env.Set("HOME", folder.path().c_str());
    DestroyColorInfo();
  }
  void TearDown() override { DestroyColorInfo(); }
  // Gives the names in list order and with stealth entries, unlike ColorList, which gets them
  // sorted and without those.
  std::vector<std::string> Names()
  {
    ExceptionGuard exception;
    std::vector<std::string> names;
    for (const ColorInfo *p = GetColorInfo("*", &exception.info); p != nullptr; p = p->next)
      names.push_back(p->name != nullptr ? p->name : "");
    return names;
  }
};

TEST_F(ColorFileTest, ReadsEntriesCommentsIncludesAndStealth)
{
  const std::string top = folder.Write(
      "colors.qrl",
      "<?xml version=\"1.0\"?>\n<colormap>\n"
      "  <!-- <color name=\"Hidden\" red=\"1\" /> -->\n"
      "  <color name=\"Hot\" red=\"300\" green=\"-5\" blue=\"7\" compliance=\"X11\" />\n"
      "  <color name=\"Ghost\" red=\"1\" green=\"2\" blue=\"3\" stealth=\"true\""
      " compliance=\"SVG\" />\n"
      "  <include file=\"more/extra.qrl\" />\n"
      "  <color name=\"After\" red=\"9\" compliance=\"XPM\" opacity=\"128\" />\n"
      "</colormap>\n");
  const std::string extra = folder.Write(
      "more/extra.qrl", "<colormap>\n  <color name=\"Extra\" red=\"4\" green=\"5\" blue=\"6\""
                        " compliance=\"SVG, XPM\" />\n</colormap>\n");
  // The included file is read where the include stands, so Extra comes before After. Hidden sits
  // in a comment and is not read.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Hot", "Ghost", "Extra", "After"}));

  ExceptionGuard exception;
  PixelPacket pixel;
  // Out-of-range samples in the file are clamped.
  ASSERT_TRUE(QueryColorDatabase("hot", &pixel, &exception.info));
  EXPECT_EQ(pixel.red, 255);
  EXPECT_EQ(pixel.green, 0);
  EXPECT_EQ(pixel.blue, 7);
  const ColorInfo *hot = GetColorInfo("Hot", &exception.info);
  EXPECT_EQ(hot->compliance, X11Compliance);
  EXPECT_EQ(hot->path, top);
  EXPECT_EQ(std::string(GetColorInfo("Extra", &exception.info)->path), extra);
  EXPECT_EQ(GetColorInfo("After", &exception.info)->color.opacity, 128);
  EXPECT_TRUE(GetColorInfo("Ghost", &exception.info)->stealth);
  // Stealth entries are found by name but left out of the name list.
  EXPECT_EQ(ColorList("*"), (std::vector<std::string>{"After", "Extra", "Hot"}));
  // Must stand before the lookup of Hidden, which fails and would leave a warning in the same
  // exception.
  EXPECT_EQ(exception.info.severity, UndefinedException);
  EXPECT_EQ(GetColorInfo("Hidden", &exception.info), nullptr);

  Image image{};
  image.depth = 8;
  char name[MaxTextSize];
  // pixel still holds Hot's clamped colour. Hot has just the X11 bit, so an SVG search finds no
  // name and gives hex.
  EXPECT_FALSE(QueryColorname(&image, &pixel, SVGCompliance, name, &exception.info));
  EXPECT_STREQ(name, "#FF0007");
  EXPECT_TRUE(QueryColorname(&image, &pixel, X11Compliance, name, &exception.info));
  EXPECT_STREQ(name, "Hot");

  // The stealth entry is left out of the listing; a new path starts a new block.
  const std::string text = ListToText();
  EXPECT_EQ(text.find("Ghost"), std::string::npos);
  std::size_t blocks = 0;
  for (std::size_t at = text.find("Path: "); at != std::string::npos;
       at = text.find("Path: ", at + 1))
    blocks++;
  // Lookups left the order Ghost, After, Extra, Hot: three runs of one path.
  EXPECT_EQ(blocks, 3u);
}

TEST_F(ColorFileTest, MissingIncludeAddsBuiltInList)
{
  folder.Write("colors.qrl", "<colormap>\n  <color name=\"Mine\" red=\"1\" compliance=\"SVG\" />\n"
                             "  <include file=\"missing.qrl\" />\n</colormap>\n");
  const std::vector<std::string> names = Names();
  // The 250 built-in entries follow Mine in their usual order. ASSERT stops here on a wrong size,
  // before the indexes below go out of range.
  ASSERT_EQ(names.size(), 251u);
  EXPECT_EQ(names[0], "Mine");
  EXPECT_EQ(names[1], "AliceBlue");
  EXPECT_EQ(names[250], "YellowGreen");
}

TEST_F(ColorFileTest, LaterFilesAppendAfterTheLastEntryWhateverWasLookedUp)
{
  folder.Write("colors.qrl", "<colormap>\n  <color name=\"A\" red=\"1\" />\n"
                             "  <color name=\"B\" red=\"2\" />\n  <color name=\"C\" red=\"3\" />\n"
                             "</colormap>\n");
  const std::string more =
      folder.Write("more.qrl", "<colormap> <color name=\"D\" red=\"4\" /> </colormap>");
  ExceptionGuard exception;
  // Finding the last entry moves it to the front; B is the last one then.
  ASSERT_NE(GetColorInfo("C", &exception.info), nullptr);
  // The list in memory is C, A, B at this point. A loader that still took C as the end would link
  // D behind it and lose A and B from the walk.
  ASSERT_TRUE(ReadColorConfigureFile(more.c_str(), 1, &exception.info));
  EXPECT_EQ(Names(), (std::vector<std::string>{"C", "A", "B", "D"}));
  // Trails one entry behind p and starts as null, so the loop checks that previous is null on the
  // head and the right neighbour elsewhere.
  const ColorInfo *last = nullptr;
  for (const ColorInfo *p = GetColorInfo("*", &exception.info); p != nullptr; p = p->next)
  {
    EXPECT_EQ(p->previous, last);
    last = p;
  }
}

// An empty file counts as a list of its own and does not bring in the built-in colours, in
// contrast to a missing include.
TEST_F(ColorFileTest, EmptyFileGivesEmptyList)
{
  folder.Write("colors.qrl", "<colormap>\n</colormap>\n");
  ExceptionGuard exception;
  EXPECT_EQ(GetColorInfo("*", &exception.info), nullptr);
  PixelPacket pixel;
  EXPECT_FALSE(QueryColorDatabase("red", &pixel, &exception.info));
  // "#" texts are parsed without the list.
  EXPECT_TRUE(QueryColorDatabase("#f00", &pixel, &exception.info));
}
} // namespace

namespace
{
using fixture::MakeImage;

// Takes red first but stores in the packet's order: blue, green, red, opacity. The casts are
// needed because braces do not allow narrowing from int; callers keep their samples within 0 to
// 255.
PixelPacket RGB(int red, int green, int blue, int opacity = 0)
{
  return PixelPacket{static_cast<Quantum>(blue), static_cast<Quantum>(green),
                     static_cast<Quantum>(red), static_cast<Quantum>(opacity)};
}

TEST(ImageColors, CountMatchesDistinctColoursAndIgnoresOpacity)
{
  // Filled by random_pixel while MakeImage runs, so its size means something only after the image
  // is made.
  std::set<std::uint32_t> distinct;
  unsigned int state = 12345;
  const auto random_pixel = [&](unsigned long, unsigned long)
  {
    // Unsigned arithmetic wraps by definition, and the fixed start value gives the same image on
    // each run. The masks keep 3, 5 and 3 bits, so at most 8 * 32 * 8 = 2048 colours are spread
    // over 173 * 301 = 52073 pixels.
    state = state * 1103515245u + 12345u;
    // A few bits per sample, so that colours repeat.
    const PixelPacket p =
        RGB((state >> 8) & 0xe0, (state >> 16) & 0x1f, (state >> 24) & 0x07, (state >> 4) & 0xff);
    distinct.insert((p.red << 16) | (p.green << 8) | p.blue);
    return p;
  };
  ImagePtr image = MakeImage(173, 301, random_pixel);
  ExceptionGuard exception;
  EXPECT_EQ(GetNumberColors(image.get(), nullptr, &exception.info), distinct.size());
  EXPECT_GT(distinct.size(), 1000u);
  ImagePtr one = MakeImage(5, 5, [](unsigned long, unsigned long) { return RGB(1, 2, 3); });
  EXPECT_EQ(GetNumberColors(one.get(), nullptr, &exception.info), 1u);
}

// Returns 1 at offset 0 and 0 afterwards; a zero return asks the library to stop.
unsigned int StopAtSecondCall(const char *, std::int64_t offset, std::uint64_t, ExceptionInfo *)
{
  return offset == 0;
}

TEST(ImageColors, ProgressHookStopsCounting)
{
  // Each row holds new colours; the hook runs at row 0 and 256, and stops at 256.
  ImagePtr image = MakeImage(2, 300,
                             [](unsigned long x, unsigned long y)
                             { return RGB(static_cast<int>(y & 0xff), y >> 8, x); });
  ExceptionGuard exception;
  // The hook is library-wide state, so the earlier one is kept and put back before the second
  // count, which then runs to the end.
  const ProgressMonitor previous = SetProgressMonitor(StopAtSecondCall);
  const unsigned long counted = GetNumberColors(image.get(), nullptr, &exception.info);
  SetProgressMonitor(previous);
  // Row 256 was counted before the hook stopped the work: rows 0 to 256 are 257 rows with 2 new
  // colours each, 514 in all. The whole image has 300 * 2 = 600.
  EXPECT_EQ(counted, 2u * 257u);
  EXPECT_EQ(GetNumberColors(image.get(), nullptr, &exception.info), 600u);
}

TEST(ImageColors, HistogramListsColoursInTreeOrder)
{
  const PixelPacket pixels[] = {RGB(255, 0, 0), RGB(0, 0, 255), RGB(255, 0, 0), RGB(0, 255, 0)};
  ImagePtr image =
      MakeImage(2, 2, [&](unsigned long x, unsigned long y) { return pixels[y * 2 + x]; });
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::tmpfile(), std::fclose);
  ExceptionGuard exception;
  EXPECT_EQ(GetNumberColors(image.get(), file.get(), &exception.info), 3u);
  std::rewind(file.get());
  // Zeroed, and read with one byte less than its size, so the text stays terminated.
  char text[512] = {};
  std::fread(text, 1, sizeof(text) - 1, file.get());
  // The first number is the count, but it does not set the order: red occurs twice and comes last.
  EXPECT_STREQ(text, "\n"
                     "         1: (  0,  0,255)    blue\n"
                     "         1: (  0,255,  0)    lime\n"
                     "         2: (255,  0,  0)    red\n");
}

TEST(ImageColors, PaletteTestCountsUpTo256)
{
  // Ignores y and splits x over red and green, so the width sets the number of colours: x = 256
  // gives red 0 and green 1, the 257th colour.
  const auto distinct = [](unsigned long x, unsigned long)
  { return RGB(static_cast<int>(x & 0xff), static_cast<int>(x >> 8), 9); };
  ExceptionGuard exception;
  EXPECT_TRUE(IsPaletteImage(MakeImage(256, 2, distinct).get(), &exception.info));
  EXPECT_FALSE(IsPaletteImage(MakeImage(257, 2, distinct).get(), &exception.info));
  ImagePtr pseudo = MakeImage(1, 1, distinct);
  // For a PseudoClass image the colors field decides; the single pixel would pass in both cases.
  pseudo->storage_class = PseudoClass;
  pseudo->colors = 256;
  EXPECT_TRUE(IsPaletteImage(pseudo.get(), &exception.info));
  pseudo->colors = 257;
  EXPECT_FALSE(IsPaletteImage(pseudo.get(), &exception.info));
}

TEST(ImageColors, GrayMonochromeAndOpaqueTests)
{
  struct Case
  {
    PixelPacket a, b;
    // opaque_with_matte is the expected answer once matte is set; before that the image counts as
    // opaque even with an opacity of 1.
    bool gray, monochrome, opaque_with_matte;
  };
  const Case cases[] = {
      {RGB(0, 0, 0), RGB(255, 255, 255), true, true, true},
      {RGB(7, 7, 7), RGB(255, 255, 255), true, false, true},
      {RGB(0, 0, 0), RGB(255, 255, 254), false, false, true},
      {RGB(0, 0, 0, 1), RGB(0, 0, 0), true, true, false},
  };
  ExceptionGuard exception;
  for (const Case &c : cases)
  {
    ImagePtr image =
        MakeImage(3, 2, [&](unsigned long x, unsigned long y) { return (x + y) % 2 ? c.b : c.a; });
    EXPECT_EQ(IsGrayImage(image.get(), &exception.info), c.gray);
    EXPECT_EQ(IsMonochromeImage(image.get(), &exception.info), c.monochrome);
    EXPECT_TRUE(IsOpaqueImage(image.get(), &exception.info));
    image->matte = 1;
    EXPECT_EQ(IsOpaqueImage(image.get(), &exception.info), c.opaque_with_matte);
  }
  // PseudoClass images are judged by their colormap.
  ImagePtr image = MakeImage(1, 1, [](unsigned long, unsigned long) { return RGB(1, 2, 3); });
  // The pixel (1, 2, 3) is not gray, so the true answers below must come from the new colormap of
  // two entries.
  ASSERT_TRUE(AllocateImageColormap(image.get(), 2));
  EXPECT_TRUE(IsGrayImage(image.get(), &exception.info));
  EXPECT_TRUE(IsMonochromeImage(image.get(), &exception.info));
  // One step of blue in a single entry is enough to make the image not gray.
  image->colormap[1] = RGB(200, 200, 201);
  EXPECT_FALSE(IsGrayImage(image.get(), &exception.info));
}
} // namespace
