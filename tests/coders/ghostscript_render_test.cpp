// The PostScript, PDF and EPT readers: page sizes from the documents' own
// comments and boxes, the pages Ghostscript renders, and the documents it
// must refuse. Fixtures are written by hand or by Ghostscript's ps2pdf.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/common/coder_fixtures.h"
#include "coders/ghostscript_render.h"
#include "quarle/quarle.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace ghostscript_render_test
{

namespace
{
using coder_fixtures::TempDir;
using coder_fixtures::WriteBytes;

bool HaveGhostscript()
{
  static const bool have = std::system("gs --version >/dev/null 2>&1") == 0;
  return have;
}

Image *ReadDocument(const std::string &path, ExceptionInfo *exception,
                    void (*adjust)(ImageInfo *) = nullptr)
{
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->filename, path);
  if (adjust != nullptr)
    adjust(info.get());
  return ReadImage(info.get(), exception);
}

PixelPacket Pixel(const Image *image, long x, long y)
{
  ScopedException exception;
  return AcquireOnePixel(image, x, y, exception.get());
}

// A page filled with one colour (r g b from 0 to 1), after the given header.
std::string FilledPage(const std::string &header, const char *rgb)
{
  return header + std::string(rgb) + " setrgbcolor clippath fill showpage\n";
}

TEST(GhostscriptScan, PostScriptSizeComments)
{
  PostScriptPageScan scan;
  ScanPostScriptChunk("BoundingBox: 10 20 110 220\n%", &scan);
  EXPECT_TRUE(scan.translated);
  EXPECT_EQ(scan.tx, -10.0);
  EXPECT_EQ(scan.ty, -20.0);
  EXPECT_EQ(scan.width, 100u);
  EXPECT_EQ(scan.height, 200u);
  // Deferred values convert nothing; reversed corners are ignored.
  ScanPostScriptChunk("BoundingBox: (atend)\n%", &scan);
  ScanPostScriptChunk("PageBoundingBox: 300 300 0 0\n%", &scan);
  EXPECT_EQ(scan.width, 100u);
  EXPECT_EQ(scan.tx, -10.0);
  // Inside an embedded document nothing counts until its end.
  ScanPostScriptChunk("BeginDocument: inner.eps\n%", &scan);
  ScanPostScriptChunk("BoundingBox: 0 0 900 900\n%", &scan);
  EXPECT_EQ(scan.width, 100u);
  ScanPostScriptChunk("EndDocument: \n%", &scan);
  // The media size pairs with the corner left by the last comment, even
  // one that was ignored.
  ScanPostScriptChunk("DocumentMedia: A4 595 842 80 () ()\n%", &scan);
  EXPECT_EQ(scan.width, 595u - 300u);
  EXPECT_EQ(scan.height, 842u - 300u);
  EXPECT_EQ(scan.tx, -300.0);
}

TEST(GhostscriptScan, PDFMediaBoxes)
{
  PDFPageScan scan;
  ScanPDFChunk("MediaBox [0 0 612 792]/", &scan);
  EXPECT_EQ(scan.width, 612u);
  ScanPDFChunk("MediaBox[0 0 842 595]/", &scan);
  // The wider box replaces both sides.
  EXPECT_EQ(scan.width, 842u);
  EXPECT_EQ(scan.height, 595u);
  ScanPDFChunk("MediaBox 12 0 R/", &scan); // indirect: ignored
  EXPECT_EQ(scan.width, 842u);
}

TEST(GhostscriptRead, BoundingBoxGivesSizeAndTranslation)
{
  if (!HaveGhostscript())
    GTEST_SKIP() << "Ghostscript is not installed";
  TempDir path_dir;
  const std::string path = path_dir.File("path.eps");
  // The page outside the box is red; the box itself blue on its left half.
  WriteBytes(path, "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 10 20 110 220\n%%EndComments\n"
                   "1 0 0 setrgbcolor clippath fill\n"
                   "0 0 1 setrgbcolor 10 20 50 200 rectfill showpage\n");
  ScopedException exception;
  ImageListPtr image(ReadDocument(path, exception.get()));
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 100u);
  EXPECT_EQ(image->rows, 200u);
  EXPECT_STREQ(image->format, "PS");
  EXPECT_STREQ(image->filename, path.c_str());
  EXPECT_EQ(Pixel(image.get(), 10, 100).blue, 255);
  EXPECT_EQ(Pixel(image.get(), 10, 100).red, 0);
  EXPECT_EQ(Pixel(image.get(), 90, 100).red, 255);
  EXPECT_EQ(Pixel(image.get(), 90, 100).blue, 0);
}

TEST(GhostscriptRead, NoCommentsGiveALetterPageScaledByDensity)
{
  if (!HaveGhostscript())
    GTEST_SKIP() << "Ghostscript is not installed";
  TempDir path_dir;
  const std::string path = path_dir.File("path.ps");
  WriteBytes(path, FilledPage("%!PS\n", "0 1 0"));
  ScopedException exception;
  ImageListPtr image(ReadDocument(path, exception.get()));
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 612u);
  EXPECT_EQ(image->rows, 792u);
  EXPECT_EQ(Pixel(image.get(), 300, 300).green, 255);
  ImageListPtr dense(ReadDocument(path, exception.get(),
                                  [](ImageInfo *info) { CloneString(&info->density, "144"); }));
  ASSERT_NE(dense, nullptr) << exception.reason();
  EXPECT_EQ(dense->columns, 1224u);
  EXPECT_EQ(dense->rows, 1584u);
}

TEST(GhostscriptRead, PageRangeSelectsPages)
{
  if (!HaveGhostscript())
    GTEST_SKIP() << "Ghostscript is not installed";
  TempDir path_dir;
  const std::string path = path_dir.File("path.ps");
  const std::string header = "%!PS\n%%BoundingBox: 0 0 20 10\n";
  WriteBytes(path, header + "1 0 0 setrgbcolor clippath fill showpage\n"
                            "0 1 0 setrgbcolor clippath fill showpage\n"
                            "0 0 1 setrgbcolor clippath fill showpage\n");
  ScopedException exception;
  ImageListPtr all(ReadDocument(path, exception.get()));
  ASSERT_NE(all, nullptr) << exception.reason();
  ASSERT_NE(all->next, nullptr);
  ASSERT_NE(all->next->next, nullptr);
  EXPECT_EQ(all->next->next->next, nullptr);
  EXPECT_STREQ(all->next->format, "PS");
  ImageListPtr second(ReadDocument(path + "[1]", exception.get()));
  ASSERT_NE(second, nullptr) << exception.reason();
  EXPECT_EQ(second->next, nullptr);
  EXPECT_EQ(Pixel(second.get(), 5, 5).green, 255);
  EXPECT_EQ(Pixel(second.get(), 5, 5).red, 0);
}

TEST(GhostscriptRead, FileAccessUnderSafeModeFailsCleanly)
{
  if (!HaveGhostscript())
    GTEST_SKIP() << "Ghostscript is not installed";
  // Ghostscript lets a program write its temporary folder (TMPDIR or /tmp,
  // where the working folder may lie too): the target lies in /var/tmp,
  // unless that is the temporary folder, then in the working folder.
  const char *tmpdir = std::getenv("TMPDIR");
  std::string folder = "/var/tmp";
  if (tmpdir != nullptr && std::string(tmpdir).starts_with("/var/tmp"))
  {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    folder = cwd;
  }
  const std::string target_path = folder + "/gs_owned_" + std::to_string(getpid()) + ".txt";
  const std::string programs[] = {"%!PS\n(" + target_path +
                                      ") (w) file dup (owned) writestring closefile\n",
                                  "%!PS\n(/etc/passwd) (r) file 100 string readstring pop pop\n"};
  for (const std::string &program : programs)
  {
    TempDir path_dir;
    const std::string path = path_dir.File("path.ps");
    WriteBytes(path, program + "0 0 1 setrgbcolor clippath fill showpage\n");
    ScopedException exception;
    ImageListPtr image(ReadDocument(path, exception.get()));
    EXPECT_EQ(image, nullptr) << program;
    EXPECT_EQ(exception.get()->severity, DelegateError);
    EXPECT_EQ(exception.reason(), "PostscriptDelegateFailed");
    EXPECT_EQ(exception.description(), "Error: /invalidfileaccess in --file--");
  }
  EXPECT_EQ(coder_fixtures::ReadBytes(target_path).text(), "");
  std::remove(target_path.c_str());
}

TEST(GhostscriptRead, PDFMadeByPs2pdf)
{
  if (!HaveGhostscript() || std::system("command -v ps2pdf >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ps2pdf is not installed";
  TempDir source_dir;
  const std::string source = source_dir.File("source.ps");
  TempDir pdf_dir;
  const std::string pdf = pdf_dir.File("pdf.pdf");
  WriteBytes(source, FilledPage("%!PS\n<< /PageSize [200 100] >> setpagedevice\n", "0 0 1") +
                         FilledPage("", "1 1 0"));
  const std::string command = "ps2pdf " + source + " " + pdf + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ScopedException exception;
  ImageListPtr image(ReadDocument(pdf, exception.get()));
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_STREQ(image->format, "PDF");
  EXPECT_EQ(image->columns, 200u);
  EXPECT_EQ(image->rows, 100u);
  EXPECT_EQ(Pixel(image.get(), 100, 50).blue, 255);
  EXPECT_EQ(Pixel(image.get(), 100, 50).red, 0);
  ASSERT_NE(image->next, nullptr);
  EXPECT_EQ(Pixel(image->next, 100, 50).red, 255);
  EXPECT_EQ(Pixel(image->next, 100, 50).blue, 0);
}

TEST(GhostscriptRead, EPTReadsOnlyItsPostScriptSection)
{
  if (!HaveGhostscript())
    GTEST_SKIP() << "Ghostscript is not installed";
  const std::string ps = FilledPage("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 30\n", "1 0 1");
  const std::string tiff = "II*\x01%%BoundingBox: 0 0 900 900\n";
  auto word = [](std::uint32_t v)
  {
    std::string w(4, '\0');
    for (int i = 0; i < 4; i++)
      w[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return w;
  };
  std::string ept = "\xc5\xd0\xd3\xc6" + word(30) + word(static_cast<std::uint32_t>(ps.size())) +
                    word(0) + word(0) + word(30 + static_cast<std::uint32_t>(ps.size())) +
                    word(static_cast<std::uint32_t>(tiff.size())) + "\xff\xff";
  ept += ps + tiff;
  TempDir path_dir;
  const std::string path = path_dir.File("path.ept");
  WriteBytes(path, ept);
  ScopedException exception;
  ImageListPtr image(ReadDocument(path, exception.get()));
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 40u);
  EXPECT_EQ(image->rows, 30u);
  EXPECT_EQ(Pixel(image.get(), 20, 15).red, 255);
  EXPECT_EQ(Pixel(image.get(), 20, 15).green, 0);
  // A header whose section lies past the end of the file.
  std::string cut = ept.substr(0, 4) + word(1u << 30) + ept.substr(8, 30);
  TempDir bad_dir;
  const std::string bad = bad_dir.File("bad.ept");
  WriteBytes(bad, cut);
  EXPECT_EQ(ReadDocument(bad, exception.get()), nullptr);
}

// A PDF whose page tree is depth levels of ten references to the next level,
// ending in one 200x200 page: 10^depth pages in a few hundred bytes.
std::string NestedPagesPDF(int depth)
{
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
  long count = 1;
  for (int i = 0; i < depth; i++)
    count *= 10;
  for (int level = 0; level < depth; level++, count /= 10)
  {
    const std::string kid = std::to_string(level + 3) + " 0 R ";
    std::string kids;
    for (int i = 0; i < 10; i++)
      kids += kid;
    const std::string parent = level == 0 ? "" : "/Parent " + std::to_string(level + 1) + " 0 R ";
    objects.push_back("<< /Type /Pages " + parent + "/Kids [" + kids + "] /Count " +
                      std::to_string(count) + " >>");
  }
  objects.push_back("<< /Type /Page /Parent " + std::to_string(depth + 1) +
                    " 0 R /MediaBox [0 0 200 200] >>");
  std::string pdf = "%PDF-1.4\n";
  std::string table = "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t i = 0; i < objects.size(); i++)
  {
    char entry[32];
    std::snprintf(entry, sizeof(entry), "%010zu 00000 n \n", pdf.size());
    table += entry;
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t start = pdf.size();
  return pdf + table + "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(start) + "\n%%EOF\n";
}

// Hostile documents end within the limits: a loop at the time limit, a
// memory-hungry program at the memory limit, endless pages at the disk limit
// as they are rendered, and a PDF whose page count passes the disk limit
// before anything is rendered.
TEST(GhostscriptRead, HostileDocumentsStayWithinTheLimits)
{
  if (!HaveGhostscript())
    GTEST_SKIP() << "Ghostscript is not installed";
  using coder_fixtures::ScopedResourceLimit;
  struct Case
  {
    const char *name;
    std::string document;
    const char *extension;
    ResourceType type;
    unsigned long limit;
    unsigned long seconds; // the time limit of the case
    ExceptionType severity;
    const char *reason;
    const char *description_start; // null: the file name
  };
  const Case cases[] = {
      {"loop", "%!PS\n{} loop\n", ".ps", TimeResource, 1, 1, ResourceLimitError,
       "TimeLimitExceeded", nullptr},
      {"memory", "%!PS\n{ 10000000 string } loop\n", ".ps", MemoryResource, 64, 30, DelegateError,
       "PostscriptDelegateFailed", "Error: /VMerror"},
      {"pages", "%!PS\n%%BoundingBox: 0 0 100 100\n{ showpage } loop\n", ".ps", DiskResource, 1, 30,
       ResourceLimitError, "DiskLimitExceeded", nullptr},
      {"pdf pages", NestedPagesPDF(5), ".pdf", DiskResource, 64, 30, ResourceLimitError,
       "DiskLimitExceeded", nullptr},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    TempDir path_dir;
    const std::string path = path_dir.File(std::string("path") + c.extension);
    WriteBytes(path, c.document);
    // The other cases have time enough to meet their own limit on a busy
    // machine.
    ScopedResourceLimit time(TimeResource, c.seconds);
    ScopedResourceLimit limit(c.type, c.limit);
    ScopedException exception;
    const auto start = std::chrono::steady_clock::now();
    ImageListPtr image(ReadDocument(path, exception.get()));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(image, nullptr);
    EXPECT_LT(took.count(), c.seconds + 3.0);
    EXPECT_EQ(exception.get()->severity, c.severity);
    EXPECT_EQ(exception.reason(), c.reason);
    if (c.description_start != nullptr)
      EXPECT_EQ(exception.description().rfind(c.description_start, 0), 0u)
          << exception.description();
    else
      EXPECT_EQ(exception.description(), path);
  }
}
} // namespace
} // namespace ghostscript_render_test
