// MTV coder: header lines, images one after another, round trips and
// hostile header lines.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/coder_fixtures.h"
#include "coders/fixed_codec.h"
#include "quarle/quarle.h"

using namespace coder_fixtures;

namespace
{
// Gives the tests one way to decode MTV bytes held in memory; the caller owns the exception, so it
// can check the recorded reason even when an image comes back.
ImageListPtr Read(const std::string &bytes, ScopedException &exception)
{
  return Decode("MTV", bytes, exception.get());
}

TEST(MTVReader, OneAndTwoImages)
{
  // The header gives 2 columns and 1 row, so 2 * 1 * 3 = 6 sample bytes follow, and the last one
  // is the blue of pixel (1, 0).
  const std::string first = "2 1\n\x01\x02\x03\x04\x05\x06";
  ScopedException exception;
  ImageListPtr image = Read(first, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(GetImageListLength(image.get()), 1u);
  EXPECT_EQ(image->columns, 2u);
  EXPECT_EQ(AcquireOnePixel(image.get(), 1, 0, exception.get()).blue, 6);
  // The second image's fourth sample is 0x0A, also the newline byte, so this passes only if pixel
  // data is taken by count, not by line.
  image = Read(first + "1 2\n\x07\x08\x09\x0A\x0B\x0C", exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  ASSERT_EQ(GetImageListLength(image.get()), 2u);
  EXPECT_EQ(image->next->rows, 2u);
  EXPECT_EQ(AcquireOnePixel(image->next, 0, 1, exception.get()).red, 10);
  image.reset();
  EXPECT_EQ(exception.reason(), "");
}

TEST(MTVReader, HostileHeaderLinesFailCleanly)
{
  const HostileInput cases[] = {
      {"no number", "P6\n", "NotAMTVImageFile"},
      {"empty", "", "NotAMTVImageFile"},
      {"one number", "12\n" + std::string(36, 'x'), "ImproperImageHeader"},
      {"overflow", "99999999999999999999999 1\n", "ImproperImageHeader"},
      {"zero", "0 5\n", "NegativeOrZeroImageSize"},
      {"huge, tiny data", "100000 100000\nabc", "InsufficientImageDataInFile"},
  };
  ExpectHostileInputsFail(ReadMTVImage, "MTV", cases);
  // A later line with one number ends the list with the reason recorded.
  ScopedException exception;
  // "abc" fills the single pixel, which leaves "7" as the next header line.
  ImageListPtr image = Read("1 1\nabc7\n", exception);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(GetImageListLength(image.get()), 1u);
  EXPECT_EQ(exception.reason(), "ImproperImageHeader");
}

TEST(MTVWriter, RoundTripOfAList)
{
  ImageListPtr images = MakeList(7, 3, 3, Kind::Direct);
  TempDir path_dir;
  const std::string path = path_dir.File("path.mtv");
  ASSERT_TRUE(EncodeToFile("MTV", images.get(), path));
  const std::string bytes = ReadBytes(path).text();
  EXPECT_EQ(bytes.substr(0, 4), "7 3\n");
  // Each image takes a 4-byte header and 7 * 3 * 3 = 63 samples, 67 bytes, so three take 201.
  EXPECT_EQ(bytes.size(), 3 * (4 + 7 * 3 * 3u));
  ScopedException exception;
  ImageListPtr read = Read(bytes, exception);
  ASSERT_NE(read, nullptr) << exception.reason();
  ASSERT_EQ(GetImageListLength(read.get()), 3u);
  // Only a is tested for the end; the length check above keeps b from running out first.
  for (Image *a = images.get(), *b = read.get(); a != nullptr; a = a->next, b = b->next)
    EXPECT_TRUE(SamePixels(a, b));
}
} // namespace
