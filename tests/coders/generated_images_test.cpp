// The pseudo formats that make images: XC, NULL, GRADIENT, PLASMA, PATTERN
// and the built-in pictures with their C source writer.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/coder_fixtures.h"
#include "tests/common/scoped_env.h"

namespace
{
using coder_fixtures::ReadBytes;

// Reads name (with its format prefix) with an optional size option.
ImageListPtr Read(const char *name, const char *size, ScopedException &exception)
{
  // Starts from default settings; a null size leaves the size option unset, so the reader has to
  // use its own size or fail. The caller owns the returned list, and a failed read gives a null
  // pointer with the reason in exception.
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->filename, name);
  if (size != nullptr)
    (void)CloneString(&info->size, size);
  return ImageListPtr(ReadImage(info.get(), exception.get()));
}

// An error here goes to the image's own exception record, not to the ScopedException of the test.
PixelPacket Pixel(Image *image, long x, long y)
{
  return AcquireOnePixel(image, x, y, &image->exception);
}

TEST(XCImage, ColourWithoutSizeIsOnePixelPalette)
{
  ScopedException exception;
  ImageListPtr image = Read("xc:red", nullptr, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 1U);
  EXPECT_EQ(image->rows, 1U);
  EXPECT_EQ(image->storage_class, PseudoClass);
  // An ASSERT, because the next checks read colormap[0] and need that entry to exist.
  ASSERT_EQ(image->colors, 1U);
  EXPECT_EQ(image->colormap[0].red, 255);
  EXPECT_EQ(image->colormap[0].green, 0);
  EXPECT_EQ(Pixel(image.get(), 0, 0).red, 255);
}

TEST(XCImage, SizeEmptyNameAndTransparentColour)
{
  ScopedException exception;
  ImageListPtr image = Read("xc:", "7x3", exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 7U);
  EXPECT_EQ(image->rows, 3U);
  PixelPacket white;
  // The expected colour is looked up instead of written out, so the test holds the reader to
  // whatever the database returns for an empty name.
  ASSERT_TRUE(QueryColorDatabase("", &white, exception.get()));
  // The last pixel of the 7x3 image, so the fill must have reached the far corner.
  const PixelPacket p = Pixel(image.get(), 6, 2);
  EXPECT_EQ(p.red, white.red);
  EXPECT_EQ(p.blue, white.blue);

  // A transparent colour comes back as DirectClass with matte set, unlike the one-entry palette
  // that xc:red gives.
  ImageListPtr clear = Read("xc:none", "2x2", exception);
  ASSERT_NE(clear, nullptr);
  EXPECT_EQ(clear->storage_class, DirectClass);
  EXPECT_TRUE(clear->matte);
  EXPECT_EQ(Pixel(clear.get(), 1, 1).opacity, FullyTransparent);
}

TEST(XCImage, UnknownColourFailsAndNullWriterDiscards)
{
  ScopedException exception;
  EXPECT_EQ(Read("xc:nosuchcolourname", nullptr, exception), nullptr);
  EXPECT_EQ(exception.reason(), "UnrecognizedColor");

  // A fresh record, so the failure provoked above cannot be mistaken for one of this read.
  ScopedException second;
  ImageListPtr image = Read("null:blue", "4x4", second);
  ASSERT_NE(image, nullptr) << second.reason();
  EXPECT_EQ(Pixel(image.get(), 3, 3).blue, 255);
  ImageInfoPtr info(CloneImageInfo(nullptr));
  // The prefix is put on both the settings and the image before the write, as in the tests of the
  // picture writers below.
  CopyFixedText(info->filename, "null:");
  CopyFixedText(image->filename, "null:");
  EXPECT_TRUE(WriteImage(info.get(), image.get()));
}

// The packets are initialised in the order blue, green, red, opacity: yellow is {0, 255, 255, 0}
// and navy {128, 0, 0, 0}. With one colour given, light yellow runs to black and dark navy to
// white; "red-blue" names both ends itself.
TEST(GradientImage, SecondColourFollowsTheFirstOnesLightness)
{
  struct Case
  {
    const char *name;
    PixelPacket top, bottom;
  } cases[] = {
      {"gradient:yellow", {0, 255, 255, 0}, {0, 0, 0, 0}},
      {"gradient:navy", {128, 0, 0, 0}, {255, 255, 255, 0}},
      {"gradient:red-blue", {0, 0, 255, 0}, {255, 0, 0, 0}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException exception;
    ImageListPtr image = Read(c.name, "5x50", exception);
    ASSERT_NE(image, nullptr) << exception.reason();
    const PixelPacket top = Pixel(image.get(), 0, 0);
    // Column 4 of row 49 is the last pixel of the 5x50 image, where the second colour must be
    // reached. The comparisons allow a difference of 1 for rounding along the way.
    const PixelPacket bottom = Pixel(image.get(), 4, 49);
    EXPECT_NEAR(top.red, c.top.red, 1);
    EXPECT_NEAR(top.green, c.top.green, 1);
    EXPECT_NEAR(top.blue, c.top.blue, 1);
    EXPECT_NEAR(bottom.red, c.bottom.red, 1);
    EXPECT_NEAR(bottom.green, c.bottom.green, 1);
    EXPECT_NEAR(bottom.blue, c.bottom.blue, 1);
  }
}

TEST(GradientImage, NeedsSizeAndColours)
{
  ScopedException exception;
  EXPECT_EQ(Read("gradient:red", nullptr, exception), nullptr);
  EXPECT_EQ(exception.reason(), "MustSpecifyImageSize");
  // The first colour is valid and a size is given, so only the name after the dash can cause this
  // failure.
  ScopedException bad;
  EXPECT_EQ(Read("gradient:red-nosuchcolourname", "4x4", bad), nullptr);
  EXPECT_EQ(bad.reason(), "UnrecognizedColor");
}

// Only the geometry and storage class are checked; no pixel values are compared. The "fractal:"
// prefix must work without an argument, and the size stays compulsory.
TEST(PlasmaImage, GradientAndFractalArguments)
{
  for (const char *name : {"plasma:red-blue", "plasma:fractal", "fractal:"})
  {
    SCOPED_TRACE(name);
    ScopedException exception;
    ImageListPtr image = Read(name, "33x17", exception);
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(image->columns, 33U);
    EXPECT_EQ(image->rows, 17U);
    EXPECT_EQ(image->storage_class, DirectClass);
  }
  ScopedException exception;
  EXPECT_EQ(Read("plasma:fractal", nullptr, exception), nullptr);
  EXPECT_EQ(exception.reason(), "MustSpecifyImageSize");
}

TEST(PatternImage, EveryPatternHasItsSize)
{
  struct Case
  {
    const char *name;
    unsigned long columns, rows;
  } cases[] = {
      {"bricks", 16, 16},
      {"checkerboard", 30, 30},
      {"circles", 16, 16},
      {"crosshatch", 8, 4},
      {"crosshatch30", 8, 4},
      {"crosshatch45", 8, 8},
      {"fishscales", 16, 8},
      {"gray0", 32, 32},
      {"gray55", 32, 32},
      {"gray100", 32, 32},
      {"hexagons", 30, 18},
      {"horizontal", 8, 4},
      {"horizontalsaw", 16, 8},
      {"hs_bdiagonal", 8, 8},
      {"hs_cross", 8, 8},
      {"hs_diagcross", 8, 8},
      {"hs_fdiagonal", 8, 8},
      {"hs_horizontal", 8, 8},
      {"hs_vertical", 8, 8},
      {"left30", 8, 4},
      {"left45", 8, 8},
      {"leftshingle", 24, 24},
      {"octagons", 16, 16},
      {"right30", 8, 4},
      {"right45", 8, 8},
      {"rightshingle", 24, 24},
      {"smallfishscales", 8, 8},
      {"vertical", 8, 8},
      {"verticalbricks", 16, 16},
      {"verticalleftshingle", 24, 24},
      {"verticalrightshingle", 24, 24},
      {"verticalsaw", 8, 16},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException exception;
    // The joined name is kept in a variable because Read receives a bare pointer to its
    // characters.
    const std::string name = std::string("pattern:") + c.name;
    // No size is passed, so the image must have the pattern's own tile size.
    ImageListPtr image = Read(name.c_str(), nullptr, exception);
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(image->columns, c.columns);
    EXPECT_EQ(image->rows, c.rows);
  }
}

TEST(PatternImage, GrayLevelsAndTiling)
{
  ScopedException exception;
  // The capitals show that a pattern name is found whatever its case; the table above uses
  // "gray0".
  ImageListPtr black = Read("pattern:GRAY0", nullptr, exception);
  ImageListPtr white = Read("pattern:gray100", nullptr, exception);
  ASSERT_NE(black, nullptr);
  ASSERT_NE(white, nullptr);
  EXPECT_EQ(Pixel(black.get(), 5, 7).red, 0);
  EXPECT_EQ(Pixel(white.get(), 5, 7).red, 255);

  ImageListPtr pattern = Read("pattern:checkerboard", nullptr, exception);
  ImageListPtr tiled = Read("pattern:checkerboard", "100x50", exception);
  ASSERT_NE(pattern, nullptr);
  ASSERT_NE(tiled, nullptr) << exception.reason();
  EXPECT_EQ(tiled->columns, 100U);
  EXPECT_EQ(tiled->rows, 50U);
  // Tiling starts at the top left corner and is cut off at the requested size. The steps of 7 and
  // 9 sample the area without checking each pixel and still reach its last corner: tiled pixel
  // (99, 49) must equal pattern pixel (99 % 30, 49 % 30) = (9, 19).
  for (long y = 0; y < 50; y += 7)
    for (long x = 0; x < 100; x += 9)
    {
      const PixelPacket a = Pixel(tiled.get(), x, y);
      const PixelPacket b = Pixel(pattern.get(), x % 30, y % 30);
      EXPECT_EQ(a.red, b.red) << x << "," << y;
      EXPECT_EQ(a.green, b.green) << x << "," << y;
    }
}

// An unknown pattern, an empty pattern name and an unknown picture name end with the same reason,
// so a caller cannot tell them apart by it.
TEST(PatternImage, UnknownNamesFail)
{
  for (const char *name : {"pattern:nosuchpattern", "pattern:", "h:logo", "quarle:nosuchpicture"})
  {
    SCOPED_TRACE(name);
    ScopedException exception;
    EXPECT_EQ(Read(name, nullptr, exception), nullptr);
    EXPECT_EQ(exception.reason(), "UnrecognizedImageFormat");
  }
}

// A picture can be asked for by its own prefix, as in "rose:", or by name after "quarle:".
// "quarle:Granite" shows that the case of the name does not matter.
TEST(BuiltinPictures, SizesByTagAndByName)
{
  struct Case
  {
    const char *name;
    unsigned long columns, rows;
  } cases[] = {
      {"rose:", 70, 46},       {"logo:", 640, 480},     {"granite:", 128, 128},
      {"netscape:", 216, 144}, {"quarle:rose", 70, 46}, {"quarle:Granite", 128, 128},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException exception;
    ImageListPtr image = Read(c.name, nullptr, exception);
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(image->columns, c.columns);
    EXPECT_EQ(image->rows, c.rows);
  }
  ScopedException exception;
  ImageListPtr cube = Read("netscape:", nullptr, exception);
  ASSERT_NE(cube, nullptr);
  // 216 is 6 x 6 x 6, the number of colours in a cube with six levels for each channel.
  EXPECT_EQ(GetNumberColors(cube.get(), nullptr, exception.get()), 216U);
}

// The C text of the writer holds the encoding byte for byte, twelve values a
// line, and compiles.
TEST(BuiltinPictures, RoseWriterEmitsCompilableC)
{
  ScratchFolder folder;
  ScopedException exception;
  ImageListPtr rose = Read("rose:", nullptr, exception);
  ASSERT_NE(rose, nullptr);
  const std::string path = folder / "rose.h";
  ImageInfoPtr info(CloneImageInfo(nullptr));
  // The prefix picks the writer and the rest is the path of the file; without it the format would
  // not be stated.
  const std::string target = "rose:" + path;
  CopyFixedText(info->filename, target);
  CopyFixedText(rose->filename, target);
  ASSERT_TRUE(WriteImage(info.get(), rose.get())) << rose->exception.reason;
  const std::string text = ReadBytes(path).text();
  // Searching backwards from position 0 can only match at the start, so this tests that the text
  // begins with the declaration.
  EXPECT_EQ(text.rfind("/*\n  Quarle image declaration.\n*/\n#define QuarleImageExtent  ", 0), 0U);
  EXPECT_NE(text.find("static unsigned char\n  QuarleImage[]=\n  {\n    0x50, 0x36, "),
            std::string::npos); // "P6"
  // Measures the first line of values: four spaces of indent, then twelve values of six characters
  // each, such as "0x50, " with its comma and space, make 76 characters before the line break.
  const std::size_t first = text.find("    0x50");
  const std::size_t end = text.find('\n', first);
  EXPECT_EQ(end - first, 4U + 12 * 6);
  const std::string program = folder.Write("use.c", "#include \"rose.h\"\nint size(void) { "
                                                    "return (int) sizeof(QuarleImage) + "
                                                    "QuarleImageExtent; }\n");
  // The source includes rose.h by name alone, which the compiler finds because use.c lies in the
  // same folder. With -Werror even a warning in the generated text fails the test.
  EXPECT_TRUE(coder_fixtures::RunTool("cc -fsyntax-only -Wall -Werror " + program));

  // The array decodes back to the rose.
  const std::size_t extent = std::stoul(text.substr(text.find("Extent  ") + 8));
  coder_fixtures::Bytes bytes;
  // Takes the two hex digits after each "0x" and moves on by four characters, past the whole
  // value. This relies on "0x" appearing nowhere in the text but in the array.
  for (std::size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 4))
    bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(at + 2, 2), nullptr, 16)));
  // The extent macro must state the number of array values, since users of the header take the
  // length from it.
  ASSERT_EQ(bytes.size(), extent);
  ImageListPtr back = coder_fixtures::Decode("PPM", bytes, exception.get());
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(coder_fixtures::SamePixels(back.get(), rose.get()));
}

TEST(BuiltinPictures, LogoWriterEncodesGif)
{
  ScratchFolder folder;
  ScopedException exception;
  // The granite picture goes through the "logo:" writer, so the encoding has to follow the prefix
  // and not the picture that was read.
  ImageListPtr logo = Read("granite:", nullptr, exception);
  ASSERT_NE(logo, nullptr);
  const std::string target = "logo:" + (folder / "logo.h");
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->filename, target);
  CopyFixedText(logo->filename, target);
  ASSERT_TRUE(WriteImage(info.get(), logo.get()));
  // 0x47, 0x49, 0x46 are the letters "GIF", in contrast to the "P6" at the start of the rose's
  // array.
  EXPECT_NE(ReadBytes(folder / "logo.h").text().find("{\n    0x47, 0x49, 0x46, "),
            std::string::npos);
}
} // namespace
