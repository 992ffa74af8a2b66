// Raster writers bring images in other colourspaces to RGB before writing.
#include <gtest/gtest.h>

#include <cstring>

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
