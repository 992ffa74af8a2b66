// LABEL: the image size from the text's metrics, the point size fitted to a
// given width, and the failures of the renderer.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/coders/text_coder_fixture.h"

namespace
{
using text_fixture::InkBox;
using text_fixture::Measure;
using text_fixture::TextOptions;

double LabelWidth(const TypeMetric &m)
{
  // Half of one more than the widest advance is added to the text width as spare room, and the sum
  // is floored: a max_advance of 19 and a width of 80 give 10 + 80 = 90.
  return std::floor((m.max_advance + 1.0) * 0.5 + m.width);
}
double LabelHeight(const TypeMetric &m)
{
  // The descent is subtracted, so a negative one adds height: 17 and -4 give 21. Adding 0.5 before
  // the floor rounds to the nearest whole row.
  return std::floor(m.ascent - m.descent + 0.5);
}

TEST(Label, WithoutASizeTheImageIsTheTextsSize)
{
  ImageInfoPtr info = TextOptions("label:Hello label", 18.0);
  ScopedException exception;
  ImageListPtr image(ReadImage(info.get(), exception.get()));
  ASSERT_NE(image, nullptr) << exception.reason();
  const TypeMetric metrics = Measure(info.get(), "Hello label", 18.0);
  EXPECT_EQ(image->columns, LabelWidth(metrics));
  EXPECT_EQ(image->rows, LabelHeight(metrics));
  EXPECT_STREQ(image->format, "LABEL");
  // Centred across: the ink starts about half the spare width in.
  const auto ink = InkBox(image.get());
  ASSERT_GE(ink.x1, 0);
  // bounds.x1 is added because the ink need not begin exactly at the text's origin; two pixels of
  // slack absorb rounding.
  EXPECT_NEAR(ink.x1, (image->columns - metrics.width) / 2.0 + metrics.bounds.x1, 2.0);
}

TEST(Label, AWidthGivesTheLargestPointSizeThatFits)
{
  const std::string text = "Fitting text";
  ImageInfoPtr info = TextOptions("label:" + text, 12.0, "400x");
  ScopedException exception;
  ImageListPtr image(ReadImage(info.get(), exception.get()));
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 400u);
  // Doubling from 12 reaches 48 or 96; the answer is a whole step below that.
  double fitted = 0.0;
  // Scanning downwards makes the first size that fits the largest one, up to 96.
  for (double size = 96.0; size >= 2.0; size -= 1.0)
    if (LabelWidth(Measure(info.get(), text, size)) <= 400.0)
    {
      fitted = size;
      break;
    }
  // fitted stays 0 when no size fits, and a result above 12 shows that the given width overrides
  // the requested point size.
  ASSERT_GT(fitted, 12.0);
  EXPECT_EQ(image->rows, LabelHeight(Measure(info.get(), text, fitted)));
  // One size larger must overflow, which also catches a scan that stopped at its upper bound of 96
  // too early.
  EXPECT_GT(LabelWidth(Measure(info.get(), text, fitted + 1.0)), 400.0);
}

TEST(Label, AHeightLimitsThePointSize)
{
  ImageInfoPtr info = TextOptions("label:Tall", 12.0, "x40");
  ScopedException exception;
  ImageListPtr image(ReadImage(info.get(), exception.get()));
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->rows, 40u);
  // Only the height is fixed here, so the width depends on the font and is merely required to be
  // non-zero.
  EXPECT_GT(image->columns, 0u);
}

TEST(Label, RendererFailuresReachTheCaller)
{
  ImageInfoPtr info = TextOptions("label:x");
  // The font is replaced after the options are built, so that rendering fails; the null image and
  // the exception's severity and reason must then all arrive through ReadImage.
  CloneString(&info->font, "-adobe-x11-font");
  ScopedException exception;
  ImageListPtr image(ReadImage(info.get(), exception.get()));
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(exception.get()->severity, MissingDelegateError);
  EXPECT_EQ(exception.reason(), "XWindowLibraryIsNotAvailable");
}
} // namespace
