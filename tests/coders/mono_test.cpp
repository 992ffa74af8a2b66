// MONO coder: bit order, row bytes and a round trip of a bilevel picture.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/coder_fixtures.h"
#include "coders/raw_codec.h"
#include "quarle/quarle.h"

using namespace coder_fixtures;

namespace
{
TEST(MONOCoder, RowsAndBits)
{
  // 10x2: two bytes per row, the second using its two lowest bits.
  const std::string bytes = "\x01\x02\x80\x01";
  ScopedException exception;
  Options o("memory", "MONO");
  o.info->blob = const_cast<char *>(bytes.data());
  o.info->length = bytes.size();
  CloneString(&o.info->size, "10x2");
  ImagePtr image(ReadMONOImage(o.info, exception.get()));
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(exception.reason(), "");
  std::string bits;
  for (long y = 0; y < 2; y++)
    for (long x = 0; x < 10; x++)
      bits += AcquireOnePixel(image.get(), x, y, exception.get()).red == 255 ? '1' : '0';
  EXPECT_EQ(bits, "1000000001"
                  "0000000110");
  // Written back: the same four bytes.
  TempDir path_dir;
  const std::string path = path_dir.File("path.mono");
  ASSERT_TRUE(EncodeToFile("MONO", image.get(), path));
  EXPECT_EQ(ReadBytes(path).text(), bytes);
  // A file short of its first row is refused; a missing size is an option error.
  for (const char *size : {"10x2+3", static_cast<const char *>(nullptr)})
  {
    Options s("memory", "MONO");
    s.info->blob = const_cast<char *>(bytes.data());
    s.info->length = bytes.size();
    if (size != nullptr)
      CloneString(&s.info->size, size);
    ScopedException e;
    EXPECT_EQ(ReadMONOImage(s.info, e.get()), nullptr);
    EXPECT_EQ(e.reason(), size != nullptr ? "UnexpectedEndOfFile" : "MustSpecifyImageSize");
  }
}

TEST(MONOCoder, BlackAndWhiteRoundTrip)
{
  ImageListPtr image = MakeImage(13, 3, Kind::Direct);
  for (long y = 0; y < 3; y++)
  {
    PixelPacket *q = GetImagePixels(image.get(), 0, y, 13, 1);
    for (long x = 0; x < 13; x++)
    {
      const Quantum v = (x * 5 + y) % 3 == 0 ? 255 : 0;
      q[x] = PixelPacket{v, v, v, 0};
    }
    EXPECT_TRUE(SyncImagePixels(image.get()));
  }
  ImagePtr copy(CloneImage(image.get(), 0, 0, true, &image->exception));
  TempDir path_dir;
  const std::string path = path_dir.File("path.mono");
  ASSERT_TRUE(EncodeToFile("MONO", image.get(), path));
  EXPECT_EQ(ReadBytes(path).size(), 2u * 3u);
  Options o(path, "MONO");
  CloneString(&o.info->size, "13x3");
  ScopedException exception;
  ImagePtr read(ReadMONOImage(o.info, exception.get()));
  ASSERT_NE(read, nullptr) << exception.reason();
  for (long y = 0; y < 3; y++)
    for (long x = 0; x < 13; x++)
      EXPECT_EQ(AcquireOnePixel(read.get(), x, y, exception.get()).red,
                AcquireOnePixel(copy.get(), x, y, exception.get()).red);
}
} // namespace
