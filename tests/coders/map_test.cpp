// MAP coder: the colour count from the size's offset, bad indexes, the
// refused large maps and a round trip of a palette image.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/coder_fixtures.h"
#include "coders/raw_codec.h"
#include "quarle/quarle.h"

using namespace coder_fixtures;

namespace
{
Image *Read(const std::string &bytes, const char *size, ScopedException &exception)
{
  Options o("memory", "MAP");
  o.info->blob = const_cast<char *>(bytes.data());
  o.info->length = bytes.size();
  if (size != nullptr)
    CloneString(&o.info->size, size);
  return ReadMAPImage(o.info, exception.get());
}

TEST(MAPCoder, ColormapAndIndexes)
{
  std::string map;
  for (int i = 0; i < 16; i++)
    map += std::string{static_cast<char>(i * 16), static_cast<char>(i), static_cast<char>(255 - i)};
  std::string indexes;
  for (int i = 0; i < 16; i++)
    indexes += static_cast<char>(i == 5 ? 20 : 15 - i);
  ScopedException exception;
  ImagePtr image(Read(map + indexes, "4x4+16", exception));
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->colors, 16u);
  EXPECT_EQ(exception.reason(), "InvalidColormapIndex");
  const PixelPacket first = AcquireOnePixel(image.get(), 0, 0, exception.get());
  EXPECT_EQ(first.red, 15 * 16);
  EXPECT_EQ(first.blue, 255 - 15);
  // Index 20 at pixel 5 (1,1) reads as colour 0.
  EXPECT_EQ(AcquireOnePixel(image.get(), 1, 1, exception.get()).blue, 255);
  image.reset();
  // Without an offset the map has 256 entries (768 bytes).
  ScopedException e;
  image.reset(Read(std::string(768, '\x07') + indexes, "4x4", e));
  ASSERT_NE(image, nullptr) << e.reason();
  EXPECT_EQ(image->colors, 256u);
  EXPECT_EQ(e.reason(), "");
  image.reset();
  struct Case
  {
    const char *size;
    std::string bytes;
    const char *reason;
  } cases[] = {{"4x4+300", std::string(2000, '\0'), "ColormapTooLarge"},
               {"4x4+16", map.substr(0, 40), "UnexpectedEndOfFile"},
               {nullptr, map + indexes, "MustSpecifyImageSize"}};
  for (const Case &c : cases)
  {
    ScopedException refused;
    EXPECT_EQ(Read(c.bytes, c.size, refused), nullptr);
    EXPECT_EQ(refused.reason(), c.reason);
  }
}

// Every image is written as a palette: a PseudoClass one as it is, a
// DirectClass one through a palette copy (exact for 256 colours or fewer,
// quantized above), and the caller's image stays as it was.
TEST(MAPCoder, PaletteRoundTrip)
{
  struct Case
  {
    const char *name;
    ImageListPtr image;
    unsigned long colors; // 0: quantized to at most 256
  } cases[] = {
      {"PseudoClass", MakeImage(11, 4, Kind::Pseudo), 16},
      {"DirectClass of 4 colours",
       MakeImage(2, 2,
                 [](unsigned long x, unsigned long y) { return Rgb(x * 200, y * 100 + 7, 50); }),
       4},
      {"DirectClass of 200 colours",
       MakeImage(20, 10, [](unsigned long x, unsigned long y) { return Rgb(x * 12, y * 25, 3); }),
       200},
      // Neighbouring colours one step apart, which a quantizer's cube merges.
      {"DirectClass of 200 near colours",
       MakeImage(20, 10,
                 [](unsigned long x, unsigned long y) { return Rgb(100 + x, 60 + y, 90 + x % 3); }),
       200},
      {"DirectClass of 256 colours",
       MakeImage(16, 16, [](unsigned long x, unsigned long y) { return Rgb(x, y, x ^ y); }), 256},
      {"DirectClass of 600 colours", MakeImage(30, 20, PhotoPixel), 0},
  };
  for (Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    Image *image = c.image.get();
    ASSERT_NE(image, nullptr);
    const ClassType storage_class = image->storage_class;
    const std::string digest = PixelDigest(image);
    EXPECT_EQ(IsPaletteImage(image, ScopedException().get()), c.colors != 0);
    TempDir folder;
    const std::string path = folder.File("image.map");
    ASSERT_TRUE(EncodeToFile("MAP", image, path))
        << (image->exception.reason != nullptr ? image->exception.reason : "");
    EXPECT_EQ(image->storage_class, storage_class);
    EXPECT_EQ(PixelDigest(image), digest);
    const std::string bytes = ReadBytes(path).text();
    const std::size_t pixels = image->columns * image->rows;
    ASSERT_GT(bytes.size(), pixels);
    const std::size_t colors = (bytes.size() - pixels) / 3;
    ASSERT_EQ(bytes.size(), 3 * colors + pixels);
    const std::string size = std::to_string(image->columns) + "x" + std::to_string(image->rows) +
                             "+" + std::to_string(colors);
    ScopedException exception;
    ImageListPtr read(Read(bytes, size.c_str(), exception));
    ASSERT_NE(read, nullptr) << exception.reason();
    EXPECT_EQ(exception.reason(), "");
    if (c.colors != 0)
    {
      EXPECT_EQ(colors, c.colors);
      EXPECT_TRUE(SamePixels(image, read.get()));
      continue;
    }
    // Above 256 colours the pixels are those of the image's own quantized
    // palette.
    EXPECT_LE(colors, 256u);
    ImageListPtr quantized(CloneImage(image, 0, 0, true, exception.get()));
    ASSERT_TRUE(SetImageType(quantized.get(), PaletteType));
    EXPECT_EQ(PixelDigest(read.get()), PixelDigest(quantized.get()));
  }
}
} // namespace
