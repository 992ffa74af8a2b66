// MATTE writer: the opacity channel as gray, and images without one.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/coder_fixtures.h"
#include "tests/common/scoped_env.h"

namespace
{
TEST(MatteWriter, OpacityBecomesGray)
{
  ScratchFolder folder;
  ImageListPtr image =
      coder_fixtures::MakeImage(5, 3,
                                [](unsigned long x, unsigned long y) {
                                  // The colour is constant while the opacity differs at every
                                  // pixel, from 0 to 4 * 40 + 2 = 162, so gray levels in the
                                  // output can only come from the opacity.
                                  return coder_fixtures::Rgb(9, 9, 9, static_cast<int>(x * 40 + y));
                                });
  image->matte = 1;
  ImageInfoPtr info(CloneImageInfo(nullptr));
  // The prefix picks the MATTE writer even though the file name ends in another format's
  // extension.
  const std::string target = "matte:" + (folder / "m.qiff");
  CopyFixedText(info->filename, target);
  CopyFixedText(image->filename, target);
  ASSERT_TRUE(WriteImage(info.get(), image.get())) << image->exception.reason;
  ScopedException exception;
  // The bare path replaces the prefixed name, since the file is to be read back as an ordinary
  // image.
  CopyFixedText(info->filename, folder / "m.qiff");
  ImageListPtr back(ReadImage(info.get(), exception.get()));
  ASSERT_NE(back, nullptr) << exception.reason();
  const PixelPacket p = AcquireOnePixel(back.get(), 4, 2, exception.get());
  // Pixel (4, 2) had opacity 162, which is now its gray level, and the result itself is opaque.
  EXPECT_EQ(p.red, 162);
  EXPECT_EQ(p.blue, 162);
  EXPECT_EQ(p.opacity, FullyOpaque);
}

TEST(MatteWriter, ImageWithoutMatteFails)
{
  ScratchFolder folder;
  ImageListPtr image = coder_fixtures::MakeImage(
      2, 2, [](unsigned long, unsigned long) { return coder_fixtures::Rgb(1, 2, 3); });
  // The matte flag is not set here, unlike above, and the failure is reported in the image's own
  // exception.
  EXPECT_FALSE(coder_fixtures::EncodeToFile("MATTE", image.get(), folder / "m.qiff"));
  EXPECT_STREQ(image->exception.reason, "ImageDoesNotHaveAMatteChannel");
  EXPECT_EQ(image->exception.severity, CoderError);
}
} // namespace
