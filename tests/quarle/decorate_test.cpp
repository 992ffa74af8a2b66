// Frames, borders and raised edges: the shade arithmetic, the row layout and
// the size errors.
#include <gtest/gtest.h>

#include <vector>

#include "tests/common/draw_fixture.h"
#include "quarle/quarle.h"

namespace
{
using fixture::Canvas;
using fixture::PixelAt;
using fixture::Rgba;

// Runs small flat-coloured canvases through FrameImage, BorderImage and RaiseImage and compares
// chosen pixels with shades worked out by hand. Frame and border calls return a new image, held by
// an ImagePtr, and report failure through the ExceptionInfo passed in, which an ExceptionGuard
// sets up and tears down. RaiseImage changes its argument in place and leaves its error in the
// image's own exception field.
struct ExceptionGuard
{
  ExceptionInfo exception;
  ExceptionGuard() { InitializeExceptionInfo(&exception); }
  ~ExceptionGuard() { DestroyExceptionInfo(&exception); }
};

// Taking the FrameInfo by value lets a test write it as a braced list in the order width, height,
// x, y, inner bevel, outer bevel.
ImagePtr Frame(const Image *image, FrameInfo info, ExceptionInfo *exception)
{
  return ImagePtr(FrameImage(image, &info, exception));
}

// Light shades mix a sample with 255, dark ones scale it down, and the result is rounded. For blue
// 100, (80 * 255 + 175 * 100) / 255 = 148.6 gives 149, and 100 * 135 / 255 = 52.9 gives 53.
// Opacity is shaded like a colour, so 0 becomes 80 or 125 on the lit sides.
TEST(Decorate, FrameShades)
{
  // Matte colour with samples 0 (red), 255 (green), 100 (blue), opacity 0.
  auto image = Canvas(2, 2, Rgba(9, 9, 9));
  image->matte_color = Rgba(0, 255, 100, 0);
  ExceptionGuard guard;
  // Across, 2 outer + 1 inner + 2 image + 1 inner + 2 outer = 8, so the image starts at 3 and no
  // matte is left.
  auto frame = Frame(image.get(), {8, 8, 3, 3, 1, 2}, &guard.exception);
  ASSERT_NE(frame, nullptr);
  // Top-left corner: outer top row 0 is all highlight.
  EXPECT_EQ(PixelAt(frame.get(), 0, 0), Rgba(80, 255, 149, 80));
  // Left edge below the top bevel: accentuate.
  EXPECT_EQ(PixelAt(frame.get(), 0, 4), Rgba(125, 255, 176, 125));
  // Right edge: shadow; bottom row: trough.
  EXPECT_EQ(PixelAt(frame.get(), 7, 4), Rgba(0, 135, 53, 0));
  EXPECT_EQ(PixelAt(frame.get(), 4, 7), Rgba(0, 110, 43, 0));
  // Inner bevel: trough above the image, shadow left of it, then the image.
  EXPECT_EQ(PixelAt(frame.get(), 3, 2), Rgba(0, 110, 43, 0));
  EXPECT_EQ(PixelAt(frame.get(), 2, 3), Rgba(0, 135, 53, 0));
  EXPECT_EQ(PixelAt(frame.get(), 3, 3), Rgba(9, 9, 9));
  // The inner bevel is lit the other way round: its right and bottom sides take the light shades
  // that the outer bevel has at the left and top.
  EXPECT_EQ(PixelAt(frame.get(), 5, 4), Rgba(125, 255, 176, 125));
  EXPECT_EQ(PixelAt(frame.get(), 4, 5), Rgba(80, 255, 149, 80));
}

TEST(Decorate, FrameLayouts)
{
  auto image = Canvas(3, 2, Rgba(9, 9, 9));
  image->matte_color = Rgba(50, 60, 70);
  ExceptionGuard guard;
  // No bevels: matte all round.
  auto plain = Frame(image.get(), {7, 6, 2, 2, 0, 0}, &guard.exception);
  ASSERT_NE(plain, nullptr);
  const auto pixels = fixture::ReadPixels(plain.get());
  std::size_t matte = 0;
  for (const PixelPacket &p : pixels)
    matte += p == Rgba(50, 60, 70) ? 1 : 0;
  EXPECT_EQ(matte, 7u * 6u - 6u);
  // Exactly the image plus its bevels: no matte at all.
  auto tight = Frame(image.get(), {9, 8, 3, 3, 1, 2}, &guard.exception);
  ASSERT_NE(tight, nullptr);
  for (const PixelPacket &p : fixture::ReadPixels(tight.get()))
    EXPECT_NE(p, Rgba(50, 60, 70));
  EXPECT_EQ(guard.exception.severity, UndefinedException);
}

TEST(Decorate, FrameErrors)
{
  // With bevels 1 and 2, a 3x2 image needs a frame of at least 3 + 2 * 3 = 9 by 2 + 2 * 3 = 8 and
  // offsets of at least 3.
  auto image = Canvas(3, 2);
  struct Case
  {
    FrameInfo info;
    const char *description;
  } cases[] = {
      {{9, 8, 3, 3, 1, -1}, "BevelWidthIsNegative"},
      {{8, 8, 3, 3, 1, 2}, "FrameIsLessThanImageSize"},
      {{9, 7, 3, 3, 1, 2}, "FrameIsLessThanImageSize"},
      {{12, 12, 2, 3, 1, 2}, "FrameOffsetIsLessThanBevel"},
      {{12, 12, 3, 0, 1, 2}, "FrameOffsetIsLessThanBevel"},
  };
  for (const Case &c : cases)
  {
    ExceptionGuard guard;
    EXPECT_EQ(Frame(image.get(), c.info, &guard.exception), nullptr);
    EXPECT_EQ(guard.exception.severity, OptionError);
    EXPECT_STREQ(guard.exception.description, c.description);
  }
}

TEST(Decorate, Border)
{
  auto image = fixture::MakeImage(2, 1, {Rgba(1, 2, 3), Rgba(4, 5, 6)});
  image->border_color = Rgba(200, 0, 0);
  image->matte_color = Rgba(0, 0, 200);
  ExceptionGuard guard;
  RectangleInfo none = {0, 0, 0, 0};
  ImagePtr copy(BorderImage(image.get(), &none, &guard.exception));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(fixture::ReadPixels(copy.get()), fixture::ReadPixels(image.get()));
  RectangleInfo size = {2, 1, 0, 0};
  ImagePtr border(BorderImage(image.get(), &size, &guard.exception));
  ASSERT_NE(border, nullptr);
  // The border is added on both sides: 2 + 2 * 2 = 6 columns and 1 + 2 * 1 = 3 rows, which moves
  // source pixel (1, 0) to (3, 1).
  EXPECT_EQ(border->columns, 6ul);
  EXPECT_EQ(border->rows, 3ul);
  EXPECT_EQ(PixelAt(border.get(), 0, 0), Rgba(200, 0, 0));
  EXPECT_EQ(PixelAt(border.get(), 3, 1), Rgba(4, 5, 6));
  EXPECT_EQ(border->matte_color, Rgba(0, 0, 200));
}

TEST(Decorate, Raise)
{
  auto image = Canvas(10, 10, Rgba(100, 100, 100));
  RectangleInfo bevel = {2, 2, 0, 0};
  ASSERT_TRUE(RaiseImage(image.get(), &bevel, true));
  EXPECT_EQ(PixelAt(image.get(), 5, 0).red, (120 * 255 + 135 * 100) / 255);
  EXPECT_EQ(PixelAt(image.get(), 0, 5).red, (65 * 255 + 190 * 100) / 255);
  EXPECT_EQ(PixelAt(image.get(), 9, 5).red, 190 * 100 / 255);
  // The bottom edge is rounded, 52.94 to 53, while the other three edges are expected truncated,
  // such as 172.94 to 172 at the top.
  EXPECT_EQ(PixelAt(image.get(), 5, 9).red, static_cast<int>(135 * 100 / 255.0 + 0.5));
  EXPECT_EQ(PixelAt(image.get(), 5, 5).red, 100);

  // Twice the bevel must stay below the image size, and 2 * 5 is not below 10 columns.
  RectangleInfo half = {5, 1, 0, 0};
  EXPECT_FALSE(RaiseImage(image.get(), &half, true));
  EXPECT_EQ(image->exception.severity, OptionError);
  EXPECT_STREQ(image->exception.description, "ImageSizeMustExceedBevelWidth");
}

TEST(Decorate, RaiseKeepsRunsInsideNarrowRows)
{
  // Three columns, a bevel 12 rows deep: the diagonal runs are cut to the row.
  auto image = Canvas(3, 40, Rgba(100, 100, 100));
  // Passing false swaps the light and dark sides. Row 10 lies within the 12 bevel rows, where an
  // uncut diagonal run would be longer than the 3 pixels of the row.
  RectangleInfo bevel = {1, 12, 0, 0};
  ASSERT_TRUE(RaiseImage(image.get(), &bevel, false));
  EXPECT_EQ(PixelAt(image.get(), 0, 10).red, 190 * 100 / 255);
  EXPECT_EQ(PixelAt(image.get(), 2, 10).red, (65 * 255 + 190 * 100) / 255);
  EXPECT_EQ(PixelAt(image.get(), 1, 20).red, 100);
}
} // namespace
