// AVS coder: the matte rule, images one after another, a trailing partial
// header, round trips and hostile sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/common/coder_fixtures.h"
#include "coders/fixed_codec.h"
#include "quarle/quarle.h"
#include "tests/common/byte_words.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace avs_test
{

using namespace coder_fixtures;

namespace
{
using byte_words::BE32;

ImageListPtr Read(const std::string &bytes, ScopedException &exception)
{
  return Decode("AVS", bytes, exception.get());
}

TEST(AVSReader, MatteRuleAndFrames)
{
  const std::string opaque = BE32(2) + BE32(1) + "\xFF\x01\x02\x03\xFF\x04\x05\x06";
  const std::string clear = BE32(1) + BE32(1) + std::string("\x00\x07\x08\x09", 4);
  ScopedException exception;
  // All alpha 255: no matte. A following image with alpha 0 has matte and
  // opacity 255; three trailing bytes of a header end the file.
  ImageListPtr image = Read(opaque + clear + "\x00\x00\x00", exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(exception.reason(), "");
  ASSERT_EQ(GetImageListLength(image.get()), 2u);
  EXPECT_FALSE(image->matte);
  EXPECT_EQ(AcquireOnePixel(image.get(), 1, 0, exception.get()).blue, 6);
  EXPECT_TRUE(image->next->matte);
  EXPECT_EQ(AcquireOnePixel(image->next, 0, 0, exception.get()).opacity, 255);
  EXPECT_EQ(image->next->scene, 1u);
}

TEST(AVSReader, HostileFilesFailCleanly)
{
  const HostileInput cases[] = {
      {"all ones", BE32(0xFFFFFFFF) + BE32(1) + std::string(8, '\0'), "NotAnAVSImageFile"},
      {"empty", "", "NotAnAVSImageFile"},
      {"zero width", BE32(0) + BE32(1) + std::string(8, '\0'), "NegativeOrZeroImageSize"},
      {"huge, tiny data", BE32(0x7FFFFFFF) + BE32(0x7FFFFFFF) + std::string(8, '\0'),
       "InsufficientImageDataInFile"},
      {"wider than 32-bit rows", BE32(0xFFFFFFFE) + BE32(2) + std::string(8, '\0'),
       "NegativeOrZeroImageSize"},
  };
  ExpectHostileInputsFail(ReadAVSImage, "AVS", cases);
  // A second image whose data are missing leaves the first.
  ScopedException exception;
  ImageListPtr image(
      Read(BE32(1) + BE32(1) + "\xFF\x01\x02\x03" + BE32(100) + BE32(100) + "xx", exception));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(GetImageListLength(image.get()), 1u);
  EXPECT_EQ(exception.reason(), "InsufficientImageDataInFile");
}

TEST(AVSWriter, RoundTripsWithAndWithoutMatte)
{
  for (const Kind kind : {Kind::Direct, Kind::DirectMatte})
  {
    SCOPED_TRACE(KindName(kind));
    ImageListPtr images = MakeList(9, 4, 2, kind);
    TempDir path_dir;
    const std::string path = path_dir.File("path.avs");
    ASSERT_TRUE(EncodeToFile("AVS", images.get(), path));
    const std::string bytes = ReadBytes(path).text();
    ASSERT_EQ(bytes.size(), 2 * (8 + 9 * 4 * 4u));
    if (kind == Kind::Direct)
    {
      EXPECT_EQ(static_cast<unsigned char>(bytes[8]), 255u);
    }
    ScopedException exception;
    ImageListPtr read = Read(bytes, exception);
    ASSERT_NE(read, nullptr) << exception.reason();
    ASSERT_EQ(GetImageListLength(read.get()), 2u);
    EXPECT_TRUE(SamePixels(images.get(), read.get()));
    EXPECT_TRUE(SamePixels(images->next, read->next));
  }
}
} // namespace
} // namespace avs_test
