// The CLIPBOARD coder on the process-local clipboard slot.
#include <gtest/gtest.h>

#include "tests/common/coder_fixtures.h"
#include "platform/clipboard.h"
#include "quarle/quarle.h"

namespace
{
using coder_fixtures::Kind;

// Every test starts and ends with an empty clipboard.
class Clipboard : public ::testing::Test
{
protected:
  // The clipboard slot belongs to the process and not to the fixture object, so a picture left by
  // one test would otherwise be what the next one reads.
  void SetUp() override { EmptyClipboard(); }
  void TearDown() override { EmptyClipboard(); }

  // Returns null when the decoder fails and leaves the reason in last_reason. Each call overwrites
  // that text, so a test has to check it before it reads again.
  static ImageListPtr Read(const char *size = nullptr)
  {
    ScopedException exception;
    ImageInfoPtr info(CloneImageInfo(nullptr));
    CopyFixedText(info->filename, "CLIPBOARD:");
    CopyFixedText(info->format, "CLIPBOARD");
    if (size != nullptr)
      (void)CloneString(&info->size, size);
    ImageListPtr image(ReadImage(info.get(), exception.get()));
    // Copied into a string here because the exception record that holds the text ends with this
    // call.
    last_reason = exception.reason();
    return image;
  }
  // Changes image->filename as a side effect. A failed write leaves its reason in image->exception
  // and does not touch last_reason.
  static bool Write(Image *image)
  {
    ImageInfoPtr info(CloneImageInfo(nullptr));
    CopyFixedText(info->filename, "CLIPBOARD:");
    CopyFixedText(image->filename, "CLIPBOARD:");
    return WriteImage(info.get(), image);
  }
  // Inline, so the static member needs no separate definition.
  static inline std::string last_reason;
};

TEST_F(Clipboard, EmptyClipboardHasNoBitmap)
{
  EXPECT_EQ(Read(), nullptr);
  EXPECT_EQ(last_reason, "NoBitmapOnClipboard");
}

TEST_F(Clipboard, RoundTripGivesTheOpaquePixels)
{
  ImageListPtr source = coder_fixtures::MakeImage(9, 5, Kind::DirectMatte);
  ASSERT_TRUE(Write(source.get()));
  ImageListPtr image = Read();
  ASSERT_NE(image, nullptr) << last_reason;
  ASSERT_EQ(image->columns, 9u);
  ASSERT_EQ(image->rows, 5u);
  for (long y = 0; y < 5; y++)
    for (long x = 0; x < 9; x++)
    {
      ScopedException exception;
      const PixelPacket a = *AcquireImagePixels(source.get(), x, y, 1, 1, exception.get());
      const PixelPacket b = *AcquireImagePixels(image.get(), x, y, 1, 1, exception.get());
      EXPECT_EQ(a.red, b.red);
      EXPECT_EQ(a.green, b.green);
      EXPECT_EQ(a.blue, b.blue);
      // Compared with FullyOpaque and not with a.opacity: the source is made with matte, and the
      // clipboard does not carry it.
      EXPECT_EQ(b.opacity, FullyOpaque);
    }
  // Reading leaves the image on the clipboard, and a later write replaces it.
  ImageListPtr again = Read();
  ASSERT_NE(again, nullptr);
  ImageListPtr other = coder_fixtures::MakeImage(3, 2, {Kind::Direct, 7});
  ASSERT_TRUE(Write(other.get()));
  ImageListPtr replaced = Read();
  ASSERT_NE(replaced, nullptr);
  // The first picture was nine columns wide, so three columns can only come from the second write.
  EXPECT_EQ(replaced->columns, 3u);
}

TEST_F(Clipboard, SizeOptionCopiesFromTheTopLeftCorner)
{
  ImageListPtr source = coder_fixtures::MakeImage(6, 4, Kind::Direct);
  ASSERT_TRUE(Write(source.get()));
  // The request is wider and shorter than the 6x4 source: columns 6 and 7 have no source pixel,
  // and rows 2 and 3 are left out.
  ImageListPtr image = Read("8x2");
  ASSERT_NE(image, nullptr) << last_reason;
  ASSERT_EQ(image->columns, 8u);
  ASSERT_EQ(image->rows, 2u);
  ScopedException exception;
  const PixelPacket inside = *AcquireImagePixels(image.get(), 5, 1, 1, 1, exception.get());
  const PixelPacket expected = *AcquireImagePixels(source.get(), 5, 1, 1, 1, exception.get());
  EXPECT_EQ(inside.red, expected.red);
  EXPECT_EQ(inside.green, expected.green);
  // Column 7 lies past the source's last column, 5, so it must come back black.
  const PixelPacket outside = *AcquireImagePixels(image.get(), 7, 0, 1, 1, exception.get());
  EXPECT_EQ(outside.red, 0);
  EXPECT_EQ(outside.green, 0);
  EXPECT_EQ(outside.blue, 0);
}

TEST_F(Clipboard, CMYKImagesArriveAsRGB)
{
  ImageListPtr source = coder_fixtures::MakeImage(4, 4, Kind::CMYK);
  ASSERT_TRUE(Write(source.get()));
  ImageListPtr image = Read();
  ASSERT_NE(image, nullptr) << last_reason;
  EXPECT_EQ(image->colorspace, RGBColorspace);
  // The caller's image keeps its colourspace.
  EXPECT_EQ(source->colorspace, CMYKColorspace);
}

TEST_F(Clipboard, WriteFailureIsReported)
{
  // An image without pixels cannot be put on the clipboard; what was there stays.
  ImageListPtr source = coder_fixtures::MakeImage(3, 3, Kind::Direct);
  ASSERT_TRUE(Write(source.get()));
  // A newly allocated image has no size yet, which is what the encoder rejects.
  ImageListPtr empty(AllocateImage(nullptr));
  EXPECT_FALSE(Write(empty.get()));
  EXPECT_EQ(std::string(empty->exception.reason), "NegativeOrZeroImageSize");
  ImageListPtr kept = Read();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->columns, 3u);
  EmptyClipboard();
  EXPECT_EQ(Read(), nullptr);
  EXPECT_EQ(last_reason, "NoBitmapOnClipboard");
}
} // namespace
