// The level-1 PostScript writer: document text, pixel shapes, run lengths and
// pages, and renders by Ghostscript that must equal the source pixels; the
// reader through a caller's stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "quarle/quarle.h"
#include "tests/common/coder_fixtures.h"
#include "tests/common/scoped_env.h"
#include "tests/coders/document_fixture.h"

using namespace coder_fixtures;
using namespace document_fixture;

namespace
{
// One colour for the whole picture lets the expected samples be written out by hand. The lambda
// holds r, g and b by reference, so it is good only while this call runs.
ImageListPtr Solid(unsigned long columns, unsigned long rows, int r, int g, int b)
{
  return MakeImage(columns, rows, [&](unsigned long, unsigned long) { return Rgb(r, g, b); });
}

// A black and white checker pattern, DirectClass.
ImageListPtr Checker(unsigned long columns, unsigned long rows)
{
  // Black falls where x + y divides by 3, so the pattern shifts from row to row: in a 10x2 image
  // the two rows give different bytes, and swapped or repeated rows would show.
  return MakeImage(columns, rows,
                   [](unsigned long x, unsigned long y)
                   { return (x + y) % 3 == 0 ? Rgb(0, 0, 0) : Rgb(255, 255, 255); });
}

// The lines of the document from the one starting with "DisplayImage".
std::string PageData(const std::string &text)
{
  // The line ends around the name make it match only as a line of its own, not as part of a longer
  // prolog line. The first line end is then skipped, so the result starts with the word itself. A
  // document without the line gives an empty string and the caller's check fails.
  const std::size_t at = text.find("\nDisplayImage\n");
  return at == std::string::npos ? "" : text.substr(at + 1);
}
} // namespace

TEST(PSWriter, WhitePixelDocumentAndItsEncapsulatedForm)
{
  TempDir dir;
  ImageListPtr image = Solid(1, 1, 255, 255, 255);
  const std::string ps = dir.File("white.ps");
  // The type is forced because a gray picture may otherwise be written in a gray shape, as the two
  // gray cases of ShapesByImageKind show. Here the sample must be a full RGB triple.
  ASSERT_TRUE(
      EncodeToFile("PS", image.get(), ps, [](ImageInfo *info) { info->type = TrueColorType; }));
  const std::string text = ReadText(ps);
  // A backward search from position 0 can match only at position 0, so this is a "starts with"
  // check.
  EXPECT_EQ(text.rfind("%!PS-Adobe-3.0\n%%Creator: (Pictorvane)\n%%Title: (", 0), 0U);
  EXPECT_NE(text.find("%%BoundingBox: 0 0 1 1\n%%HiResBoundingBox: 0 0 1 1\n"
                      "%%DocumentData: Clean7Bit\n%%LanguageLevel: 1\n"
                      "%%Orientation: Portrait\n%%PageOrder: Ascend\n%%Pages: 1\n"
                      "%%EndComments\n\n%%BeginDefaults\n%%EndDefaults\n\n%%BeginProlog\n"),
            std::string::npos);
  // In order: page origin, size in points, point size of the label, columns and rows, 0 for direct
  // colour, 0 for no run lengths, then the samples.
  EXPECT_EQ(PageData(text), "DisplayImage\n0 0\n1 1\n12.000000\n1 1\n0\n0\nFFFFFF\n"
                            "%%PageTrailer\n%%Trailer\n%%EOF\n");
  EXPECT_NE(text.find("  showpage\n} bind def\n%%EndProlog\n%%Page:  1 1\n"
                      "%%PageBoundingBox: 0 0 1 1\nDisplayImage\n"),
            std::string::npos);
  EXPECT_EQ(Count(text, "userdict begin"), 0U);

  const std::string eps = dir.File("white.eps");
  ASSERT_TRUE(
      EncodeToFile("EPS", image.get(), eps, [](ImageInfo *info) { info->type = TrueColorType; }));
  const std::string encapsulated = ReadText(eps);
  EXPECT_EQ(encapsulated.rfind("%!PS-Adobe-3.0 EPSF-3.0\n", 0), 0U);
  // A page embedded in another document must not eject it, so the encapsulated form has no
  // showpage at all and keeps its definitions between "userdict begin" and "end".
  EXPECT_EQ(Count(encapsulated, "showpage"), 0U);
  EXPECT_NE(encapsulated.find("%%Pages: 1\n%%EndComments"), std::string::npos);
  EXPECT_NE(encapsulated.find("userdict begin\nDisplayImage\n"), std::string::npos);
  EXPECT_NE(encapsulated.find("FFFFFF\nend\n%%PageTrailer\n"), std::string::npos);
}

TEST(PSWriter, DensityScalesThePage)
{
  TempDir dir;
  ImageListPtr image = MakeImage(100, 50, PhotoPixel);
  const std::string path = dir.File("dense.eps");
  // At 144 pixels per inch a pixel is half a point: 100 x 72 / 144 = 50 points across and 50 x 72
  // / 144 = 25 down.
  ASSERT_TRUE(EncodeToFile("EPS", image.get(), path,
                           [](ImageInfo *info) { (void)CloneString(&info->density, "144"); }));
  const std::string text = ReadText(path);
  EXPECT_NE(text.find("DisplayImage\n0 0\n50 25\n"), std::string::npos);
  EXPECT_NE(text.find("%%BoundingBox: 0 0 50 25\n"), std::string::npos);
}

TEST(PSWriter, RunLengthPacketsOfALongRow)
{
  TempDir dir;
  ImageListPtr image = Solid(300, 1, 10, 20, 30);
  const std::string path = dir.File("runs.ps");
  ASSERT_TRUE(EncodeToFile("PS", image.get(), path,
                           [](ImageInfo *info)
                           {
                             info->compression = RLECompression;
                             info->type = TrueColorType;
                           }));
  // Each packet is the colour and a count byte that holds the run length less one: FF is 256
  // pixels, 2A is 43 and 00 is 1, together 300. A run longer than 256 must be split.
  EXPECT_NE(ReadText(path).find("300 1\n0\n1\n0A141EFF0A141E2A0A141E00\n"), std::string::npos);
}

TEST(PSWriter, ShapesByImageKind)
{
  TempDir dir;
  struct Case
  {
    const char *name;
    ImageListPtr image;
    ImageType type;
    const char *header; // the data parameters after the pointsize line
  };
  // The two gray cases hold the same pixels, so only the requested type can change the shape. In
  // the gray and bilevel headers the last number is the bits per sample, 8 or 1; in the palette
  // header it is the 16 colours.
  Case cases[] = {
      {"gray palette", Solid(4, 2, 90, 90, 90), UndefinedType, "4 2\n1\n1\n1\n8\n"},
      {"gray as true colour", Solid(4, 2, 90, 90, 90), TrueColorType, "4 2\n0\n0\n"},
      {"bilevel", Checker(10, 2), UndefinedType, "10 2\n1\n1\n1\n1\n"},
      {"palette", MakeImage(4, 2, Kind::Pseudo), UndefinedType, "4 2\n1\n0\n0\n16\n"},
  };
  for (Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("shape.ps");
    ASSERT_TRUE(
        EncodeToFile("PS", c.image.get(), path, [&](ImageInfo *info) { info->type = c.type; }));
    // The point size line anchors the search, so the parameters must follow it directly. The
    // samples after them are not compared.
    EXPECT_NE(PageData(ReadText(path)).find(std::string("12.000000\n") + c.header),
              std::string::npos)
        << PageData(ReadText(path)).substr(0, 80);
  }
}

TEST(PSWriter, BilevelRowBytes)
{
  TempDir dir;
  ImageListPtr image = Checker(10, 2);
  const std::string path = dir.File("mono.ps");
  // No type is requested: the writer itself must see that two colours are enough. Ten pixels take
  // two bytes with the last six bits zero, so the second row starts on a new byte.
  ASSERT_TRUE(EncodeToFile("PS", image.get(), path));
  // Row 0: black at 0, 3, 6, 9 (white bits set): 0110 1101 10 -> 6D 80.
  // Row 1: black at 2, 5, 8: 1101 1011 01 -> DB 40.
  EXPECT_NE(ReadText(path).find("10 2\n1\n1\n1\n1\n6D80DB40\n"), std::string::npos);
}

TEST(PSWriter, ThreePagesDeferTheBoundingBox)
{
  TempDir dir;
  ImageListPtr list = MakeList(8, 4, 3, Kind::Direct);
  const std::string path = dir.File("pages.ps");
  ASSERT_TRUE(EncodeToFile("PS", list.get(), path));
  const std::string text = ReadText(path);
  // With several pages the box is announced as coming at the end and stands in the trailer; a
  // single page has it in the header.
  EXPECT_NE(text.find("%%BoundingBox: (atend)\n"), std::string::npos);
  EXPECT_NE(text.find("%%Pages: 3\n"), std::string::npos);
  for (const char *page : {"%%Page:  1 1\n", "%%Page:  1 2\n", "%%Page:  1 3\n"})
    EXPECT_EQ(Count(text, page), 1U) << page;
  EXPECT_NE(text.find("%%Trailer\n%%BoundingBox: 0 0 8 4\n%%HiResBoundingBox: 0 0 8 4\n%%EOF\n"),
            std::string::npos);
  EXPECT_EQ(Count(text, "showpage"), 1U); // once, inside DisplayImage
}

TEST(PSWriter, LabelAndTitleAreSafeText)
{
  TempDir dir;
  ImageListPtr image = Solid(4, 4, 0, 0, 255);
  ASSERT_TRUE(SetImageAttribute(image.get(), "label", "first\nsecond"));
  const std::string long_line(1200, 'x');
  const std::string path = dir.File("label.eps");
  ASSERT_TRUE(EncodeToFile("EPS", image.get(), path));
  std::string text = ReadText(path);
  // Two lines at pointsize 12 reserve 2 x 12 + 12 points above the image.
  EXPECT_NE(text.find("%%PageBoundingBox: 0 36 4 76\n"), std::string::npos);
  EXPECT_NE(text.find("12.000000\nfirst \nsecond \n"), std::string::npos);
  EXPECT_NE(text.find("%%DocumentNeededResources: font Times-Roman\n"), std::string::npos);

  // A line longer than the prolog's string is split.
  ASSERT_TRUE(SetImageAttribute(image.get(), "label", nullptr));
  ASSERT_TRUE(SetImageAttribute(image.get(), "label", long_line.c_str()));
  ASSERT_TRUE(EncodeToFile("EPS", image.get(), path));
  text = ReadText(path);
  // 1200 characters become pieces of 510, 510 and 180, and the prolog reads one line for each
  // piece. The check below finds only the two full pieces.
  EXPECT_EQ(Count(text, "  currentfile label readline pop\n"), 3U);
  EXPECT_EQ(Count(text, std::string(510, 'x') + " \n"), 2U);

  // A name with a line end and parentheses stays inside its comment.
  ASSERT_TRUE(SetImageAttribute(image.get(), "label", nullptr));
  const std::string odd = dir.File("a)\nshowpage (b\\.eps");
  // If the line end got through, "showpage" would start a line of program text. The title drops it
  // and puts a backslash before parentheses and backslashes.
  ASSERT_TRUE(EncodeToFile("EPS", image.get(), odd));
  text = ReadText(odd);
  EXPECT_NE(text.find("%%Title: (" + dir.File("a\\)showpage \\(b\\\\.eps") + ")\n"),
            std::string::npos);
  EXPECT_NE(Render(odd, 4, 4, "-dEPSCrop"), Bytes());
}

TEST(PSWriter, EncapsulatedInterchangePreview)
{
  TempDir dir;
  ImageListPtr image = Checker(10, 2);
  const std::string path = dir.File("preview.epsi");
  // The preview has the opposite polarity of the page data: the first row is 92 40 here and 6D 80
  // in BilevelRowBytes, complements in the ten bits used.
  ASSERT_TRUE(EncodeToFile("EPSI", image.get(), path));
  // Black pixels are set bits: 1001 0010 01 -> 92 40; 0010 0100 10 -> 24 80.
  EXPECT_NE(ReadText(path).find("%%BeginPreview: 10 2 1 1\n%  92402480\n%%EndPreview\n"),
            std::string::npos)
      << ReadText(path).substr(0, 600);
}

// Every shape and both packings render as the source pixels.
TEST(PSWriter, GhostscriptRendersTheSourcePixels)
{
  TempDir dir;
  struct Case
  {
    const char *name;
    ImageListPtr image;
    CompressionType compression;
  };
  // Width 300 forces runs to split at 256, and the widths 37 and 21 are no multiple of 8, so a
  // bilevel row ends inside a byte.
  Case cases[] = {
      {"direct", MakeImage(23, 7, PhotoPixel), NoCompression},
      {"direct runs", MakeImage(300, 3, Kind::Direct), RLECompression},
      {"palette", MakeImage(40, 5, Kind::Pseudo), NoCompression},
      {"palette runs", MakeImage(300, 3, Kind::Pseudo), RLECompression},
      {"gray",
       MakeImage(37, 3,
                 [](unsigned long x, unsigned long y)
                 { return Rgb(int(x * 7 + y) & 255, int(x * 7 + y) & 255, int(x * 7 + y) & 255); }),
       NoCompression},
      {"bilevel", Checker(21, 5), NoCompression},
  };
  for (Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("render.eps");
    ASSERT_TRUE(EncodeToFile("EPS", c.image.get(), path,
                             [&](ImageInfo *info) { info->compression = c.compression; }));
    // Without a density one pixel is one point, and the crop makes the page the bounding box, so
    // the render has the source's size and may not differ by a single level.
    EXPECT_EQ(MaxDifference(Render(path, c.image->columns, c.image->rows, "-dEPSCrop"),
                            Samples(c.image.get())),
              0);
  }
}

// An encapsulated document read through a caller's stream (copied to a
// temporary file first, named or not) reads as the same file by name does:
// the page Ghostscript renders again with a showpage of its own is read too,
// and nothing is left in the temporary folder.
TEST(PSReader, ACallersStreamReadsAsTheFileByName)
{
  // The picture lies in a folder of its own, so whatever is found in the temporary one was left
  // there by a read.
  TempDir dir, temporary;
  ScopedEnv temporary_env("TMPDIR", temporary.File("").c_str());
  ImageListPtr image = MakeImage(30, 20, PhotoPixel);
  const std::string path = dir.File("picture.eps");
  ASSERT_TRUE(EncodeToFile("EPS", image.get(), path));
  ScopedException named_exception;
  ImageListPtr named = ReadNamed(path, named_exception.get());
  ASSERT_NE(named, nullptr) << named_exception.reason();
  // With the empty name the reader has only the stream to go by and cannot open the file again.
  for (const std::string &name : {path, std::string()})
  {
    SCOPED_TRACE(name.empty() ? "a stream without a name" : "a stream with a name");
    ImageInfoPtr info = NewImageInfo();
    CopyFixedText(info->filename, name);
    std::FILE *stream = std::fopen(path.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    info->file = stream;
    ScopedException exception;
    ImageListPtr read(ReadImage(info.get(), exception.get()));
    // The stream belongs to the caller, so the reader must leave it open. It is closed before the
    // assertions, since a failed ASSERT returns from the test at once.
    std::fclose(stream);
    ASSERT_NE(read, nullptr) << exception.reason();
    EXPECT_LT(exception.record.severity, ErrorException) << exception.reason();
    EXPECT_EQ(PixelDigest(read.get()), PixelDigest(named.get()));
    EXPECT_TRUE(std::filesystem::is_empty(temporary.File("")));
  }
}
