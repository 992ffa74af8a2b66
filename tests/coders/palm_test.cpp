// Palm bitmaps: headers and rows built by hand for each depth and
// compression, the writer's choices and round trips, Pillow's files read
// pixel-equal, and hostile headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarle/quarle.h"
#include "tests/common/coder_fixtures.h"
#include "tests/coders/document_fixture.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace palm_test
{

using namespace coder_fixtures;
using coder_fixtures::Bytes;
using document_fixture::MaxDifference;

namespace
{
// A 16-byte header; bytes_per_row 0 means the least that holds the row.
Bytes Header(unsigned columns, unsigned rows, unsigned bits, unsigned flags = 0,
             unsigned compression = 255, unsigned bytes_per_row = 0, unsigned transparent = 0)
{
  if (bytes_per_row == 0)
    bytes_per_row = (columns * bits + 15) / 16 * 2;
  return Bytes{static_cast<unsigned char>(columns >> 8),
               static_cast<unsigned char>(columns),
               static_cast<unsigned char>(rows >> 8),
               static_cast<unsigned char>(rows),
               static_cast<unsigned char>(bytes_per_row >> 8),
               static_cast<unsigned char>(bytes_per_row),
               static_cast<unsigned char>(flags >> 8),
               static_cast<unsigned char>(flags),
               static_cast<unsigned char>(bits),
               0,
               0,
               0,
               static_cast<unsigned char>(transparent),
               static_cast<unsigned char>(compression),
               0,
               0};
}

Bytes operator+(Bytes a, const Bytes &b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

ImageListPtr Read(const Bytes &bytes)
{
  ScopedException exception;
  ImageListPtr image = Decode("PALM", bytes, exception.get());
  EXPECT_NE(image, nullptr) << exception.reason();
  return image;
}

TEST(PALM, ReadsEachDepthAndPalette)
{
  // 1 bit: a 0 bit is white, a 1 bit black.
  ImageListPtr bilevel = Read(Header(3, 1, 1) + Bytes{0x40, 0x00});
  ASSERT_NE(bilevel, nullptr);
  EXPECT_EQ(Samples(bilevel.get()), (Bytes{255, 255, 255, 0, 0, 0, 255, 255, 255}));

  // 8 bits without a table: the system palette (0 white, 5 FF00FF).
  ImageListPtr system = Read(Header(2, 1, 8) + Bytes{0, 5});
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(Samples(system.get()), (Bytes{255, 255, 255, 255, 0, 255}));

  // 8 bits with a 2-entry table: 0 and 1 from the table, 5 from the palette.
  ImageListPtr table = Read(Header(3, 1, 8, 0x4000, 255, 4) +
                            Bytes{0, 2, 0, 10, 20, 30, 1, 40, 50, 60} + Bytes{0, 1, 5, 0});
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(Samples(table.get()), (Bytes{10, 20, 30, 40, 50, 60, 255, 0, 255}));

  // 16 bits: the direct-colour block, then 5-6-5 words.
  ImageListPtr direct = Read(Header(2, 1, 16, 0x0400) + Bytes{5, 6, 5, 0, 0, 0, 0, 0} +
                             Bytes{0xF8, 0x00, 0x07, 0xFF});
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(direct->storage_class, DirectClass);
  EXPECT_EQ(Samples(direct.get()), (Bytes{255, 0, 0, 0, 255, 255}));

  // 2 bits with the transparency flag: value 1 is transparent.
  ImageListPtr clear = Read(Header(4, 1, 2, 0x2000, 255, 2, 1) + Bytes{0x1B, 0x00});
  ASSERT_NE(clear, nullptr);
  EXPECT_TRUE(clear->matte);
  const Bytes rgba = Samples(clear.get(), true);
  EXPECT_EQ(rgba[3], 255);
  EXPECT_EQ(rgba[7], 0);
}

TEST(PALM, ReadsRunLengthAndScanlineRows)
{
  // Run-length: 03 41 02 42 gives 41 41 41 42 42; a run past the row is cut.
  // The compressed size (the data and its own word) comes first.
  ImageListPtr runs = Read(Header(5, 2, 8, 0x8000, 1, 6) + Bytes{0, 10} +
                           Bytes{3, 0x41, 2, 0x42, 1, 0} + Bytes{200, 7});
  ASSERT_NE(runs, nullptr);
  EXPECT_EQ(runs->compression, RLECompression);
  ImageListPtr direct = Read(Header(5, 1, 8) + Bytes{0x41, 0x41, 0x41, 0x42, 0x42, 0});
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(Samples(runs.get()).size(), 30u);
  const Bytes both = Samples(runs.get());
  const Bytes first(both.begin(), both.begin() + 15);
  EXPECT_EQ(first, Samples(direct.get()));

  // Scanline: the second row's flag 0x80 reads one byte and repeats bytes 2
  // to 8 of the first row.
  const Bytes row1{1, 2, 3, 4, 5, 6, 7, 8};
  ImageListPtr lines =
      Read(Header(8, 2, 8, 0x8000, 0, 8) + Bytes{0, 13, 0xFF} + row1 + Bytes{0x80, 9});
  ASSERT_NE(lines, nullptr);
  ImageListPtr plain = Read(Header(8, 2, 8) + row1 + Bytes{9, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(Samples(lines.get()), Samples(plain.get()));
}

TEST(PALM, WriterChoosesDepthAndRoundTrips)
{
  TempDir dir;
  struct Case
  {
    const char *name;
    ImageListPtr image;
    unsigned bits;
    CompressionType compression;
    bool exact;
  };
  const auto palm_colour = [](unsigned long x, unsigned long y)
  { return (x + y) % 3 == 0 ? Rgb(255, 0, 255) : (x % 2 ? Rgb(0, 0, 0) : Rgb(51, 102, 153)); };
  const auto four_grays = [](unsigned long x, unsigned long)
  { return Rgb(int(x % 4) * 85, int(x % 4) * 85, int(x % 4) * 85); };
  Case cases[] = {
      {"photo", MakeImage(40, 30, PhotoPixel), 16, NoCompression, false},
      {"palette", MakeImage(19, 7, palm_colour), 8, NoCompression, true},
      {"palette rle", MakeImage(300, 3, palm_colour), 8, RLECompression, true},
      {"palette scanline", MakeImage(21, 5, palm_colour), 8, FaxCompression, true},
      {"four grays", MakeImage(13, 2, four_grays), 2, NoCompression, true},
      {"four grays rle", MakeImage(13, 2, four_grays), 2, RLECompression, true},
  };
  for (Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("out.palm");
    const Bytes before = Samples(c.image.get());
    ASSERT_TRUE(EncodeToFile("PALM", c.image.get(), path,
                             [&](ImageInfo *info) { info->compression = c.compression; }));
    EXPECT_EQ(Samples(c.image.get()), before) << "the caller's image is unchanged";
    const Bytes file = ReadBytes(path);
    ASSERT_GE(file.size(), 16u);
    EXPECT_EQ(file[8], c.bits);
    EXPECT_EQ((file[6] & 0x04) != 0, c.bits == 16);
    EXPECT_EQ((file[6] & 0x80) != 0, c.compression != NoCompression);
    if (c.compression != NoCompression)
    {
      // The compressed size counts the data after the header and itself.
      EXPECT_EQ(static_cast<std::size_t>(file[16] << 8 | file[17]), file.size() - 16);
    }
    if (c.bits == 16)
    {
      EXPECT_EQ(Bytes(file.begin() + 16, file.begin() + 24), (Bytes{5, 6, 5, 0, 0, 0, 0, 0}));
    }
    ScopedException exception;
    ImageListPtr back = Decode("PALM", file, exception.get());
    ASSERT_NE(back, nullptr) << exception.reason();
    ASSERT_EQ(back->columns, c.image->columns);
    const Bytes after = Samples(back.get());
    if (c.exact)
    {
      EXPECT_EQ(after, before);
    }
    else
      for (std::size_t i = 0; i < after.size(); i++)
        ASSERT_NEAR(after[i], before[i], 9) << i; // 5 bits of red and blue, truncated
  }
}

TEST(PALM, TransparencyAndColourTable)
{
  TempDir dir;
  ImageListPtr image = MakeImage(6, 2,
                                 [](unsigned long x, unsigned long) {
                                   return x < 2 ? Rgb(0, 0, 0, FullyTransparent) : Rgb(255, 0, 255);
                                 });
  image->matte = 1;
  ASSERT_TRUE(EncodeToFile("PALM", image.get(), dir.File("t.palm")));
  const Bytes file = ReadBytes(dir.File("t.palm"));
  EXPECT_NE(file[6] & 0x20, 0);
  ScopedException exception;
  ImageListPtr back = Decode("PALM", file, exception.get());
  ASSERT_NE(back, nullptr) << exception.reason();
  EXPECT_TRUE(back->matte);
  EXPECT_EQ(Samples(back.get(), true)[3], 0);
  EXPECT_EQ(Samples(back.get(), true)[11], 255);

  // A "COLORMAP" comment writes the image's own colours as a table.
  ImageListPtr odd =
      MakeImage(5, 1, [](unsigned long x, unsigned long) { return Rgb(int(x) * 3 + 1, 7, 200); });
  ASSERT_TRUE(SetImageAttribute(odd.get(), "Comment", "colormap"));
  ASSERT_TRUE(EncodeToFile("PALM", odd.get(), dir.File("c.palm")));
  const Bytes table = ReadBytes(dir.File("c.palm"));
  EXPECT_NE(table[6] & 0x40, 0);
  ImageListPtr table_back = Decode("PALM", table, exception.get());
  ASSERT_NE(table_back, nullptr) << exception.reason();
  EXPECT_EQ(Samples(table_back.get()), Samples(odd.get()));
}

TEST(PALM, PillowFilesReadPixelEqual)
{
  TempDir dir;
  const std::string script =
      "import sys\n"
      "from PIL import Image, PalmImagePlugin\n"
      "d = sys.argv[1].rstrip('/')\n"
      "p = Image.new('P', (16, 16))\n"
      "p.putpalette([c for t in PalmImagePlugin._Palm8BitColormapValues for c in t])\n"
      "p.putdata(list(range(256)))\n"
      "p.save(d + '/p.palm'); p.convert('RGB').save(d + '/p.ppm')\n"
      "b = Image.new('1', (11, 3))\n"
      "b.putdata([255 * ((i * 7) % 3 == 0) for i in range(33)])\n"
      "b.save(d + '/b.palm'); b.convert('RGB').save(d + '/b.ppm')\n";
  WriteBytes(dir.File("make.py"), script);
  if (!RunTool("/usr/bin/python3 " + dir.File("make.py") + " " + dir.File("")))
    GTEST_SKIP() << "Pillow is not available";
  for (const char *name : {"p", "b"})
  {
    SCOPED_TRACE(name);
    ScopedException exception;
    ImageListPtr image =
        Decode("PALM", ReadBytes(dir.File(std::string(name) + ".palm")), exception.get());
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(Samples(image.get()), PnmRaster(ReadBytes(dir.File(std::string(name) + ".ppm"))));
  }
}

// netpbm's pnmtopalm and palmtopnm as peers: their files read as palmtopnm
// reads them, and palmtopnm reads ours as we do. 16-bit samples are widened
// from 5 and 6 bits by a rule of each side's own, one level apart at most.
TEST(PALM, NetpbmReadsOursAndWeReadItsFiles)
{
  if (!RunTool("command -v pnmtopalm >/dev/null && command -v palmtopnm >/dev/null"))
    GTEST_SKIP() << "netpbm is not installed";
  TempDir dir;
  // Colours of the system palette, so that 8-bit files need no table.
  const auto palm_colour = [](unsigned long x, unsigned long y)
  {
    static const int levels[] = {255, 204, 153, 102, 51, 0};
    return Rgb(levels[(x + y) % 6], levels[(2 * x) % 6], levels[(5 * x + y) % 6]);
  };
  ImageListPtr palette = MakeImage(9, 3, palm_colour);
  // More than 256 colours: we write it with 16 bits.
  ImageListPtr photo = MakeImage(20, 14, PhotoPixel);
  ImageListPtr few = MakeImage(7, 3, PhotoPixel);
  // Sixteen grays (0, 17, ... 255), the first entries of a 256-entry
  // colormap padded with black, as readers pad small palettes: 4 bits.
  ImageListPtr grays(AllocateImage(nullptr));
  grays->columns = 9;
  grays->rows = 4;
  ASSERT_TRUE(AllocateImageColormap(grays.get(), 256));
  for (unsigned i = 0; i < 256; i++)
    grays->colormap[i] = i < 16 ? Rgb(17 * i, 17 * i, 17 * i) : Rgb(0, 0, 0);
  for (unsigned long y = 0; y < grays->rows; y++)
  {
    PixelPacket *q = SetImagePixels(grays.get(), 0, static_cast<long>(y), grays->columns, 1);
    ASSERT_NE(q, nullptr);
    IndexPacket *indexes = GetIndexes(grays.get());
    for (unsigned long x = 0; x < grays->columns; x++)
    {
      indexes[x] = static_cast<IndexPacket>((x + 3 * y) % 16);
      q[x] = grays->colormap[indexes[x]];
    }
    ASSERT_TRUE(SyncImagePixels(grays.get()));
  }
  struct Case
  {
    const char *name;
    Image *image;
    const char *options; // pnmtopalm's
    CompressionType compression;
    unsigned bits; // of our file
  };
  const Case cases[] = {
      {"16 bits", photo.get(), "-depth 16", NoCompression, 16},
      {"8 bits", palette.get(), "-depth 8", NoCompression, 8},
      {"8 bits scanline", palette.get(), "-depth 8 -scanline_compression", FaxCompression, 8},
      {"8 bits run-length", palette.get(), "-depth 8 -rle_compression", RLECompression, 8},
      {"8 bits table run-length", few.get(), "-depth 8 -colormap -rle_compression", RLECompression,
       8},
      {"4-bit grays of a 256-entry colormap", grays.get(), "-depth 4", NoCompression, 4},
  };
  // palmtopnm's pixels at maxval 255 (it writes gray bitmaps at their depth).
  auto palmtopnm = [&](const std::string &palm)
  {
    const std::string ppm = palm + ".ppm";
    EXPECT_TRUE(RunTool("palmtopnm '" + palm + "' | pamdepth 255 > '" + ppm + "'")) << palm;
    return PnmRaster(ReadBytes(ppm));
  };
  auto ours = [](const std::string &palm)
  {
    ScopedException exception;
    ImageListPtr image = Decode("PALM", ReadBytes(palm), exception.get());
    EXPECT_NE(image, nullptr) << exception.reason();
    return image == nullptr ? Bytes() : Samples(image.get());
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const bool direct = c.image == photo.get();
    const int tolerance = direct ? 1 : 0;
    const std::string source = dir.File(c.bits == 4 ? "source.pgm" : "source.ppm");
    ASSERT_TRUE(EncodeToFile(c.bits == 4 ? "PGM" : "PPM", c.image, source));
    const std::string theirs = dir.File("theirs.palm");
    ASSERT_TRUE(
        RunTool(std::string("pnmtopalm ") + c.options + " '" + source + "' > '" + theirs + "'"));
    const Bytes read = ours(theirs);
    EXPECT_LE(MaxDifference(read, palmtopnm(theirs)), tolerance);
    if (!direct)
    {
      EXPECT_EQ(read, Samples(c.image));
    }
    if (c.image == few.get())
      continue; // our table needs a "COLORMAP" comment, shown in another test
    const std::string mine = dir.File("ours.palm");
    ASSERT_TRUE(EncodeToFile("PALM", c.image, mine,
                             [&](ImageInfo *info) { info->compression = c.compression; }));
    EXPECT_EQ(ReadBytes(mine)[8], c.bits);
    EXPECT_LE(MaxDifference(palmtopnm(mine), ours(mine)), tolerance);
    if (!direct)
    {
      EXPECT_EQ(ours(mine), Samples(c.image));
    }
  }
}

// Grays that do not lie on the 4-bit ramp, fewer than it holds, in a 256-entry
// colormap (as a PNG's PLTE gives them): each is written as its nearest ramp
// level, so palmtopnm shows every pixel within half a ramp step of its gray.
TEST(PALM, GraysAreWrittenAtTheirOwnRampLevel)
{
  if (!RunTool("command -v palmtopnm >/dev/null && command -v pamdepth >/dev/null"))
    GTEST_SKIP() << "netpbm is not installed";
  TempDir dir;
  constexpr unsigned kColumns = 37, kRows = 23, kGrays = 13;
  const auto gray_of = [](unsigned i) { return (i * 255 + 6) / 12; }; // 0, 21, 43, ... 255
  const auto index_of = [](unsigned long x, unsigned long y) { return (x + 5 * y) % kGrays; };
  std::vector<ImageListPtr> sources;
  ImageListPtr made(AllocateImage(nullptr));
  made->columns = kColumns;
  made->rows = kRows;
  ASSERT_TRUE(AllocateImageColormap(made.get(), 256));
  for (unsigned i = 0; i < 256; i++)
    made->colormap[i] = i < kGrays ? Rgb(gray_of(i), gray_of(i), gray_of(i)) : Rgb(0, 0, 0);
  for (unsigned long y = 0; y < kRows; y++)
  {
    PixelPacket *q = SetImagePixels(made.get(), 0, static_cast<long>(y), kColumns, 1);
    ASSERT_NE(q, nullptr);
    IndexPacket *indexes = GetIndexes(made.get());
    for (unsigned long x = 0; x < kColumns; x++)
    {
      indexes[x] = static_cast<IndexPacket>(index_of(x, y));
      q[x] = made->colormap[indexes[x]];
    }
    ASSERT_TRUE(SyncImagePixels(made.get()));
  }
  sources.push_back(std::move(made));
  // The same picture as Pillow writes it: a PNG whose PLTE has 256 entries.
  const std::string png = dir.File("grays.png");
  if (RunTool("/usr/bin/python3 -c \"from PIL import Image; "
              "im = Image.new('P', (37, 23)); "
              "im.putpalette([v for i in range(256) for v in [(i * 255 + 6) // 12 if i < 13 else "
              "0] * 3]); "
              "im.putdata([(x + 5 * y) % 13 for y in range(23) for x in range(37)]); "
              "im.save('" +
              png + "')\""))
  {
    ScopedException exception;
    ImageListPtr read = ReadNamed(png, exception.get());
    ASSERT_NE(read, nullptr) << exception.reason();
    sources.push_back(std::move(read));
  }
  for (std::size_t i = 0; i < sources.size(); i++)
  {
    SCOPED_TRACE(i == 0 ? "made" : "Pillow");
    const ImageListPtr &source = sources[i];
    const std::string palm = dir.File("grays.palm");
    ASSERT_TRUE(EncodeToFile("PALM", source.get(), palm));
    ASSERT_EQ(ReadBytes(palm)[8], 4);
    const std::string ppm = palm + ".ppm";
    ASSERT_TRUE(RunTool("palmtopnm '" + palm + "' | pamdepth 255 > '" + ppm + "'"));
    const Bytes shown = PnmRaster(ReadBytes(ppm));
    ASSERT_EQ(shown.size(), 3u * kColumns * kRows);
    for (unsigned long y = 0; y < kRows; y++)
      for (unsigned long x = 0; x < kColumns; x++)
      {
        const unsigned gray = gray_of(index_of(x, y));
        const unsigned level = (gray * 15 + 127) / 255 * 17;
        ASSERT_EQ(shown[3 * (y * kColumns + x)], level) << x << "," << y << " gray " << gray;
      }
  }
}

TEST(PALM, HostileHeadersFail)
{
  const QuarleInfo *format = GetQuarleInfo("PALM", ScopedException().get());
  ASSERT_NE(format, nullptr);
  const auto text = [](const Bytes &b) { return std::string(b.begin(), b.end()); };
  const HostileInput inputs[] = {
      {"short header", text(Bytes{0, 1, 0, 1}), "UnexpectedEndOfFile"},
      {"3 bits a pixel", text(Header(2, 1, 3) + Bytes{0, 0}), "ImproperImageHeader"},
      {"row narrower than the width", text(Header(100, 1, 8, 0, 255, 2) + Bytes{0, 0}),
       "ImproperImageHeader"},
      {"zero width", text(Header(0, 1, 8, 0, 255, 2) + Bytes{0, 0}), "ImproperImageHeader"},
      {"table of 300 entries", text(Header(1, 1, 8, 0x4000, 255, 2) + Bytes{1, 44, 0, 0}),
       "ImproperImageHeader"},
      {"truncated rows", text(Header(2, 4, 8, 0, 255, 8) + Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
       "UnexpectedEndOfFile"},
      {"truncated runs", text(Header(4, 2, 8, 0x8000, 1) + Bytes{0, 6, 4, 1}),
       "UnexpectedEndOfFile"},
      {"huge and empty", text(Header(32767, 65535, 16, 0x400)), "InsufficientImageDataInFile"},
      {"unknown compression", text(Header(2, 1, 8, 0x8000, 7) + Bytes{0, 0}),
       "ImproperImageHeader"},
  };
  ExpectHostileInputsFail(format->decoder, "PALM", inputs);
}
} // namespace
} // namespace palm_test
