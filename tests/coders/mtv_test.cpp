// MTV coder: header lines, images one after another, round trips and
// hostile header lines.
#include <gtest/gtest.h>

#include <string>

#include "tests/coders/coder_fixtures.h"
#include "coders/fixed_codec.h"
#include "quarle/quarle.h"

using namespace coder_fixtures;

namespace
{
Image *Read(const std::string &bytes, ScopedException &exception)
{
  return DecodeBytes(ReadMTVImage, bytes, "MTV", exception.get());
}

TEST(MTVReader, OneAndTwoImages)
{
  const std::string first = "2 1\n\x01\x02\x03\x04\x05\x06";
  ScopedException exception;
  Image *image = Read(first, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(GetImageListLength(image), 1u);
  EXPECT_EQ(image->columns, 2u);
  EXPECT_EQ(AcquireOnePixel(image, 1, 0, exception.get()).blue, 6);
  DestroyImageList(image);
  image = Read(first + "1 2\n\x07\x08\x09\x0A\x0B\x0C", exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  ASSERT_EQ(GetImageListLength(image), 2u);
  EXPECT_EQ(image->next->rows, 2u);
  EXPECT_EQ(AcquireOnePixel(image->next, 0, 1, exception.get()).red, 10);
  DestroyImageList(image);
  EXPECT_EQ(exception.reason(), "");
}

TEST(MTVReader, HostileHeaderLinesFailCleanly)
{
  struct Case
  {
    const char *name;
    std::string bytes;
    const char *reason;
  } cases[] = {
      {"no number", "P6\n", "NotAMTVImageFile"},
      {"empty", "", "NotAMTVImageFile"},
      {"one number", "12\n" + std::string(36, 'x'), "ImproperImageHeader"},
      {"overflow", "99999999999999999999999 1\n", "ImproperImageHeader"},
      {"zero", "0 5\n", "NegativeOrZeroImageSize"},
      {"huge, tiny data", "100000 100000\nabc", "InsufficientImageDataInFile"},
  };
  for (const Case &c : cases)
  {
    ScopedException exception;
    Image *image = Read(c.bytes, exception);
    EXPECT_EQ(image, nullptr) << c.name;
    EXPECT_EQ(exception.reason(), c.reason) << c.name;
    if (image != nullptr)
      DestroyImageList(image);
  }
  // A later line with one number ends the list with the reason recorded.
  ScopedException exception;
  Image *image = Read("1 1\nabc7\n", exception);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(GetImageListLength(image), 1u);
  EXPECT_EQ(exception.reason(), "ImproperImageHeader");
  DestroyImageList(image);
}

TEST(MTVWriter, RoundTripOfAList)
{
  Image *images = MakeList(Kind::Direct, 7, 3, 3);
  TempPath path(".mtv");
  ASSERT_TRUE(EncodeToFile(WriteMTVImage, images, path.str(), "MTV"));
  const std::string bytes = ReadFile(path.str());
  EXPECT_EQ(bytes.substr(0, 4), "7 3\n");
  EXPECT_EQ(bytes.size(), 3 * (4 + 7 * 3 * 3u));
  ScopedException exception;
  Image *read = Read(bytes, exception);
  ASSERT_NE(read, nullptr) << exception.reason();
  ASSERT_EQ(GetImageListLength(read), 3u);
  for (Image *a = images, *b = read; a != nullptr; a = a->next, b = b->next)
    EXPECT_TRUE(SamePixels(a, b));
  DestroyImageList(read);
  DestroyImageList(images);
}
} // namespace
