// Images exported as plain 32-bit bitmaps: whole images, crops clipped to the
// image, colourspace conversion and refused regions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/bitmap.h"
#include "quarle/handles.h"
#include "quarle/quarle.h"

namespace
{
// Lets a smart pointer release bitmaps through the library's own destroy function, also when an
// assertion leaves a test early.
struct BitmapDeleter
{
  void operator()(BitmapInfo *bitmap) const { DestroyBitmap(bitmap); }
};
using BitmapPointer = std::unique_ptr<BitmapInfo, BitmapDeleter>;

// Every pixel tells its place: red x, green y, blue x + y.
PixelPacket At(long x, long y)
{
  return PixelPacket{static_cast<Quantum>((x + y) & 0xff), static_cast<Quantum>(y),
                     static_cast<Quantum>(x), 0};
}

// Fills the image a row at a time: each row is requested for writing, filled and synced before the
// next is requested.
ImagePtr Picture(unsigned long columns, unsigned long rows)
{
  ImagePtr image(AllocateImage(nullptr));
  image->columns = columns;
  image->rows = rows;
  for (long y = 0; y < static_cast<long>(rows); y++)
  {
    PixelPacket *q = SetImagePixels(image.get(), 0, y, columns, 1);
    // A fatal assertion needs a function returning void, so this helper can only record the
    // failure and go on.
    EXPECT_NE(q, nullptr);
    for (long x = 0; x < static_cast<long>(columns); x++)
      q[x] = At(x, y);
    EXPECT_TRUE(SyncImagePixels(image.get()));
  }
  return image;
}

// The bitmap holds the image's pixels from (x, y) on, byte for byte.
void ExpectRegion(const BitmapInfo *bitmap, long x, long y)
{
  // Rows are packed at four bytes a pixel with no padding. A fatal failure here leaves only this
  // helper, and the calling test continues.
  ASSERT_EQ(bitmap->bytes_per_line, bitmap->width * 4);
  for (unsigned long row = 0; row < bitmap->height; row++)
    for (unsigned long column = 0; column < bitmap->width; column++)
    {
      const PixelPacket expected = At(x + static_cast<long>(column), y + static_cast<long>(row));
      const unsigned char *p = bitmap->pixels + row * bitmap->bytes_per_line + column * 4;
      // The expected bytes are spelled out in blue, green, red, opacity order, so the check does
      // not depend on how PixelPacket is laid out.
      const unsigned char bytes[4] = {expected.blue, expected.green, expected.red,
                                      expected.opacity};
      ASSERT_EQ(std::memcmp(p, bytes, 4), 0) << column << "," << row;
    }
}

TEST(Bitmap, CropsAreClippedToTheImage)
{
  ImagePtr image = Picture(100, 100);
  // Geometry is width, height, x, y, followed by the clipped size and origin. A width of 20 at -10
  // covers columns -10 to 9, of which 0 to 9 remain; a width of 500 at -200 covers the whole row,
  // so 100 are left.
  const struct
  {
    RectangleInfo geometry;
    unsigned long width, height;
    long x, y;
  } cases[] = {
      {{20, 20, -10, -10}, 10, 10, 0, 0},
      {{20, 20, 90, 95}, 10, 5, 90, 95},
      {{3, 2, 5, 6}, 3, 2, 5, 6},
      {{500, 1, -200, 99}, 100, 1, 0, 99},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.geometry.x);
    ScopedException exception;
    BitmapPointer bitmap(CropImageToBitmap(image.get(), &c.geometry, &exception.record));
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->width, c.width);
    EXPECT_EQ(bitmap->height, c.height);
    ExpectRegion(bitmap.get(), c.x, c.y);
  }

  // A crop that misses the image and one whose overlap is empty get different reasons. Width 10 at
  // -20 ends short of the image, while width 10 at -10 ends exactly at column 0 and leaves zero
  // columns. On the far side, starting at 100, just past the last column, already counts as a
  // miss.
  const struct
  {
    RectangleInfo geometry;
    const char *reason;
  } refused[] = {
      {{10, 10, -20, 0}, "GeometryDoesNotContainImage"},
      {{10, 10, 0, -11}, "GeometryDoesNotContainImage"},
      {{5, 5, 100, 0}, "GeometryDoesNotContainImage"},
      {{5, 5, 0, 100}, "GeometryDoesNotContainImage"},
      {{10, 5, -10, 0}, "GeometryDimensionsAreZero"},
      {{0, 5, 3, 3}, "GeometryDimensionsAreZero"},
  };
  for (const auto &c : refused)
  {
    SCOPED_TRACE(c.reason);
    ScopedException exception;
    EXPECT_EQ(CropImageToBitmap(image.get(), &c.geometry, &exception.record), nullptr);
    EXPECT_EQ(exception.record.severity, OptionError);
    EXPECT_STREQ(exception.record.reason, c.reason);
    EXPECT_STREQ(exception.record.description, "UnableToCropImage");
  }
}

TEST(Bitmap, WholeImageAndColourspaces)
{
  ImagePtr image = Picture(7, 3);
  BitmapPointer bitmap(ImageToBitmap(image.get()));
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->width, 7u);
  EXPECT_EQ(bitmap->height, 3u);
  ExpectRegion(bitmap.get(), 0, 0);

  // A CMYK image is itself converted to RGB before its pixels are copied.
  for (bool crop : {false, true})
  {
    // A new picture is needed for each round, because the export converts the image in place.
    ImagePtr cmyk = Picture(7, 3);
    ASSERT_TRUE(SetImageColorspace(cmyk.get(), CMYKColorspace));
    ScopedException exception;
    // A crop covering the whole image must give the same bitmap as the plain export.
    const RectangleInfo all{7, 3, 0, 0};
    BitmapPointer exported(crop ? CropImageToBitmap(cmyk.get(), &all, &exception.record)
                                : ImageToBitmap(cmyk.get()));
    ASSERT_NE(exported, nullptr);
    EXPECT_EQ(cmyk->colorspace, RGBColorspace);
    ExpectRegion(exported.get(), 0, 0);
  }

  // This image has no columns or rows. ImageToBitmap takes no exception argument, so the error is
  // looked up in the image's own record.
  ImagePtr empty(AllocateImage(nullptr));
  EXPECT_EQ(ImageToBitmap(empty.get()), nullptr);
  EXPECT_EQ(empty->exception.severity, ImageError);
  // Destroying a null bitmap must do nothing.
  DestroyBitmap(nullptr);
}

// A progress monitor that returns 0 at its first call, which asks the running operation to stop.
unsigned int StopAtOnce(const char *, std::int64_t, std::uint64_t, ExceptionInfo *)
{
  return 0;
}

TEST(Bitmap, CropStopsWhenProgressSaysSo)
{
  ImagePtr image = Picture(4, 4);
  ScopedException exception;
  const RectangleInfo geometry{4, 4, 0, 0};
  const ProgressMonitor previous = SetProgressMonitor(StopAtOnce);
  // The check is non-fatal so that the previous monitor is put back even when it fails; otherwise
  // later operations would be stopped too.
  EXPECT_EQ(CropImageToBitmap(image.get(), &geometry, &exception.record), nullptr);
  SetProgressMonitor(previous);
}
} // namespace
