// Colour texts, the colour list and its listing, names of pixels, tuples and
// fuzzy comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quarle/quarle.h"

namespace
{
struct ExceptionGuard
{
  ExceptionInfo info;
  ExceptionGuard() { InitializeExceptionInfo(&info); }
  ~ExceptionGuard() { DestroyExceptionInfo(&info); }
};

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
      std::string name = std::to_string(info.index) + "_";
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

TEST(ColorList, LookupMovesEntryToFrontAndReloadsAfterTeardown)
{
  ExceptionGuard exception;
  const ColorInfo *wheat = GetColorInfo("wheat", &exception.info);
  ASSERT_NE(wheat, nullptr);
  EXPECT_EQ(GetColorInfo("*", &exception.info), wheat);
  EXPECT_EQ(wheat->previous, nullptr);
  EXPECT_EQ(wheat->next->previous, wheat);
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
  std::vector<int> failures(4, 0);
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
            const char *name = names[(i + t) % 8];
            if (!QueryColorDatabase(name, &pixel, &exception.info))
              failures[t]++;
            char found[MaxTextSize];
            if (!QueryColorname(&image, &pixel, SVGCompliance, found, &exception.info))
              failures[t]++;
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
  const PixelPacket cyan = {255, 255, 0, 0};
  PixelPacket pixel;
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
  image.depth = 16;
  image.matte = 1;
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
  EXPECT_TRUE(FuzzyColorMatch(&image, &base, &near));
  EXPECT_FALSE(FuzzyColorMatch(&image, &base, &far));
  image.fuzz = 0.0;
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
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 250 + 4);
}
} // namespace
