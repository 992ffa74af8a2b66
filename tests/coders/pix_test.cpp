// Alias PIX reader: runs across rows, gray and BGR frames, sequences and
// hostile headers.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/coder_fixtures.h"
#include "quarle/quarle.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace pix_test
{

using namespace coder_fixtures;
using coder_fixtures::Bytes;

namespace
{
Bytes Header(unsigned columns, unsigned rows, unsigned bits)
{
  return {static_cast<unsigned char>(columns >> 8),
          static_cast<unsigned char>(columns),
          static_cast<unsigned char>(rows >> 8),
          static_cast<unsigned char>(rows),
          0,
          0,
          0,
          0,
          static_cast<unsigned char>(bits >> 8),
          static_cast<unsigned char>(bits)};
}

Bytes operator+(Bytes a, const Bytes &b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PIXReader, RunsCrossRowsAndFramesFollow)
{
  ScopedException exception;
  // 2x2 BGR: a run of 3 crosses into the second row.
  ImageListPtr image =
      Decode("PIX", Header(2, 2, 24) + Bytes{3, 10, 20, 30, 1, 1, 2, 3}, exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->storage_class, DirectClass);
  EXPECT_EQ(Samples(image.get()), (Bytes{30, 20, 10, 30, 20, 10, 30, 20, 10, 3, 2, 1}));
  // A gray frame, then a BGR frame with its own header; runs start afresh.
  image = Decode("PIX", Header(3, 1, 8) + Bytes{2, 7, 1, 9} + Header(1, 1, 24) + Bytes{1, 5, 6, 7},
                 exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  ASSERT_EQ(GetImageListLength(image.get()), 2u);
  EXPECT_EQ(image->storage_class, PseudoClass);
  EXPECT_EQ(Samples(image.get()), (Bytes{7, 7, 7, 7, 7, 7, 9, 9, 9}));
  EXPECT_EQ(Samples(image->next), (Bytes{7, 6, 5}));
  EXPECT_EQ(exception.reason(), "");
  // A count of 0 lasts to the end of the frame.
  image = Decode("PIX", Header(200, 1, 8) + Bytes{0, 4}, exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(AcquireOnePixel(image.get(), 199, 0, exception.get()).red, 4);
  // Data that end early leave the frame with what was read.
  ScopedException short_exception;
  image = Decode("PIX", Header(4, 1, 8) + Bytes{2, 7}, short_exception.get());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(short_exception.reason(), "UnexpectedEndOfFile");
  EXPECT_EQ(Samples(image.get()), (Bytes{7, 7, 7, 7, 7, 7, 0, 0, 0, 0, 0, 0}));
}

TEST(PIXReader, HostileFilesFailCleanly)
{
  auto text = [](const Bytes &b) { return std::string(b.begin(), b.end()); };
  const HostileInput cases[] = {
      {"16 bits per pixel", text(Header(2, 2, 16) + Bytes(16, 1)), "NotAPIXImageFile"},
      {"header cut at the depth", text(Header(2, 2, 8)).substr(0, 9), "NotAPIXImageFile"},
      {"header cut at the sizes", text(Header(2, 2, 8)).substr(0, 3), "NotAPIXImageFile"},
      {"zero width", text(Header(0, 2, 8) + Bytes{1, 1}), "NegativeOrZeroImageSize"},
      {"huge, tiny data", text(Header(65535, 65535, 24) + Bytes{0, 1, 2, 3}),
       "InsufficientImageDataInFile"},
  };
  ExpectHostileInputsFail([](const ImageInfo *info, ExceptionInfo *exception) -> Image *
                          { return GetQuarleInfo("PIX", exception)->decoder(info, exception); },
                          "PIX", cases);
}
} // namespace
} // namespace pix_test
