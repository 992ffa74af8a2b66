// Raster writers bring images in other colourspaces to RGB before writing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/common/coder_fixtures.h"
#include "tests/test_source_dir.h"
#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "quarle/colorspace.h"
#include "quarle/read_write.h"
#include "quarle/pixels.h"

namespace
{
TEST(RasterWriters, CmykImageIsWrittenAsRgb)
{
  for (const char *format : {"TGA", "SGI", "SUN", "PCX"})
  {
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    const unsigned char rgb[] = {200, 100, 50, 10, 20, 30};
    ImagePtr image(ConstituteImage(2, 1, "RGB", CharPixel, rgb, &exception));
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(SetImageColorspace(image.get(), CMYKColorspace));
    ImageInfo *info = CloneImageInfo(nullptr);
    std::strcpy(info->format, format);
    std::strcpy(image->format, format);
    std::size_t length = 0;
    void *blob = ImageToBlob(info, image.get(), &length, &exception);
    ASSERT_NE(blob, nullptr) << format << ": " << (exception.reason ? exception.reason : "");
    ImagePtr back(BlobToImage(info, blob, length, &exception));
    ASSERT_NE(back, nullptr) << format;
    const PixelPacket *p = AcquireImagePixels(back.get(), 0, 0, 2, 1, &exception);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0].red, 200) << format;
    EXPECT_EQ(p[0].green, 100) << format;
    EXPECT_EQ(p[0].blue, 50) << format;
    EXPECT_EQ(p[1].red, 10) << format;
    EXPECT_EQ(p[1].blue, 30) << format;
    back.reset();
    ReleaseMemory(&blob);
    DestroyImageInfo(info);
    image.reset();
    DestroyExceptionInfo(&exception);
  }
}
} // namespace

namespace
{
// The mean absolute difference of two sample buffers of the same size.
double MeanDifference(const coder_fixtures::Bytes &a, const coder_fixtures::Bytes &b)
{
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); i++)
    sum += std::abs(int(a[i]) - int(b[i]));
  return a.empty() ? 0 : sum / static_cast<double>(a.size());
}

// CMYK photographs (Pillow's convert('CMYK') of a crop of a photograph, saved
// as JPEG and TIFF: tests/coders/data/cmyk/make_cmyk.py) written by the
// writers of RGB samples come back as Pillow reads the CMYK file to RGB.
// Before, PPM and PNM held every sample inverted (a mean difference of
// about 128), PGM a wrong grey, and JNG a CMYK JPEG that read back inverted.
// The caller's image stays CMYK.
TEST(RasterWriters, CmykPhotographsAreWrittenAsRGB)
{
  using namespace coder_fixtures;
  const std::string folder = TestSourceDir() + "/tests/coders/data/cmyk/";
  struct Case
  {
    const char *tag;
    bool gray;        // compared with the grey of Pillow's RGB
    double tolerance; // the mean difference a lossy or grey write allows
  } cases[] = {{"PPM", false, 0.5}, {"PNM", false, 0.5}, {"PGM", true, 1.0}, {"JNG", false, 8.0}};
  for (const char *file : {"photo_cmyk.jpg", "photo_cmyk.tif"})
  {
    const Bytes expected = ReadBytes(folder + file + ".rgb");
    ASSERT_EQ(expected.size(), 64u * 48u * 3u) << file;
    Bytes expected_gray;
    for (std::size_t i = 0; i < expected.size(); i += 3)
    {
      const auto gray = static_cast<unsigned char>(
          (299 * expected[i] + 587 * expected[i + 1] + 114 * expected[i + 2] + 500) / 1000);
      expected_gray.insert(expected_gray.end(), {gray, gray, gray});
    }
    ScopedException read_exception;
    ImageListPtr image = ReadNamed(folder + file, read_exception.get());
    ASSERT_NE(image, nullptr) << file;
    ASSERT_EQ(image->colorspace, CMYKColorspace) << file;
    for (const Case &c : cases)
    {
      SCOPED_TRACE(std::string(file) + " as " + c.tag);
      ImageInfoPtr info = NewImageInfo();
      CopyFixedText(info->format, c.tag);
      CopyFixedText(image->format, c.tag);
      ScopedException exception;
      std::size_t length = 0;
      void *blob = ImageToBlob(info.get(), image.get(), &length, exception.get());
      ASSERT_NE(blob, nullptr) << exception.reason();
      EXPECT_EQ(image->colorspace, CMYKColorspace);
      ImageListPtr back(BlobToImage(info.get(), blob, length, exception.get()));
      ReleaseMemory(&blob);
      ASSERT_NE(back, nullptr) << exception.reason();
      EXPECT_LE(MeanDifference(Samples(back.get()), c.gray ? expected_gray : expected),
                c.tolerance);
    }
  }
}
} // namespace
