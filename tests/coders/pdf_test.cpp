// The level-2 and level-3 PostScript, PDF, PCL and EPT writers: document
// structure, and renders by Ghostscript (qpdf checks every PDF) that must
// equal the source pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quarle/quarle.h"
#include "tests/common/coder_fixtures.h"
#include "tests/coders/document_fixture.h"

using namespace coder_fixtures;
using namespace document_fixture;

namespace
{
// One row of the table below: the compression to request and how strictly its render is compared.
struct CompressionCase
{
  const char *name;
  CompressionType compression;
  bool lossy; // JPEG: compared by the mean difference
};

// Fax is not in this table because it keeps one bit a pixel; FaxIsAOneBitGroup4Page checks it with
// a two-colour picture.
const CompressionCase kCompressions[] = {
    {"none", NoCompression, false}, {"rle", RLECompression, false},  {"lzw", LZWCompression, false},
    {"zip", ZipCompression, false}, {"jpeg", JPEGCompression, true},
};

// The render equals the source pixels, or is close to them for JPEG.
void ExpectRender(const std::string &path, Image *image, bool lossy)
{
  // The page is rendered at the image's own size, so samples pair up one to one. This relies on
  // the file having been written with SetPage.
  const Bytes render = Render(path, image->columns, image->rows);
  if (lossy)
    EXPECT_LE(MeanDifference(render, Samples(image)), 12.0);
  else
    EXPECT_EQ(MaxDifference(render, Samples(image)), 0);
}

// Asks for the compression and for a page of exactly the image's size, such as "20x10". Without
// that geometry the render would not line up with the source pixel for pixel.
void SetPage(ImageInfo *info, const Image *image, CompressionType compression)
{
  info->compression = compression;
  const std::string page = std::to_string(image->columns) + "x" + std::to_string(image->rows);
  (void)CloneString(&info->page, page.c_str());
}
} // namespace

TEST(PS2Writer, EveryCompressionRendersAndCountsItsData)
{
  TempDir dir;
  ImageListPtr photo = MakeImage(24, 9, PhotoPixel);
  ImageListPtr palette = MakeImage(30, 4, Kind::Pseudo);
  for (Image *image : {photo.get(), palette.get()})
  {
    // The pages of one image are rendered in one Ghostscript run.
    std::vector<const CompressionCase *> cases;
    // Grows in step with cases, so renders[i], paths[i] and cases[i] belong together. The second
    // image reuses the file names, which is fine because the first image's pages have been
    // rendered by then.
    std::vector<std::string> paths;
    for (const CompressionCase &c : kCompressions)
    {
      // The palette image is compared exactly, with no allowance for loss.
      if (c.lossy && image != photo.get())
        continue; // JPEG is checked on the photo
      SCOPED_TRACE(std::string(c.name) + (image == photo.get() ? " photo" : " palette"));
      cases.push_back(&c);
      paths.push_back(dir.File(std::string(c.name) + ".ps"));
      ASSERT_TRUE(EncodeToFile("PS2", image, paths.back(),
                               [&](ImageInfo *info) { SetPage(info, image, c.compression); }));
      const std::string text = ReadText(paths.back());
      // The announced byte count spans the data up to "%%EndData".
      const std::size_t begin = text.find("%%BeginData:");
      ASSERT_NE(begin, std::string::npos);
      const std::size_t data = text.find('\n', begin) + 1;
      // The 12 skips "%%BeginData:" itself; std::stol passes over leading blanks and stops at the
      // first character after the number.
      const long count = std::stol(text.substr(begin + 12, 13));
      // Jumping exactly count bytes from the line after the announcement must land on the end
      // marker, so a count off by one fails. Searching for the marker would not show that.
      EXPECT_EQ(text.compare(data + static_cast<std::size_t>(count), 10, "%%EndData\n"), 0);
      // Uncompressed data are announced as ASCII, and the data of the other compressions as
      // binary.
      EXPECT_NE(text.find(c.compression == NoCompression ? "ASCII Bytes" : "Binary Bytes"),
                std::string::npos);
      // Level 2 has no Flate filter: Zip pages are run lengths.
      if (c.compression == ZipCompression)
      {
        EXPECT_EQ(Count(text, "/RunLengthDecode filter"), 8U);
      }
    }
    const std::vector<Bytes> renders = RenderEach(paths, image->columns, image->rows);
    // Asserted before the loop, which indexes renders by the position in cases; a Ghostscript run
    // that stopped early would leave fewer.
    ASSERT_EQ(renders.size(), paths.size());
    const Bytes source = Samples(image);
    for (std::size_t i = 0; i < cases.size(); i++)
      if (cases[i]->lossy)
        EXPECT_LE(MeanDifference(renders[i], source), 12.0) << cases[i]->name;
      else
        EXPECT_EQ(MaxDifference(renders[i], source), 0) << cases[i]->name;
  }
}

TEST(PS2Writer, FaxIsAOneBitGroup4Page)
{
  TempDir dir;
  ImageListPtr image = MakeImage(40, 6,
                                 [](unsigned long x, unsigned long y) {
                                   // Blocks three pixels wide that swap colour from row to row.
                                   // Pure black and white survive one bit a pixel, so the render
                                   // can be compared exactly.
                                   return (x / 3 + y) % 2 == 0 ? Rgb(0, 0, 0) : Rgb(255, 255, 255);
                                 });
  // The tag passed to EncodeToFile selects the writer; here it also serves as the file's
  // extension.
  for (const char *tag : {"PS2", "PS3", "PDF"})
  {
    SCOPED_TRACE(tag);
    const std::string path = dir.File(std::string("fax.") + tag);
    ASSERT_TRUE(EncodeToFile(tag, image.get(), path,
                             [&](ImageInfo *info) { SetPage(info, image.get(), FaxCompression); }))
        << (image->exception.reason != nullptr ? image->exception.reason : "");
    if (std::string(tag) == "PS2")
    {
      EXPECT_NE(ReadText(path).find("40 6\n1\n0\n0\n0\n1\n"), std::string::npos);
    }
    EXPECT_EQ(MaxDifference(Render(path, 40, 6), Samples(image.get())), 0);
  }
}

TEST(PS3Writer, EveryCompressionRenders)
{
  TempDir dir;
  ImageListPtr photo = MakeImage(2, 1,
                                 [](unsigned long x, unsigned long)
                                 { return x == 0 ? Rgb(10, 20, 30) : Rgb(200, 150, 100); });
  const std::string path = dir.File("out.ps");
  ASSERT_TRUE(EncodeToFile("PS3", photo.get(), path,
                           [&](ImageInfo *info) { SetPage(info, photo.get(), NoCompression); }));
  // Eight bytes, no zero group: ten Ascii85 characters and the end marker.
  const std::string text = ReadText(path);
  // Takes the encoded data from the line after the filter setup up to the blank line that follows
  // them.
  const std::string data = Between(text, "/ReusableStreamDecode filter\n", "\n\n");
  // Ascii85 turns 4 bytes into 5 characters, so 8 bytes give 10, and "~>" makes 12. A group of
  // four zero bytes would shrink to one character and upset the count.
  EXPECT_EQ(data.size(), 12U) << data;
  EXPECT_EQ(data.substr(10), "~>");
  // The PS3 page shows itself once. The encapsulated EPS3 form written below must hold no showpage
  // at all, since the document that embeds it does that.
  EXPECT_EQ(Count(text, "  showpage\n"), 1U);

  ImageListPtr image = MakeImage(31, 7, PhotoPixel);
  for (const CompressionCase &c : kCompressions)
  {
    SCOPED_TRACE(c.name);
    // The same path is written again for each compression, so the file has to be rendered before
    // the next pass.
    ASSERT_TRUE(EncodeToFile("EPS3", image.get(), path,
                             [&](ImageInfo *info) { SetPage(info, image.get(), c.compression); }));
    EXPECT_EQ(Count(ReadText(path), "showpage"), 0U);
    ExpectRender(path, image.get(), c.lossy);
  }
}

TEST(PDFWriter, ObjectsCrossReferenceAndRenders)
{
  TempDir dir;
  ImageListPtr image = MakeImage(20, 10, PhotoPixel);
  const std::string path = dir.File("out.pdf");
  ASSERT_TRUE(EncodeToFile("PDF", image.get(), path,
                           [&](ImageInfo *info) { SetPage(info, image.get(), NoCompression); }));
  std::string text = ReadText(path);
  // The newline in front of the number keeps object 1 from also matching the end of "11 0 obj".
  for (int n = 1; n <= 13; n++)
    EXPECT_EQ(Count(text, std::string("\n").append(std::to_string(n)) + " 0 obj\n"), 1U) << n;
  EXPECT_EQ(Count(text, "\n14 0 obj\n"), 0U);
  EXPECT_NE(text.find("xref\n0 16\n"), std::string::npos);
  EXPECT_NE(text.find("/Size 16\n"), std::string::npos);
  // Ghostscript repairs damaged cross-reference tables, so a good render alone would not prove the
  // offsets right; qpdf checks the structure itself.
  EXPECT_TRUE(RunTool("qpdf --check '" + path + "' >/dev/null"));

  ImageListPtr pages = MakeList(16, 8, 3, Kind::Pseudo);
  ASSERT_TRUE(EncodeToFile("PDF", pages.get(), path,
                           [&](ImageInfo *info) { SetPage(info, pages.get(), RLECompression); }));
  text = ReadText(path);
  // Each page takes 12 objects, so the page objects of three frames are numbered 4, 16 and 28.
  EXPECT_NE(text.find("/Kids [ 4 0 R 16 0 R 28 0 R ]\n/Count 3\n"), std::string::npos);
  // The number after the colour space is the highest index, not the count: 15 means 16 palette
  // entries, which object 14 holds.
  EXPECT_NE(text.find("[ /Indexed /DeviceRGB 15 14 0 R ]"), std::string::npos);
  EXPECT_NE(text.find("[ /PDF /Text /ImageI ]"), std::string::npos);
  EXPECT_TRUE(RunTool("qpdf --check '" + path + "' >/dev/null"));

  for (const CompressionCase &c : kCompressions)
    for (Image *frame : {image.get(), pages.get()})
    {
      if (c.lossy && frame != image.get())
        continue; // JPEG is checked on the photo
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(EncodeToFile("PDF", frame, path,
                               [&](ImageInfo *info)
                               {
                                 SetPage(info, frame, c.compression);
                                 // The palette frame is the head of a three-page list, so joining
                                 // is turned off to get a file with that frame alone.
                                 info->adjoin = 0;
                               }));
      // Without adjoin the first frame of a list goes to a file of its own.
      const std::string written = frame->next != nullptr ? path + ".0" : path;
      EXPECT_TRUE(RunTool("qpdf --check '" + written + "' >/dev/null"));
      ExpectRender(written, frame, c.lossy);
    }
}

// CMYK pages and Zip pages of every PostScript and PDF writer render as
// their source. Ghostscript's fast colour conversion (red = 1 - cyan -
// black) equals the library's own where cyan or black is 0 or black is full,
// so the picture keeps to those inks.
TEST(DocumentWriters, CMYKAndZipRenderAsTheSource)
{
  // Checked up front, so a machine without Ghostscript skips the test before any file is written.
  if (!RunTool("gs --version >/dev/null"))
    GTEST_SKIP() << "Ghostscript is not installed";
  TempDir dir;
  constexpr unsigned long kColumns = 12, kRows = 3;
  ImageListPtr cmyk = MakeImage(kColumns, kRows,
                                [](unsigned long x, unsigned long y)
                                {
                                  // Runs from 0 to 231 over the 12 columns, which keeps 250 - v
                                  // positive.
                                  const int v = static_cast<int>(x) * 21;
                                  // The fourth argument carries black. Row 0 has colour inks and
                                  // no black, row 1 black alone, and row 2 full black under other
                                  // inks, the three situations in which both conversions agree.
                                  return y == 0   ? Rgb(v, 250 - v, (v * 3) & 255, 0)
                                         : y == 1 ? Rgb(0, 0, 0, v)
                                                  : Rgb(v, 90, 200, 255);
                                });
  // Changes the label, not the samples: red, green and blue now mean cyan, magenta and yellow, and
  // opacity means black.
  cmyk->colorspace = CMYKColorspace;
  Bytes cmyk_render;
  for (unsigned long y = 0; y < kRows; y++)
    for (unsigned long x = 0; x < kColumns; x++)
    {
      const PixelPacket p =
          AcquireOnePixel(cmyk.get(), static_cast<long>(x), static_cast<long>(y), &cmyk->exception);
      // Expected RGB is 255 - ink - black, held at 0. For x = 1, v = 21: row 0 has inks 21, 229
      // and 63 and gives 234, 26 and 192. In row 2 the full black pushes the sum below zero, hence
      // the clamp.
      for (const Quantum ink : {p.red, p.green, p.blue})
        cmyk_render.push_back(static_cast<unsigned char>(std::max(0, 255 - ink - p.opacity)));
    }
  ImageListPtr photo = MakeImage(kColumns, kRows, PhotoPixel);
  const Bytes photo_render = Samples(photo.get());
  struct Case
  {
    std::string name;
    Image *image;
    CompressionType compression;
  };
  std::vector<Case> cases;
  std::vector<std::string> paths;
  // Eight writers times four cases make 32 files, rendered together further down. Cases and paths
  // are filled in the same order, which lets one index serve both.
  for (const char *tag : {"PS", "EPS", "EPT", "PS2", "EPS2", "PS3", "EPS3", "PDF"})
    for (const Case &c :
         {Case{"cmyk", cmyk.get(), NoCompression}, Case{"cmyk zip", cmyk.get(), ZipCompression},
          Case{"cmyk jpeg", cmyk.get(), JPEGCompression}, Case{"zip", photo.get(), ZipCompression}})
    {
      cases.push_back({std::string(tag) + " " + c.name, c.image, c.compression});
      // The running number keeps the names apart, since a tag occurs once for each of its four
      // cases.
      paths.push_back(dir.File(std::to_string(paths.size()) + "." + tag));
      ASSERT_TRUE(EncodeToFile(tag, c.image, paths.back(),
                               [&](ImageInfo *info) { SetPage(info, c.image, c.compression); }))
          << cases.back().name;
    }
  // Selects the simple conversion that the expected CMYK samples were computed with.
  const std::vector<Bytes> renders = RenderEach(paths, kColumns, kRows, "-dUseFastColor");
  // If the run ended early, the number of pages received is also the index of the first case
  // without one, which names the culprit.
  ASSERT_EQ(renders.size(), paths.size())
      << "Ghostscript stopped at " << cases[renders.size()].name;
  for (std::size_t i = 0; i < cases.size(); i++)
  {
    // The CMYK source cannot be compared by its raw samples, so its converted copy stands in; the
    // photo is compared as it is.
    const Bytes &source = cases[i].image == cmyk.get() ? cmyk_render : photo_render;
    if (cases[i].compression == JPEGCompression)
      EXPECT_LE(MeanDifference(renders[i], source), 12.0) << cases[i].name;
    else
      EXPECT_EQ(MaxDifference(renders[i], source), 0) << cases[i].name;
  }
}

TEST(PDFWriter, LabelAndProducerAreEscaped)
{
  TempDir dir;
  ImageListPtr image = MakeImage(4, 4, PhotoPixel);
  // The label reads a (b) \c. Parentheses delimit a PDF string and a backslash starts an escape,
  // so the three of them must be written with a backslash in front.
  ASSERT_TRUE(SetImageAttribute(image.get(), "label", "a (b) \\c"));
  const std::string path = dir.File("label.pdf");
  ASSERT_TRUE(EncodeToFile("PDF", image.get(), path));
  EXPECT_NE(ReadText(path).find("(a \\(b\\) \\\\c) Tj\n"), std::string::npos);
  EXPECT_TRUE(RunTool("qpdf --check '" + path + "' >/dev/null"));
}

TEST(PCLWriter, ByteLayouts)
{
  TempDir dir;
  // Black in column 0 only: ten pixels pack into two bytes, 0x80 0x00, in each of the two rows.
  ImageListPtr mono = MakeImage(10, 2,
                                [](unsigned long x, unsigned long)
                                { return x == 0 ? Rgb(0, 0, 0) : Rgb(255, 255, 255); });
  const std::string path = dir.File("out.pcl");
  ASSERT_TRUE(EncodeToFile("PCL", mono.get(), path,
                           [](ImageInfo *info) { (void)CloneString(&info->density, "300"); }));
  // The whole file is compared, so any added or reordered command fails. The requested density
  // appears as 300R, and "2W" announces two bytes of row data.
  EXPECT_EQ(ReadText(path), std::string("\033E\033&l0E\033*t300R\033*r1A\033*b0M") + "\033*b2W" +
                                std::string("\x80\x00", 2) + "\033*b2W" +
                                std::string("\x80\x00", 2) + "\033*rB\033E");
  ImageListPtr colour = MakeImage(1, 1, [](unsigned long, unsigned long) { return Rgb(1, 2, 3); });
  // No density is set, so 75 is expected in its place. The single pixel travels as three bytes, 01
  // 02 03, after "3W".
  ASSERT_TRUE(EncodeToFile("PCL", colour.get(), path));
  EXPECT_EQ(ReadText(path), std::string("\033E\033&l0E\033*r3F\033*t75R\033*r1T\033*r1S\033*v6W") +
                                std::string("\x00\x03\x00\x08\x08\x08", 6) +
                                "\033*r1A\033*b0Y\033*b0M\033*b3W\x01\x02\x03\033*r0C\033E");
}

TEST(EPTWriter, HeaderJoinsPostScriptAndTIFF)
{
  TempDir dir;
  ImageListPtr image = MakeImage(5, 3, PhotoPixel);
  const std::string path = dir.File("out.ept");
  ASSERT_TRUE(EncodeToFile("EPT", image.get(), path));
  const Bytes bytes = ReadBytes(path);
  // Asserted before any header word is read, because the lambda below indexes the bytes without a
  // range check.
  ASSERT_GT(bytes.size(), 30U);
  auto word = [&](std::size_t at)
  {
    return static_cast<unsigned long>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                      static_cast<unsigned long>(bytes[at + 3]) << 24);
  };
  EXPECT_EQ(word(0), 0xC6D3D0C5UL);
  EXPECT_EQ(word(4), 30UL);
  const unsigned long ps_length = word(8);
  // The TIFF section starts where the PostScript ends, and the next check has it reach the end of
  // the file, so the sections leave no gap and nothing follows them.
  EXPECT_EQ(word(20), 30 + ps_length);
  EXPECT_EQ(bytes.size(), 30 + ps_length + word(24));
  // The 24 bytes after the 30-byte header are the first PostScript line, including its newline.
  EXPECT_EQ(std::string(bytes.begin() + 30, bytes.begin() + 30 + 24), "%!PS-Adobe-3.0 EPSF-3.0\n");
  EXPECT_EQ(bytes[30 + ps_length], 'I'); // little-endian TIFF
}

// The file's bytes with the names of temporary files (each section names the
// file it was written into, in its title and its TIFF document name) and the
// value of the "%%CreationDate:" line blanked: they change from one write to
// the next.
std::string WithoutNamesAndDates(const Bytes &bytes)
{
  std::string text(bytes.begin(), bytes.end());
  char name[MaxTextSize];
  GetTemporaryFileTemplate(name);
  // The last six characters of the template are the part that varies, so dropping them leaves the
  // fixed beginning shared by the temporary names.
  const std::string temporary(name, std::strlen(name) - 6);
  // Six varying characters are overwritten with six dashes. The length must not change, because
  // the caller compares sizes as well as contents.
  for (std::size_t at = text.find(temporary); at != std::string::npos;
       at = text.find(temporary, at + 1))
    text.replace(at + temporary.size(), 6, 6, '-');
  const std::string date = "%%CreationDate: ";
  // Blanks the first date line up to its newline, again one dash for each character removed.
  if (const std::size_t at = text.find(date); at != std::string::npos)
  {
    const std::size_t start = at + date.size();
    const std::size_t end = text.find('\n', start);
    text.replace(start, end - start, end - start, '-');
  }
  return text;
}

// EPT written to a caller's stream, empty or after bytes of the caller's: the
// stream gets the file a write by name makes (header, PostScript and TIFF
// sections), after the caller's bytes, and the write succeeds.
TEST(EPTWriter, ACallersStreamGetsTheFileANameGets)
{
  TempDir dir;
  ImageListPtr image = MakeImage(5, 3, PhotoPixel);
  const std::string named = dir.File("named.ept");
  {
    ImageInfoPtr info = NewImageInfo();
    ScopedException exception;
    // The reference file: the same image written by name, with no stream given.
    ASSERT_TRUE(WriteImages(info.get(), image.get(), ("EPT:" + named).c_str(), exception.get()))
        << exception.reason();
  }
  const Bytes by_name = ReadBytes(named);
  ASSERT_GT(by_name.size(), 30U);
  const std::string prefix = "the caller's own bytes\n";
  // "wb" matters because such a stream cannot be read back, so the writer has to manage without
  // reading what it wrote there.
  for (const char *mode : {"w+b", "wb"})
    for (const bool after_bytes : {false, true})
    {
      SCOPED_TRACE(std::string(mode) + (after_bytes ? " after bytes" : ""));
      const std::string path = dir.File("streamed.ept");
      std::FILE *stream = std::fopen(path.c_str(), mode);
      ASSERT_NE(stream, nullptr);
      // Leaves the stream 23 bytes in, so a writer that seeks to the start of the file would
      // overwrite the caller's text.
      if (after_bytes)
        std::fputs(prefix.c_str(), stream);
      ImageInfoPtr info = NewImageInfo();
      info->file = stream;
      ScopedException exception;
      // The result is kept and checked after fclose, so the stream is closed whether or not the
      // write succeeded.
      const bool written =
          WriteImages(info.get(), image.get(), ("EPT:" + path).c_str(), exception.get());
      // The test opened the stream and still owns it after WriteImages. Closing it also flushes
      // what is buffered, so it must come before the bytes are read.
      std::fclose(stream);
      EXPECT_TRUE(written) << exception.reason();
      const Bytes streamed = ReadBytes(path);
      std::remove(path.c_str());
      // The header's offsets count from the start of the EPT data and not of the stream, so the
      // part after the prefix equals the named file apart from the blanked text.
      const std::string expected = (after_bytes ? prefix : "") + WithoutNamesAndDates(by_name);
      // Sizes are compared first, which gives a short message when a section is lost or doubled.
      ASSERT_EQ(streamed.size(), expected.size());
      EXPECT_TRUE(WithoutNamesAndDates(streamed) == expected);
    }
}
