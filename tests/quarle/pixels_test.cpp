// Caller pixel arrays: every storage type round-trips, channel maps, the
// conversions of real values, refused maps and types, and ConstituteImage.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "quarle/handles.h"
#include "quarle/quarle.h"

namespace
{
// A 4x3 DirectClass image with matte whose samples all differ.
Image *Sample(unsigned long columns = 4, unsigned long rows = 3)
{
  Image *image = AllocateImage(nullptr);
  image->columns = columns;
  image->rows = rows;
  image->matte = 1;
  for (unsigned long y = 0; y < rows; y++)
  {
    // Each row is requested, filled and synced before the next one, because the pointer covers
    // just the region asked for and SyncImagePixels is what commits it.
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), columns, 1);
    EXPECT_NE(q, nullptr);
    for (unsigned long x = 0; x < columns; x++)
    {
      // Quantum has 8 bits here. For the default 4x3 image v runs from 5 to 17 * 11 + 5 = 192, so
      // neither v + 2 nor 255 - v wraps.
      const auto v = static_cast<Quantum>(17 * (y * columns + x) + 5);
      // The initialiser follows the struct's memory order of blue, green, red, opacity. The first
      // pixel has v = 5 and so is red 5, green 6, blue 7, opacity 250.
      q[x] = PixelPacket{static_cast<Quantum>(v + 2), static_cast<Quantum>(v + 1), v,
                         static_cast<Quantum>(255 - v)};
    }
    EXPECT_TRUE(SyncImagePixels(image));
  }
  // The caller owns the raw pointer; the tests put it straight into an ImagePtr.
  return image;
}

// Bytes one sample takes in a caller's array. Integer and long samples are both 32 bits wide
// whatever the platform's long is, and DoublePixel falls to the default.
std::size_t ElementSize(StorageType type)
{
  switch (type)
  {
  case CharPixel:
    return 1;
  case ShortPixel:
    return 2;
  case IntegerPixel:
  case LongPixel:
    return 4;
  case FloatPixel:
    return sizeof(float);
  default:
    return sizeof(double);
  }
}

// Exports a sample image, imports the array into a blanked image and exports that again. Comparing
// the two arrays instead of the pixels lets partial maps such as "G" be tested, since they carry
// only some of the channels. The maps also cover lower case letters and a leading alpha.
TEST(PixelArrays, EveryStorageTypeRoundTrips)
{
  for (StorageType type : {CharPixel, ShortPixel, IntegerPixel, LongPixel, FloatPixel, DoublePixel})
    for (const char *map : {"RGBA", "bgr", "ARGB", "G"})
    {
      SCOPED_TRACE(std::string(map) + " type " + std::to_string(type));
      ImagePtr source(Sample());
      // One element per pixel and map letter: "RGBA" gives 4 * 3 * 4 = 48 elements, or 384 bytes
      // as doubles.
      const std::size_t elements = 4 * 3 * std::strlen(map);
      std::vector<unsigned char> array(elements * ElementSize(type));
      ExceptionInfo exception;
      InitializeExceptionInfo(&exception);
      ASSERT_TRUE(ExportImagePixels(source.get(), 0, 0, 4, 3, map, type, array.data(), &exception));

      ImagePtr target(Sample());
      // The target starts out equal to the source, so without this wipe an import that did nothing
      // would still pass.
      ASSERT_TRUE(SetImage(target.get(), FullyOpaque));
      ASSERT_TRUE(ImportImagePixels(target.get(), 0, 0, 4, 3, map, type, array.data()));
      std::vector<unsigned char> again(array.size());
      ASSERT_TRUE(ExportImagePixels(target.get(), 0, 0, 4, 3, map, type, again.data(), &exception));
      EXPECT_EQ(again, array);
      EXPECT_EQ(exception.severity, UndefinedException);
      DestroyExceptionInfo(&exception);
      source.reset();
    }
}

TEST(PixelArrays, ExportLayoutAndWidening)
{
  ImagePtr image(Sample(2, 1));
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  unsigned char rgb[6];
  ASSERT_TRUE(ExportImagePixels(image.get(), 0, 0, 2, 1, "RGB", CharPixel, rgb, &exception));
  // The two pixels have v = 5 and v = 22, each followed by v + 1 and v + 2, packed in map order
  // with no padding.
  const unsigned char expected[] = {5, 6, 7, 22, 23, 24};
  EXPECT_EQ(std::memcmp(rgb, expected, sizeof(rgb)), 0);

  // White: intensity 1.0 as a double, 65535 as a short; 16843009 x v for integers.
  image->background_color = PixelPacket{255, 255, 255, 0};
  image->matte = 0;
  // Changing background_color does not touch the pixels; SetImage is what paints them with it.
  ASSERT_TRUE(SetImage(image.get(), FullyOpaque));
  double intensity[2];
  ASSERT_TRUE(ExportImagePixels(image.get(), 0, 0, 2, 1, "I", DoublePixel, intensity, &exception));
  EXPECT_EQ(intensity[0], 1.0);
  std::uint16_t shorts[2];
  ASSERT_TRUE(ExportImagePixels(image.get(), 0, 0, 2, 1, "I", ShortPixel, shorts, &exception));
  // 255 * 257 = 65535, so the full 8-bit range maps onto the full 16-bit range.
  EXPECT_EQ(shorts[1], 65535);
  std::uint32_t longs[2];
  ASSERT_TRUE(ExportImagePixels(image.get(), 0, 0, 2, 1, "R", LongPixel, longs, &exception));
  EXPECT_EQ(longs[0], 0xffffffffu);

  // Without matte the opacity exports as 0.
  unsigned char alpha[2] = {9, 9};
  image->background_color.opacity = 77;
  image->matte = 0;
  // The array was filled with 9, so the zeros expected below must have been written by the export.
  ASSERT_TRUE(ExportImagePixels(image.get(), 0, 0, 2, 1, "A", CharPixel, alpha, &exception));
  EXPECT_EQ(alpha[0], 0);
  EXPECT_EQ(alpha[1], 0);
  EXPECT_EQ(exception.severity, UndefinedException);
  DestroyExceptionInfo(&exception);
}

TEST(PixelArrays, RealValuesAreRoundedAndClamped)
{
  struct Case
  {
    double value;
    Quantum red;
  };
  // Values are scaled by 255, rounded and clamped: 0.5 gives 127.5 and so 128, while 1.004 gives
  // 256.02 and stays at 255 instead of wrapping to 0. NaN must become 0.
  const Case cases[] = {
      {0.5, 128}, {1.0, 255}, {0.0, 0},     {1.5, 255},
      {2.0, 255}, {-0.25, 0}, {1.004, 255}, {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.value);
    ImagePtr image(Sample(1, 1));
    const double d = c.value;
    ASSERT_TRUE(ImportImagePixels(image.get(), 0, 0, 1, 1, "R", DoublePixel, &d));
    EXPECT_EQ(GetOnePixel(image.get(), 0, 0).red, c.red);
    // The same cases go through the float path; narrowing moves none of them across a rounding or
    // clamping limit.
    const float f = static_cast<float>(c.value);
    ASSERT_TRUE(ImportImagePixels(image.get(), 0, 0, 1, 1, "R", FloatPixel, &f));
    EXPECT_EQ(GetOnePixel(image.get(), 0, 0).red, c.red);
  }
}

TEST(PixelArrays, RefusedMapsAndTypes)
{
  ImagePtr image(Sample());
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // Larger than the 48 bytes that the longest map here needs for 4x3 chars. The 0xEE marks show
  // later that no refused export wrote anything.
  std::vector<unsigned char> array(64, 0xEE);

  // The sample is an RGB image, so a map of colour separations is refused even though its letters
  // are valid.
  EXPECT_FALSE(
      ExportImagePixels(image.get(), 0, 0, 4, 3, "CMYK", CharPixel, array.data(), &exception));
  EXPECT_STREQ(exception.reason, "ColorSeparatedImageRequired");
  // The record is emptied between calls so that each check sees only what its own call reported.
  DestroyExceptionInfo(&exception);
  InitializeExceptionInfo(&exception);
  // The bad letter comes last, so the untouched array also proves the map is checked before the
  // first sample is written.
  EXPECT_FALSE(
      ExportImagePixels(image.get(), 0, 0, 4, 3, "RGX", CharPixel, array.data(), &exception));
  EXPECT_STREQ(exception.reason, "UnrecognizedPixelMap");
  EXPECT_STREQ(exception.description, "RGX");
  DestroyExceptionInfo(&exception);
  InitializeExceptionInfo(&exception);
  EXPECT_FALSE(ExportImagePixels(image.get(), 0, 0, 4, 3, "RGB", static_cast<StorageType>(9),
                                 array.data(), &exception));
  EXPECT_EQ(exception.severity, OptionError);
  for (unsigned char b : array)
    ASSERT_EQ(b, 0xEE);

  // A row outside the image cannot be written: false, and the reason recorded.
  EXPECT_FALSE(ImportImagePixels(image.get(), 0, 2, 4, 3, "RGB", CharPixel, array.data()));
  // The region covers rows 2 to 4, and the image ends at row 2.
  EXPECT_EQ(image->exception.severity, CacheError);
  image->exception.severity = UndefinedException;

  // A bad map or storage type leaves the image alone.
  const PixelPacket before = GetOnePixel(image.get(), 0, 0);
  // The valid R comes before the bad letter. Had it been applied, red at (0, 0) would have gone
  // from 5 to 0xEE, or 238.
  EXPECT_FALSE(ImportImagePixels(image.get(), 0, 0, 1, 1, "RQ", CharPixel, array.data()));
  EXPECT_EQ(image->exception.severity, OptionError);
  EXPECT_FALSE(
      ImportImagePixels(image.get(), 0, 0, 1, 1, "R", static_cast<StorageType>(-1), array.data()));
  EXPECT_EQ(GetOnePixel(image.get(), 0, 0).red, before.red);
  EXPECT_EQ(image->colorspace, RGBColorspace);
  DestroyExceptionInfo(&exception);
}

TEST(PixelArrays, ImportSetsMatteColorspaceAndColormap)
{
  ImagePtr image(Sample(2, 1));
  // Sample turns matte on, so it is cleared here for the last check to show that the alpha import
  // sets it.
  image->matte = 0;
  const unsigned char cmyka[] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(ImportImagePixels(image.get(), 0, 0, 2, 1, "CMYK", CharPixel, cmyka));
  EXPECT_EQ(image->colorspace, CMYKColorspace);
  // In a CMYK image the black sample is kept in the opacity field: 8 is the K of the second pixel.
  EXPECT_EQ(GetOnePixel(image.get(), 1, 0).opacity, 8);
  const unsigned char alpha[] = {40, 50};
  ASSERT_TRUE(ImportImagePixels(image.get(), 0, 0, 2, 1, "a", CharPixel, alpha));
  EXPECT_TRUE(image->matte);
}

TEST(PixelArrays, ConstituteImage)
{
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // The ramp runs downwards so that an index equal to the column number, instead of the sample,
  // would fail.
  unsigned char ramp[256];
  for (int i = 0; i < 256; i++)
    ramp[i] = static_cast<unsigned char>(255 - i);
  ImagePtr image(ConstituteImage(256, 1, "I", CharPixel, ramp, &exception));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->storage_class, PseudoClass);
  EXPECT_EQ(image->colors, 256u);
  // GetIndexes takes no region of its own, so the row has to be acquired first.
  ASSERT_NE(AcquireImagePixels(image.get(), 0, 0, 256, 1, &exception), nullptr);
  const IndexPacket *indexes = GetIndexes(image.get());
  ASSERT_NE(indexes, nullptr);
  for (int i = 0; i < 256; i++)
    ASSERT_EQ(indexes[i], ramp[i]) << i;
  // Column 3 holds sample 255 - 3 = 252, and its colormap entry is the grey of the same value.
  EXPECT_EQ(GetOnePixel(image.get(), 3, 0).red, 252);
  image.reset();

  const float rgb[] = {1.0f, 0.5f, 0.0f};
  image.reset(ConstituteImage(1, 1, "RGB", FloatPixel, rgb, &exception));
  ASSERT_NE(image, nullptr);
  const PixelPacket p = GetOnePixel(image.get(), 0, 0);
  EXPECT_EQ(p.red, 255);
  EXPECT_EQ(p.green, 128);
  EXPECT_EQ(p.blue, 0);
  // The map has no alpha letter, so the pixel must come out opaque.
  EXPECT_EQ(p.opacity, FullyOpaque);
  image.reset();

  // The float array merely serves as bytes here; a zero width is refused with no image returned.
  EXPECT_EQ(ConstituteImage(0, 5, "RGB", CharPixel, rgb, &exception), nullptr);
  EXPECT_EQ(exception.severity, OptionError);
  EXPECT_STREQ(exception.description, "NonzeroWidthAndHeightRequired");
  // The severity is cleared at the start of every call.
  EXPECT_EQ(ConstituteImage(1, 1, "RGBZ", CharPixel, rgb, &exception), nullptr);
  EXPECT_STREQ(exception.reason, "UnrecognizedPixelMap");
  DestroyExceptionInfo(&exception);
}
} // namespace
