// XPM, PICON and UIL: the reader's colour lines and keys, the writers' keys,
// names and transparency, netpbm interchange both ways, and hostile texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quarle/quarle.h"
#include "tests/common/coder_fixtures.h"

using namespace coder_fixtures;

namespace
{
Bytes ToBytes(const std::string &text)
{
  return Bytes(text.begin(), text.end());
}

std::string ToText(const Bytes &bytes)
{
  return std::string(bytes.begin(), bytes.end());
}

// An XPM text of the given colour lines and rows.
std::string Pixmap(const std::string &values, std::initializer_list<std::string> lines)
{
  // The values string and each line become one quoted C string. Nothing is escaped, so a key or
  // colour holding a quote or backslash would end its string early or change it. The last string
  // keeps its trailing comma, which the reader has to accept.
  std::string text = "/* XPM */\nstatic char *test[] = {\n\"" + values + "\",\n";
  for (const std::string &line : lines)
    text += "\"" + line + "\",\n";
  return text + "};\n";
}

ImageListPtr ReadText(const std::string &text, ScopedException &exception)
{
  return Decode("XPM", ToBytes(text), exception.get());
}

// Returns a copy, so the result stays usable after later pixel calls on the image. When no pixel
// can be acquired it returns a value-initialised packet, so a check that expects zero proves
// little unless a nonzero field of the same pixel is checked too.
PixelPacket PixelAt(Image *image, long x, long y)
{
  ScopedException exception;
  const PixelPacket *p = AcquireImagePixels(image, x, y, 1, 1, exception.get());
  return p != nullptr ? *p : PixelPacket{};
}

TEST(XPM, ReadsColourLinesAndKeys)
{
  // Key "." is transparent ("None"); "r" has only a mono visual and no
  // colour; "g" has no visual key at all; "?" is on no colour line and takes
  // the last colour.
  ScopedException exception;
  // The values are columns, rows, colours and characters per pixel: 4 2 4 1 means four colour
  // lines followed by two rows of four keys. The colour lines run r, g, ".", b, which makes blue
  // the last colour.
  ImageListPtr image = ReadText(
      Pixmap("4 2 4 1", {"r m white", "g", ". c None", "b c #0000FF", "r.gb", "?bbr"}), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  // Four colours would fit a colormap, and the two opaque colours of the next test do stay
  // PseudoClass. With "None" among them, the result is expected to be DirectClass with matte set.
  EXPECT_EQ(image->storage_class, DirectClass);
  EXPECT_TRUE(image->matte);
  // Pixel (0,0) is "r", whose only visual is "m", so the reader must fall back on the mono colour
  // to get white.
  const PixelPacket white = PixelAt(image.get(), 0, 0);
  EXPECT_EQ(white.red, 255);
  EXPECT_EQ(white.opacity, FullyOpaque);
  EXPECT_EQ(PixelAt(image.get(), 1, 0).opacity, FullyTransparent);
  // Pixel (2,0) is "g", a line with no colour to parse. The bounds accept any neutral gray from
  // 101 to 199 rather than fix an exact level.
  const PixelPacket gray = PixelAt(image.get(), 2, 0);
  EXPECT_EQ(gray.red, gray.green);
  EXPECT_GT(gray.red, 100);
  EXPECT_LT(gray.red, 200);
  // Pixel (0,1) is the undeclared "?". Blue 255 with red 0 matches the "b" line and rules out
  // white, gray and a zeroed packet.
  const PixelPacket unknown = PixelAt(image.get(), 0, 1);
  EXPECT_EQ(unknown.blue, 255);
  EXPECT_EQ(unknown.red, 0);
}

TEST(XPM, ReadsPaletteImagesAndMoreColoursThanAColormap)
{
  ScopedException exception;
  // Text before the XPM marker must not stop the reader from finding the values line.
  ImageListPtr image = ReadText("# a leading comment line\n" +
                                    Pixmap("3 1 2 2", {"aa c red", "bb c blue", "aabbaa"}),
                                exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->storage_class, PseudoClass);
  EXPECT_EQ(image->colors, 2u);
  EXPECT_EQ(Samples(image.get()), (Bytes{255, 0, 0, 0, 0, 255, 255, 0, 0}));

  // 300 colours of two characters read as true colour.
  std::string text = "/* XPM */\nstatic char *many[] = {\n\"300 1 300 2\",\n";
  std::string row;
  for (int i = 0; i < 300; i++)
  {
    // The first letter cycles through 26 and the second advances after each cycle, so keys stay
    // distinct up to 676. Entry 0 is "Aa", 26 is "Ab" and 299 is "Nl".
    const std::string key{static_cast<char>('A' + i % 26), static_cast<char>('a' + i / 26)};
    char color[16];
    // Red wraps at 256, so entries 256 to 299 repeat the colours of 0 to 43 under keys of their
    // own. It is the 300 declared entries, not the distinct colours, that exceed a 256-entry
    // colormap.
    std::snprintf(color, sizeof(color), "#%02X0000", i % 256);
    text += "\"" + key + " c " + color + "\",\n";
    row += key;
  }
  text += "\"" + row + "\"\n};\n";
  ImageListPtr many = ReadText(text, exception);
  ASSERT_NE(many, nullptr) << exception.reason();
  EXPECT_EQ(many->storage_class, DirectClass);
  // Entry 299 has red 299 - 256 = 43, a value reached only if entries past 255 are still looked up
  // by their own key.
  EXPECT_EQ(PixelAt(many.get(), 299, 0).red, 299 % 256);
}

// The text an encoder writes to a scratch file.
std::string WriteText(const char *tag, Image *image, const std::string &path)
{
  // A failed write gives an empty text, so the callers' searches for expected strings fail instead
  // of reading a leftover or absent file.
  if (!EncodeToFile(tag, image, path))
    return "";
  return ToText(ReadBytes(path));
}

TEST(XPM, WriterKeysNamesAndTransparency)
{
  TempDir dir;
  // Three colours: one character per pixel, keys " ", "." and "X".
  ImageListPtr three = MakeImage(3, 1,
                                 [](unsigned long x, unsigned long)
                                 { return x == 0 ? Rgb(255, 0, 0) : Rgb(0, 0, x == 1 ? 255 : 0); });
  // The file name becomes a C identifier: the extension is dropped, the space and hyphen turn into
  // underscores, and one more underscore goes before the leading digit.
  const std::string text = WriteText("XPM", three.get(), dir.File("3 colour-pic.xpm"));
  EXPECT_NE(text.find("static char *_3_colour_pic[] = {"), std::string::npos) << text;
  EXPECT_NE(text.find("\"3 1 3 1\""), std::string::npos) << text;
  for (const char *line : {"\"  c ", "\". c ", "\"X c "})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // Writing needs a colour table, but that conversion must not leak into the image passed in,
  // which was DirectClass before the call.
  EXPECT_EQ(three->storage_class, DirectClass) << "the caller's image is unchanged";

  // A hundred colours take two characters per pixel.
  ImageListPtr hundred =
      MakeImage(100, 1, [](unsigned long x, unsigned long) { return Rgb(int(x), 0, 0); });
  EXPECT_NE(WriteText("XPM", hundred.get(), dir.File("h.xpm")).find("\"100 1 100 2\""),
            std::string::npos);

  // Fully transparent pixels gain a "None" colour and read back transparent.
  ImageListPtr clear =
      MakeImage(4, 2,
                [](unsigned long x, unsigned long y)
                { return (x + y) % 2 == 0 ? Rgb(0, 128, 0, FullyTransparent) : Rgb(200, 10, 10); });
  // The opacity values count as transparency only while matte is on, so it is set before encoding.
  clear->matte = 1;
  const std::string with_none = WriteText("XPM", clear.get(), dir.File("t.xpm"));
  EXPECT_NE(with_none.find(" c None\""), std::string::npos) << with_none;
  ScopedException exception;
  ImageListPtr back = Decode("XPM", ToBytes(with_none), exception.get());
  ASSERT_NE(back, nullptr) << exception.reason();
  // Pixel (0,0) has an even x + y and is a transparent one; (1,0) is odd and holds the opaque red
  // 200.
  EXPECT_EQ(PixelAt(back.get(), 0, 0).opacity, FullyTransparent);
  EXPECT_EQ(PixelAt(back.get(), 1, 0).red, 200);
  EXPECT_EQ(PixelAt(back.get(), 1, 0).opacity, FullyOpaque);
}

TEST(XPM, RoundTripOfAPaletteAndOfManyColours)
{
  TempDir dir;
  // 256 distinct colours and transparency: 255 colours plus "None".
  ImageListPtr image =
      MakeImage(32, 16,
                [](unsigned long x, unsigned long y) {
                  // The 31 opaque columns times 16 rows give 496 different colours, more than a
                  // 256-entry colormap holds. That is why only the width and the transparency of
                  // column 0 are compared after this round trip, not the samples.
                  return x == 0 ? Rgb(0, 0, 0, FullyTransparent) : Rgb(int(x * 8), int(y * 16), 77);
                });
  image->matte = 1;
  ASSERT_TRUE(EncodeToFile("XPM", image.get(), dir.File("r.xpm")));
  ScopedException exception;
  ImageListPtr back = Decode("XPM", ReadBytes(dir.File("r.xpm")), exception.get());
  ASSERT_NE(back, nullptr) << exception.reason();
  EXPECT_EQ(back->columns, 32u);
  EXPECT_EQ(PixelAt(back.get(), 0, 5).opacity, FullyTransparent);
  // Few enough colours come back exactly.
  ImageListPtr few =
      MakeImage(9, 7, [](unsigned long x, unsigned long y) { return Rgb(int(x * 30), int(y), 5); });
  ASSERT_TRUE(EncodeToFile("XPM", few.get(), dir.File("f.xpm")));
  ImageListPtr few_back = Decode("XPM", ReadBytes(dir.File("f.xpm")), exception.get());
  ASSERT_NE(few_back, nullptr) << exception.reason();
  // 9 x 7 pixels give 63 different colours, few enough that no reduction is needed, so each sample
  // must match.
  EXPECT_EQ(Samples(few_back.get()), Samples(few.get()));
}

TEST(XPM, NetpbmReadsOursAndWeReadTheirs)
{
  if (!RunTool("command -v xpmtoppm >/dev/null && command -v ppmtoxpm >/dev/null"))
    GTEST_SKIP() << "netpbm is not installed";
  TempDir dir;
  ImageListPtr image = MakeImage(
      11, 6, [](unsigned long x, unsigned long y) { return Rgb(int(x * 20), 0, int(y)); });
  ASSERT_TRUE(EncodeToFile("XPM", image.get(), dir.File("ours.xpm")));
  ASSERT_TRUE(RunTool("xpmtoppm " + dir.File("ours.xpm") + " > " + dir.File("ours.ppm")));
  // The 66 colours here are few enough to be kept exactly, so the raster netpbm decodes is
  // compared sample for sample with no tolerance.
  EXPECT_EQ(PnmRaster(ReadBytes(dir.File("ours.ppm"))), Samples(image.get()));

  ASSERT_TRUE(EncodeToFile("PPM", image.get(), dir.File("theirs.ppm")));
  ASSERT_TRUE(RunTool("ppmtoxpm " + dir.File("theirs.ppm") + " > " + dir.File("theirs.xpm")));
  ScopedException exception;
  ImageListPtr back = Decode("XPM", ReadBytes(dir.File("theirs.xpm")), exception.get());
  ASSERT_NE(back, nullptr) << exception.reason();
  EXPECT_EQ(Samples(back.get()), Samples(image.get()));
}

TEST(XPM, PersonalIconShrinksToItsPalette)
{
  TempDir dir;
  ImageListPtr image = MakeImage(100, 50, PhotoPixel);
  const std::string text = WriteText("PICON", image.get(), dir.File("icon.xpm"));
  // 100x50 is scaled by 0.48 to 48x24, which keeps the proportions. The space after 24 stops a
  // longer number from matching.
  EXPECT_NE(text.find("\"48 24 "), std::string::npos) << text.substr(0, 200);
  // The shrinking must happen on a copy; the caller's image keeps its 100 columns.
  EXPECT_EQ(image->columns, 100u);
  ScopedException exception;
  ImageListPtr back = Decode("XPM", ToBytes(text), exception.get());
  ASSERT_NE(back, nullptr) << exception.reason();
  EXPECT_EQ(back->columns, 48u);
  EXPECT_EQ(back->rows, 24u);
  EXPECT_LE(back->colors, 30u);

  ImageListPtr clear = MakeImage(10, 10,
                                 [](unsigned long x, unsigned long)
                                 { return Rgb(9, 9, 9, x < 5 ? FullyTransparent : 0); });
  clear->matte = 1;
  // Unlike the XPM writer, which names transparent pixels "None", PICON is expected to give them
  // the colour grey75.
  EXPECT_NE(WriteText("PICON", clear.get(), dir.File("c.xpm")).find(" c grey75\""),
            std::string::npos);
}

TEST(XPM, HostileTextsFail)
{
  const QuarleInfo *format = GetQuarleInfo("XPM", ScopedException().get());
  ASSERT_NE(format, nullptr);
  const std::string good = Pixmap("2 2 2 1", {"a c red", "b c blue", "ab", "ba"});
  // Each entry is a label, the text and the exact reason expected. The reasons show which check
  // has to fire: the 4000000000-square size is refused as a bad values line, while 5000x5000
  // passes that stage and fails because 25 million pixels cannot come from so short a text.
  const HostileInput inputs[] = {
      {"no values line", "/* XPM */\nstatic char *x[] = {\"hello\"};\n", "NotAXPMImageFile"},
      {"three characters a pixel", Pixmap("1 1 1 3", {"abc c red", "abc"}), "NotAXPMImageFile"},
      {"zero colours", Pixmap("1 1 0 1", {"a"}), "NotAXPMImageFile"},
      {"short row", Pixmap("3 1 1 1", {"a c red", "aa"}), "NotEnoughPixelData"},
      {"missing row", Pixmap("2 2 1 1", {"a c red", "aa"}), "NotEnoughPixelData"},
      {"missing colour lines", Pixmap("2 1 9 1", {"a c red", "aa"}), "CorruptXPMImage"},
      {"unknown colour", Pixmap("1 1 1 1", {"a c nosuchcolour", "a"}), "CorruptXPMImage"},
      {"huge size", Pixmap("4000000000 4000000000 1 1", {"a c red", "a"}), "NotAXPMImageFile"},
      {"more pixels than text", Pixmap("5000 5000 1 1", {"a c red", "a"}),
       "InsufficientImageDataInFile"},
  };
  ExpectHostileInputsFail(format->decoder, "XPM", inputs);
  // Every cut of a good file fails cleanly or reads.
  ExpectCutsEndCleanly(
      good.size(),
      [&](std::size_t length, ExceptionInfo *exception)
      { return Decode("XPM", ToBytes(good.substr(0, length)), exception); },
      [](std::size_t, const Image *image, const ExceptionInfo &exception)
      {
        // A cut that loses only the closing text may still decode, and then the size must be the
        // declared one. With no image, an exception must have been raised, so a silent failure
        // does not pass.
        if (image != nullptr)
          EXPECT_EQ(image->columns, 2u);
        else
          EXPECT_NE(exception.severity, UndefinedException);
      });
}

TEST(UIL, ColourTableAndIcon)
{
  TempDir dir;
  ImageListPtr image(AllocateImage(nullptr));
  image->columns = 3;
  image->rows = 2;
  ASSERT_TRUE(AllocateImageColormap(image.get(), 2));
  for (unsigned long y = 0; y < 2; y++)
  {
    PixelPacket *q = SetImagePixels(image.get(), 0, static_cast<long>(y), 3, 1);
    // The indexes belong to the row just selected by SetImagePixels, so they are fetched again
    // after that call on each pass.
    IndexPacket *indexes = GetIndexes(image.get());
    ASSERT_NE(q, nullptr);
    for (unsigned long x = 0; x < 3; x++)
    {
      // Row 0 gets indexes 0 1 0 and row 1 gets 1 0 1. With keys ' ' for black and '.' for white,
      // they print as " . " and ". ." in the expected icon.
      indexes[x] = static_cast<IndexPacket>((x + y) % 2);
      q[x] = image->colormap[indexes[x]];
    }
    // Stores the row's pixels and indexes in the image; it must come before the next
    // SetImagePixels call selects another row.
    ASSERT_TRUE(SyncImagePixels(image.get()));
  }
  std::string text = WriteText("UIL", image.get(), dir.File("bw.uil"));
  // White has several names in the colour list; which comes first depends on
  // the lookups made before.
  for (const char *alias : {"grey100", "gray100"})
    if (const std::size_t at = text.find(alias); at != std::string::npos)
      text.replace(at, std::strlen(alias), "white");
  EXPECT_EQ(text, "/* UIL */\n"
                  "value\n"
                  "  bw_ct : color_table(\n"
                  "    color('black',background) = ' ',\n"
                  "    color('white',foreground) = '.');\n"
                  "  bw_icon : icon(color_table = bw_ct,\n"
                  "    \" . \",\n"
                  "    \". .\");\n");

  ImageListPtr clear = MakeImage(2, 1,
                                 [](unsigned long x, unsigned long)
                                 { return Rgb(255, 0, 0, x == 0 ? FullyTransparent : 0); });
  clear->matte = 1;
  const std::string with_mask = WriteText("UIL", clear.get(), dir.File("m.uil"));
  // The transparent pixel is listed after red, so red takes ' ' and the background takes '.'. The
  // transparent pixel comes first in the row, which therefore reads ". ".
  EXPECT_NE(with_mask.find("    background color = '.');\n"), std::string::npos) << with_mask;
  EXPECT_NE(with_mask.find("    \". \");\n"), std::string::npos) << with_mask;
}
} // namespace
