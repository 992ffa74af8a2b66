// Object API colour: text forms, parsing through the colour database, the
// intensity order, the colour models and colours bound to outside pixels.
#include <gtest/gtest.h>

#include <string>

#include "objectapi/Color.h"
#include "objectapi/Exception.h"

namespace
{
// Expected values in the order red, green, blue, opacity, which is not the order of a brace-filled
// PixelPacket: that one starts with blue. An opacity of 0 is opaque.
struct Samples
{
  int red, green, blue, opacity;
};

// The tolerance covers the three colour samples only; opacity must match exactly. With the default
// of 0 the colours must match exactly too.
void expectSamples(const Quarle::Color &c, const Samples &s, int tolerance = 0)
{
  EXPECT_NEAR(c.redQuantum(), s.red, tolerance);
  EXPECT_NEAR(c.greenQuantum(), s.green, tolerance);
  EXPECT_NEAR(c.blueQuantum(), s.blue, tolerance);
  EXPECT_EQ(c.opacityQuantum(), s.opacity);
}
} // namespace

TEST(ObjectApiColor, TextForms)
{
  EXPECT_EQ(std::string(Quarle::Color()), "none");
  EXPECT_FALSE(Quarle::Color().isValid());
  EXPECT_EQ(std::string(Quarle::Color(0, 0, 0)), "#000000");
  EXPECT_TRUE(Quarle::Color(0, 0, 0).isValid());
  EXPECT_EQ(std::string(Quarle::Color(255, 0, 0)), "#FF0000");
  // A fourth sample is printed as a fourth hex pair: 128 is 80.
  EXPECT_EQ(std::string(Quarle::Color(255, 0, 0, 128)), "#FF000080");
  // An opacity of 0 still prints its two digits when it was given explicitly, so the length of the
  // text follows the pixel type and not the opacity value.
  EXPECT_EQ(std::string(Quarle::Color(1, 2, 3, 0)), "#01020300");
  // The invalid samples say "none" whatever the type.
  EXPECT_EQ(std::string(Quarle::Color(0, 0, 0, 255)), "none");
  const PixelPacket translucent = {3, 2, 1, 9}; // blue, green, red, opacity
  EXPECT_EQ(std::string(Quarle::Color(translucent)), "#01020309");
}

TEST(ObjectApiColor, ParsesColourTexts)
{
  // Each text is paired with its printed form and the pixel type it must select. Three-digit hex
  // doubles each digit, so #0f0 becomes 00, FF, 00; only the eight-digit form selects RGBAPixel.
  struct Case
  {
    const char *text;
    const char *printed;
    Quarle::Color::PixelType type;
  } cases[] = {
      {"red", "#FF0000", Quarle::Color::RGBPixel},
      {"Blue", "#0000FF", Quarle::Color::RGBPixel},
      {"", "#FFFFFF", Quarle::Color::RGBPixel},
      {"#0f0", "#00FF00", Quarle::Color::RGBPixel},
      {"#102030", "#102030", Quarle::Color::RGBPixel},
      {"#FF000080", "#FF000080", Quarle::Color::RGBAPixel},
      {"rgb(255,0,0)", "#FF0000", Quarle::Color::RGBPixel},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.text);
    const Quarle::Color color(c.text);
    EXPECT_TRUE(color.isValid());
    EXPECT_EQ(std::string(color), c.printed);
    EXPECT_EQ(color.pixelType(), c.type);
    // Starts from another valid colour, so a matching result can only come from the assigned text.
    // This takes the std::string route, where the constructor above was given a C string.
    Quarle::Color assigned(1, 2, 3);
    assigned = std::string(c.text);
    EXPECT_EQ(std::string(assigned), c.printed);
  }
}

TEST(ObjectApiColor, RejectsTextsThatAreNoColour)
{
  // Valid at first, so the check after the catch shows that a failed assignment drops the old
  // colour instead of keeping it.
  Quarle::Color color(10, 20, 30);
  try
  {
    color = "nosuchcolourname";
    FAIL() << "unknown name accepted";
  }
  catch (const Quarle::WarningOption &e)
  {
    EXPECT_NE(std::string(e.what()).find("nosuchcolourname"), std::string::npos);
  }
  EXPECT_FALSE(color.isValid());

  // Digit counts of 0, 2, 5 and 7 fit no hex form; #GGHHII has a valid count but letters that are
  // not hex digits.
  for (const char *bad : {"#", "#12", "#12345", "#GGHHII", "#1234567"})
  {
    SCOPED_TRACE(bad);
    Quarle::Color c(10, 20, 30);
    EXPECT_THROW(c = bad, Quarle::WarningOption);
    EXPECT_FALSE(c.isValid());
    EXPECT_EQ(std::string(c), "none");
  }

  Quarle::Color none(10, 20, 30);
  // The cast gives the null its C-string type. Unlike an unknown name, a null pointer must not
  // throw: it just makes the colour invalid.
  none = static_cast<const char *>(nullptr);
  EXPECT_FALSE(none.isValid());
}

TEST(ObjectApiColor, EqualityAndIntensityOrder)
{
  // Opaque black differs from the invalid colour, while the next line shows that opacity alone
  // does not make two valid colours unequal.
  EXPECT_FALSE(Quarle::Color(0, 0, 0) == Quarle::Color());
  EXPECT_TRUE(Quarle::Color(10, 20, 30) == Quarle::Color(10, 20, 30, 200));
  EXPECT_TRUE(Quarle::Color(10, 20, 30) != Quarle::Color(10, 20, 31));

  const Quarle::Color blue(0, 0, 255), red(255, 0, 0), green(0, 255, 0);
  EXPECT_TRUE(blue < red);
  EXPECT_TRUE(red < green);
  EXPECT_TRUE(green > blue);
  EXPECT_FALSE(red > green);
  EXPECT_TRUE(red <= red);
  EXPECT_TRUE(red >= Quarle::Color(255, 0, 0, 50));
  // Equal intensity, different colours: each is greater than the other.
  const Quarle::Color a(0, 0, 8), b(3, 0, 0);
  // Since > can hold both ways round, it is no strict order and cannot serve as a sort comparison;
  // < stays false both ways here.
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(a > b);
  EXPECT_TRUE(b > a);
}

TEST(ObjectApiColor, ModelValues)
{
  // Models are stored as plain Color, so only what the base keeps is checked. Fractions scale by
  // 255 and RGB and gray drop the remainder: 0.5 gives 127.5, hence 127. For "yuv beyond", blue is
  // about 0.3 - 2.03 * 0.2 = -0.106, which is held at 0.
  struct Case
  {
    const char *name;
    Quarle::Color color;
    Samples samples;
  } cases[] = {
      {"rgb", Quarle::ColorRGB(1.0, 0.5, 0.0), {255, 127, 0, 0}},
      {"gray half", Quarle::ColorGray(0.5), {127, 127, 127, 0}},
      {"gray full", Quarle::ColorGray(1.0), {255, 255, 255, 0}},
      // Fractions outside 0..1 are held at the ends, never wrapped.
      {"gray below", Quarle::ColorGray(-0.1), {0, 0, 0, 0}},
      {"rgb beyond", Quarle::ColorRGB(1.5, -2.0, 1.0001), {255, 0, 255, 0}},
      {"mono white", Quarle::ColorMono(true), {255, 255, 255, 0}},
      {"mono black", Quarle::ColorMono(false), {0, 0, 0, 0}},
      {"yuv white", Quarle::ColorYUV(1, 0, 0), {255, 255, 255, 0}},
      {"yuv", Quarle::ColorYUV(0.5, 0.1, -0.1), {98, 132, 179, 0}},
      {"yuv beyond", Quarle::ColorYUV(0.3, -0.2, 0.3), {163, 52, 0, 0}},
      // HSL colours are opaque: black is a colour, not "none".
      {"hsl black", Quarle::ColorHSL(0, 0, 0), {0, 0, 0, 0}},
      {"hsl red", Quarle::ColorHSL(0, 1, 0.5), {255, 0, 0, 0}},
      {"hsl green", Quarle::ColorHSL(1.0 / 3, 1, 0.5), {0, 255, 0, 0}},
      {"hsl blue", Quarle::ColorHSL(2.0 / 3, 1, 0.5), {0, 0, 255, 0}},
      {"hsl gray", Quarle::ColorHSL(0.5, 0, 0.5), {128, 128, 128, 0}},
      {"hsl brown", Quarle::ColorHSL(0.1, 0.5, 0.25), {96, 70, 32, 0}},
      {"hsl sky", Quarle::ColorHSL(0.55, 0.8, 0.7), {117, 203, 240, 0}},
      {"hsl mauve", Quarle::ColorHSL(0.9, 0.3, 0.6), {184, 122, 159, 0}},
      {"hsl beyond", Quarle::ColorHSL(0.0, 2.0, 1.5), {255, 255, 255, 0}},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    // HSL values were checked against an independent HLS conversion, which
    // may round the last step differently.
    expectSamples(c.color, c.samples, std::string(c.name).rfind("hsl", 0) == 0 ? 1 : 0);
    EXPECT_EQ(c.color.pixelType(), Quarle::Color::RGBPixel);
    EXPECT_TRUE(c.color.isValid());
  }
  EXPECT_EQ(std::string(Quarle::ColorMono(true)), "#FFFFFF");
  EXPECT_EQ(std::string(Quarle::ColorHSL(0, 0, 0)), "#000000");
}

TEST(ObjectApiColor, ModelComponentsReadBackAndKeepTheOpacity)
{
  Quarle::ColorGray gray(Quarle::Color(10, 10, 10, 77));
  // Setting the shade replaces all three colour samples but must leave the opacity of 77 alone.
  gray.shade(1.0);
  expectSamples(gray, {255, 255, 255, 77});
  EXPECT_DOUBLE_EQ(gray.shade(), 1.0);

  Quarle::ColorMono mono(Quarle::ColorMono(true));
  EXPECT_TRUE(mono.mono());
  mono.mono(false);
  EXPECT_FALSE(mono.mono());

  Quarle::ColorYUV yuv(Quarle::Color(255, 255, 255));
  EXPECT_NEAR(yuv.y(), 1.0, 1e-9);
  EXPECT_NEAR(yuv.u(), 0.0, 1e-3);
  EXPECT_NEAR(yuv.v(), 0.0, 1e-3);
  // White has u and v near zero, so taking the brightness to 0 leaves black, give or take one
  // step.
  yuv.y(0.0);
  expectSamples(yuv, {0, 0, 0, 0}, 1);

  Quarle::ColorHSL hsl(0.55, 0.8, 0.7);
  // Set before the component setters run, so the last check proves that none of the three resets
  // it.
  hsl.opacityQuantum(40);
  // Samples move in steps of 1/255, about 0.004, so components worked out from them can only come
  // close to the fractions given.
  EXPECT_NEAR(hsl.hue(), 0.55, 0.01);
  EXPECT_NEAR(hsl.saturation(), 0.8, 0.01);
  EXPECT_NEAR(hsl.luminosity(), 0.7, 0.01);
  // Each setter changes one component and keeps the other two; together they reach hue 0,
  // saturation 1, luminosity 0.5, which is pure red.
  hsl.luminosity(0.5);
  hsl.saturation(1.0);
  hsl.hue(0.0);
  expectSamples(hsl, {255, 0, 0, 40}, 1);
}

TEST(ObjectApiColor, BoundToAnOutsidePixel)
{
  // Filled as blue 1, green 2, red 3, opacity 4, which is why the text below reads 03, 02, 01, 04.
  PixelPacket outside = {1, 2, 3, 4};
  Quarle::Color bound;
  bound.pixel(&outside, Quarle::Color::RGBAPixel);
  EXPECT_EQ(std::string(bound), "#03020104");
  // Assigning to a bound colour writes through to the outside pixel instead of rebinding. The
  // opacity goes too: 4 becomes 0, as the assigned colour is opaque.
  bound = Quarle::Color(200, 100, 50);
  EXPECT_EQ(outside.red, 200);
  EXPECT_EQ(outside.green, 100);
  EXPECT_EQ(outside.blue, 50);
  EXPECT_EQ(outside.opacity, 0);

  // Made invalid, it takes a pixel of its own and leaves the outside one alone.
  bound.isValid(false);
  EXPECT_FALSE(bound.isValid());
  EXPECT_EQ(outside.red, 200);
  // The binding is gone for good: a later valid colour goes to the private pixel, so the outside
  // red stays 200.
  bound = Quarle::Color(9, 9, 9);
  EXPECT_EQ(outside.red, 200);

  Quarle::Color view(&outside, Quarle::Color::RGBPixel);
  // Copying a bound colour takes the samples as they are now, not the binding. After the outside
  // red drops to 0, the copy still says 200 while the view follows the change.
  const Quarle::Color copy(view);
  outside.red = 0;
  EXPECT_EQ(copy.redQuantum(), 200);
  EXPECT_EQ(view.redQuantum(), 0);
}
