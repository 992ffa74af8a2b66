// MAP coder: the colour count from the size's offset, bad indexes, the
// refused large maps and a round trip of a palette image.
#include <gtest/gtest.h>

#include <string>

#include "tests/coders/coder_fixtures.h"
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
  Image *image = Read(map + indexes, "4x4+16", exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->colors, 16u);
  EXPECT_EQ(exception.reason(), "InvalidColormapIndex");
  const PixelPacket first = AcquireOnePixel(image, 0, 0, exception.get());
  EXPECT_EQ(first.red, 15 * 16);
  EXPECT_EQ(first.blue, 255 - 15);
  // Index 20 at pixel 5 (1,1) reads as colour 0.
  EXPECT_EQ(AcquireOnePixel(image, 1, 1, exception.get()).blue, 255);
  DestroyImage(image);
  // Without an offset the map has 256 entries (768 bytes).
  ScopedException e;
  image = Read(std::string(768, '\x07') + indexes, "4x4", e);
  ASSERT_NE(image, nullptr) << e.reason();
  EXPECT_EQ(image->colors, 256u);
  EXPECT_EQ(e.reason(), "");
  DestroyImage(image);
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

TEST(MAPCoder, PaletteRoundTrip)
{
  ImageListPtr image = MakeImage(11, 4, Kind::Pseudo);
  TempDir path_dir;
  const std::string path = path_dir.File("path.map");
  ASSERT_TRUE(EncodeToFile(WriteMAPImage, image.get(), path, "MAP"));
  const std::string bytes = ReadFile(path);
  ASSERT_EQ(bytes.size(), 16u * 3 + 11 * 4);
  ScopedException exception;
  ImagePtr read(Read(bytes, "11x4+16", exception));
  ASSERT_NE(read, nullptr) << exception.reason();
  EXPECT_EQ(exception.reason(), "");
  EXPECT_TRUE(SamePixels(image.get(), read.get()));
}
} // namespace
