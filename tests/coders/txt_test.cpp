// TXT: text files typeset onto pages of the page size, and every pixel
// written as a line of text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "tests/common/coder_fixtures.h"
#include "tests/coders/text_coder_fixture.h"

namespace
{
using coder_fixtures::ReadBytes;
using coder_fixtures::TempDir;
using coder_fixtures::WriteBytes;
using text_fixture::InkBox;
using text_fixture::Measure;
using text_fixture::TextOptions;

// Typesets small text files through the TXT reader and inspects the ink on the resulting pages,
// then checks the writer's listing of pixels. Most reader tests use ReadText, which writes the
// bytes to a temporary file, reads it with the settings of TextOptions and returns a raw list that
// the caller must take over in an ImageListPtr. The margin and page count tests derive what they
// expect from Measure at 12 points, so they follow the metrics of the font in use. The two
// Ghostscript tests set up their own read, because they change the font and limit the runs
// allowed.
Image *ReadText(const std::string &bytes, ExceptionInfo *exception, const char *density = nullptr)
{
  TempDir path_dir;
  const std::string path = path_dir.File("path.txt");
  WriteBytes(path, bytes);
  ImageInfoPtr info = TextOptions("txt:" + path);
  if (density != nullptr)
    CloneString(&info->density, density);
  return ReadImage(info.get(), exception);
}

// Counts from the given image onwards, so it must get the head of the list; null counts as 0.
unsigned long Frames(const Image *image)
{
  unsigned long count = 0;
  for (; image != nullptr; image = image->next)
    count++;
  return count;
}

TEST(TXT, AnEmptyFileIsOneBlankPage)
{
  ScopedException exception;
  ImageListPtr image(ReadText("", exception.get()));
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(Frames(image.get()), 1u);
  EXPECT_EQ(image->columns, 612u);
  EXPECT_EQ(image->rows, 792u);
  // A box whose x1 is negative means that no ink was found; the other tests check for x1 of at
  // least 0 before they trust the box.
  EXPECT_LT(InkBox(image.get()).x1, 0);
}

TEST(TXT, DensityScalesThePage)
{
  ScopedException exception;
  // Density 144 doubles both sides of the 612 by 792 page that the reader gives when no density is
  // set.
  ImageListPtr image(ReadText("x\n", exception.get(), "144"));
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 1224u);
  EXPECT_EQ(image->rows, 1584u);
}

TEST(TXT, LinesStartAtThePageMarginAndAreTakenLiterally)
{
  ScopedException exception;
  // The line holds a percent sequence and an "@" path. Replacing either with other text would
  // change its width, which the comparison of the right edge below is there to notice.
  ImageListPtr image(ReadText("%w @/etc/passwd\n", exception.get()));
  ASSERT_NE(image, nullptr) << exception.reason();
  ImageInfoPtr info = TextOptions("");
  const TypeMetric metrics = Measure(info.get(), "%w @/etc/passwd", 12.0);
  const auto ink = InkBox(image.get());
  ASSERT_GE(ink.x1, 0);
  EXPECT_NEAR(ink.x1, 43 + metrics.bounds.x1, 2.0);
  EXPECT_NEAR(ink.x2, 43 + metrics.bounds.x2, 2.0);
  // Metric bounds grow upwards while rows grow downwards, hence the minus: a descender with
  // bounds.y1 of -3 puts the lowest ink near row 46, the baseline being at 43.
  EXPECT_NEAR(ink.y2, 43 - metrics.bounds.y1, 2.0);
}

TEST(TXT, ALongTextFillsSeveralPages)
{
  std::string text;
  for (int i = 0; i < 150; i++)
    text += "line " + std::to_string(i) + "\n";
  ScopedException exception;
  ImageListPtr image(ReadText(text, exception.get()));
  ASSERT_NE(image, nullptr) << exception.reason();
  ImageInfoPtr info = TextOptions("");
  const TypeMetric metrics = Measure(info.get(), "x", 12.0);
  // The descent is negative, so subtracting it adds the part below the baseline.
  const double height = std::floor(metrics.ascent - metrics.descent);
  // Two margins of 43 leave 706 rows. With a line height of 14 that is 50.4, rounded up to 51
  // lines, and 150 lines then need 200 / 51 = 3 pages.
  const unsigned long per_page = static_cast<unsigned long>(std::ceil((792 - 86) / height));
  EXPECT_EQ(Frames(image.get()), (150 + per_page - 1) / per_page);
  for (const Image *p = image.get(); p != nullptr; p = p->next)
  {
    EXPECT_EQ(p->columns, 612u);
    EXPECT_EQ(p->rows, 792u);
    // Each page must carry ink, the last one too, so a blank page at the end would fail.
    EXPECT_GE(InkBox(p).x1, 0);
  }
}

// Lines far wider than the page paint what fits on it: the pages equal those
// of the same lines cut short past the page's edge.
TEST(TXT, LinesWiderThanThePagePaintWhatFits)
{
  std::string wide, cut;
  for (int line = 0; line < 120; line++)
  {
    // Alternating the letter makes neighbouring lines differ, so a dropped or repeated line
    // changes the picture.
    wide += std::string(2000, line % 2 == 0 ? 'M' : 'g') + "\n";
    cut += std::string(100, line % 2 == 0 ? 'M' : 'g') + "\n";
  }
  ScopedException wide_exception, cut_exception;
  ImageListPtr wide_pages(ReadText(wide, wide_exception.get()));
  ImageListPtr cut_pages(ReadText(cut, cut_exception.get()));
  ASSERT_NE(wide_pages, nullptr) << wide_exception.reason();
  ASSERT_NE(cut_pages, nullptr) << cut_exception.reason();
  ASSERT_EQ(Frames(wide_pages.get()), Frames(cut_pages.get()));
  EXPECT_GT(Frames(wide_pages.get()), 1u);
  // Only a is tested for the end; b stays valid because the frame counts were asserted equal
  // above.
  for (const Image *a = wide_pages.get(), *b = cut_pages.get(); a != nullptr;
       a = a->next, b = b->next)
    EXPECT_TRUE(coder_fixtures::SamePixels(a, b));
}

TEST(TXT, TheDefaultFontNeedsNoGhostscript)
{
  TempDir path_dir;
  const std::string path = path_dir.File("path.txt");
  WriteBytes(path, "first line\nsecond line\n");
  ImageInfoPtr info = TextOptions("txt:" + path);
  // A null source clears the font that the options may carry, which leaves the choice to the
  // reader.
  CloneString(&info->font, nullptr);
  ScopedException exception;
  // Not one Ghostscript run is allowed.
  const PostScriptTextScope no_ghostscript(0);
  // The limit holds for the lifetime of the scope object, so it must be a named local that is
  // still alive during this read.
  ImageListPtr image(ReadImage(info.get(), exception.get()));
  ASSERT_NE(image, nullptr) << exception.reason();
  const auto ink = InkBox(image.get());
  EXPECT_GE(ink.x1, 43);
  EXPECT_LT(ink.y2, 43 + 40);
}

TEST(TXT, GhostscriptLinesStopAtTheLimitWithAClearError)
{
  if (std::system("gs --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "Ghostscript is not installed";
  TempDir path_dir;
  const std::string path = path_dir.File("path.txt");
  // With one run spent on measuring, there must be text left to draw for the limit to be reached.
  WriteBytes(path, "one\ntwo\nthree\n");
  ImageInfoPtr info = TextOptions("txt:" + path);
  CloneString(&info->font, "Helvetica"); // no installed face of that name
  ScopedException exception;
  // One run measures the page's line height, the next is refused.
  const PostScriptTextScope scope(1);
  ImageListPtr image(ReadImage(info.get(), exception.get()));
  // Reaching the limit fails the whole read; no partly drawn page comes back.
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(exception.get()->severity, ResourceLimitError);
  EXPECT_EQ(exception.reason(), "TooManyPostscriptTextLines");
}

TEST(TXT, WriterListsEveryPixel)
{
  ImagePtr image(AllocateImage(nullptr));
  image->columns = 2;
  image->rows = 1;
  // The members are in the order blue, green, red, opacity, so this is opaque red, as the listing
  // below confirms.
  image->background_color = PixelPacket{0, 0, 255, 0};
  ASSERT_TRUE(SetImage(image.get(), FullyOpaque));
  TempDir path_dir;
  const std::string path = path_dir.File("path.txt");
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->filename, "txt:" + path);
  CopyFixedText(image->filename, "txt:" + path);
  ASSERT_TRUE(WriteImage(info.get(), image.get()));
  EXPECT_EQ(ReadBytes(path).text(), "0,0: 255,0,0 red\n1,0: 255,0,0 red\n");

  image->matte = 1;
  ASSERT_TRUE(SetImage(image.get(), 128));
  ASSERT_TRUE(WriteImage(info.get(), image.get()));
  // With matte set, the opacity follows as a fourth number. No colour name is written for this
  // value, but the space before the name remains.
  EXPECT_EQ(ReadBytes(path).text(), "0,0: 255,0,0,128 \n1,0: 255,0,0,128 \n");
}
} // namespace
