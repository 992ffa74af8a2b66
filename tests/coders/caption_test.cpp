// CAPTION: word wrapping to the given width, the height from the line count,
// text from a file, and the size that must be given.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "tests/coders/text_coder_fixture.h"

namespace
{
using text_fixture::InkBox;
using text_fixture::Measure;
using text_fixture::TextOptions;

Image *ReadCaption(const std::string &name, const char *size, ExceptionInfo *exception)
{
  ImageInfoPtr info = TextOptions(name, 12.0, size);
  return ReadImage(info.get(), exception);
}

TEST(Caption, WithoutAWidthFails)
{
  ScopedException exception;
  ImageListPtr image(ReadCaption("caption:no size", nullptr, exception.get()));
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(exception.get()->severity, OptionError);
  EXPECT_EQ(exception.reason(), "MustSpecifyImageSize");
}

TEST(Caption, WrapsWordsToTheWidth)
{
  ScopedException exception;
  const std::string text = "the quick brown fox jumps over the lazy dog again and again";
  ImageListPtr image(ReadCaption("caption:" + text, "120x", exception.get()));
  ASSERT_NE(image, nullptr) << exception.reason();
  ImageInfoPtr info = TextOptions("");
  const TypeMetric metrics = Measure(info.get(), text, 12.0);
  const double line = metrics.ascent - metrics.descent;
  EXPECT_EQ(image->columns, 120u);
  // Several lines, the height a whole number of them.
  const double lines = image->rows / line;
  EXPECT_GE(lines, 4.0);
  EXPECT_NEAR(lines, std::round(lines), 1.0 / line + 1e-9);
  // A line fits when its width and half the widest advance stay below the
  // image width; drawn a quarter advance from the left, its ink ends a
  // quarter advance before the right edge.
  const auto ink = InkBox(image.get());
  ASSERT_GE(ink.x1, 0);
  EXPECT_LE(ink.x2, 120 - metrics.max_advance / 4.0 + 1.0);
  EXPECT_GT(ink.y2, image->rows / 2);
}

TEST(Caption, EachLineIsMeasuredWholeWithAPostScriptFont)
{
  if (std::system("gs --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "Ghostscript is not installed";
  // A Ghostscript-rendered line measures its ink, so a word measured with
  // the blank before it comes out a blank too narrow: only the whole line
  // tells that it does not fit.
  ImageInfoPtr info = TextOptions("");
  CloneString(&info->font, "Times-Roman");
  const TypeMetric metrics = Measure(info.get(), "Hi there", 12.0);
  const long width = static_cast<long>(metrics.width + metrics.max_advance / 2.0);
  const std::string size = std::to_string(width) + "x";
  ImageInfoPtr caption = TextOptions("caption:Hi there", 12.0, size.c_str());
  CloneString(&caption->font, "Times-Roman");
  ScopedException exception;
  ImageListPtr image(ReadImage(caption.get(), exception.get()));
  ASSERT_NE(image, nullptr) << exception.reason();
  // Two lines, each ending before the right edge.
  EXPECT_EQ(image->rows, static_cast<unsigned long>(2.0 * (metrics.ascent - metrics.descent)));
  const auto ink = InkBox(image.get());
  ASSERT_GE(ink.x1, 0);
  EXPECT_LT(ink.x2, width - 1);
}

TEST(Caption, AWordWiderThanTheImageIsCutNotLost)
{
  ScopedException exception;
  ImageListPtr image(ReadCaption("caption:WWWWWWWWWWWWWWWWWWWW", "40x", exception.get()));
  ASSERT_NE(image, nullptr) << exception.reason();
  ImageInfoPtr info = TextOptions("");
  const TypeMetric metrics = Measure(info.get(), "W", 12.0);
  // Twenty W of about 12 pixels in lines of fewer than 40: at least six lines.
  EXPECT_GE(image->rows, static_cast<unsigned long>(6 * (metrics.ascent - metrics.descent)));
}

TEST(Caption, TextFromAFileJoinsItsLines)
{
  const std::string path = ::testing::TempDir() + "caption_" + std::to_string(getpid());
  {
    std::ofstream out(path);
    out << "one\ntwo\nthree\n";
  }
  ScopedException exception;
  ImageListPtr from_file(ReadCaption("caption:@" + path, "300x30", exception.get()));
  ImageListPtr joined(ReadCaption("caption:onetwothree", "300x30", exception.get()));
  std::remove(path.c_str());
  ASSERT_NE(from_file, nullptr) << exception.reason();
  ASSERT_NE(joined, nullptr) << exception.reason();
  const auto a = InkBox(from_file.get());
  const auto b = InkBox(joined.get());
  EXPECT_EQ(a.x1, b.x1);
  EXPECT_EQ(a.x2, b.x2);
  EXPECT_EQ(a.y2, b.y2);

  ImageListPtr missing(ReadCaption("caption:@/nonexistent/caption.txt", "300x", exception.get()));
  EXPECT_EQ(missing, nullptr);
}
} // namespace
