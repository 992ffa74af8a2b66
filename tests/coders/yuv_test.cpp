// YUV and UYVY coders: sampling factors and layouts, plane sizes of the
// writer, the Partition files and round trips within the loss of subsampling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/coders/coder_fixtures.h"
#include "coders/raw_codec.h"
#include "quarle/quarle.h"

using namespace coder_fixtures;

namespace
{
struct YUVOptions
{
  const char *size = nullptr;
  const char *sampling = nullptr;
  InterlaceType interlace = UndefinedInterlace;
};

void Apply(ImageInfo *info, const YUVOptions &options)
{
  if (options.size != nullptr)
    CloneString(&info->size, options.size);
  if (options.sampling != nullptr)
    CloneString(&info->sampling_factor, options.sampling);
  info->interlace = options.interlace;
}

Image *ReadBytes(Decoder decoder, const std::string &bytes, const YUVOptions &options,
                 ScopedException &exception)
{
  Options o("memory", "YUV");
  o.info->blob = const_cast<char *>(bytes.data());
  o.info->length = bytes.size();
  Apply(o.info, options);
  return decoder(o.info, exception.get());
}

bool WritePath(Encoder encoder, Image *image, const std::string &path, const YUVOptions &options)
{
  Options o(path, "YUV");
  Apply(o.info, options);
  std::snprintf(image->filename, MaxTextSize, "%s", path.c_str());
  return encoder(o.info, image);
}

// A smooth picture: subsampled colour loses little.
Image *Smooth(unsigned long columns, unsigned long rows)
{
  Image *image = MakeImage(Kind::Direct, columns, rows);
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = GetImagePixels(image, 0, static_cast<long>(y), columns, 1);
    for (unsigned long x = 0; x < columns; x++)
      q[x] = PixelPacket{static_cast<Quantum>(60 + 4 * y), static_cast<Quantum>(100 + 3 * x),
                         static_cast<Quantum>(150 + 2 * x + 2 * y), 0};
    EXPECT_TRUE(SyncImagePixels(image));
  }
  return image;
}

int MaximumDifference(const Image *a, const Image *b)
{
  int worst = 0;
  ScopedException exception;
  for (unsigned long y = 0; y < a->rows; y++)
    for (unsigned long x = 0; x < a->columns; x++)
    {
      const PixelPacket p =
          AcquireOnePixel(a, static_cast<long>(x), static_cast<long>(y), exception.get());
      const PixelPacket q =
          AcquireOnePixel(b, static_cast<long>(x), static_cast<long>(y), exception.get());
      worst = std::max(
          {worst, std::abs(p.red - q.red), std::abs(p.green - q.green), std::abs(p.blue - q.blue)});
    }
  return worst;
}

TEST(YUVCoder, PlaneSizesAndRoundTrips)
{
  struct Case
  {
    const char *name;
    YUVOptions write, read;
    unsigned long columns, rows;
    std::size_t bytes;
  } cases[] = {
      // 5x3 at 2x2 grows to a 6x4 luma plane and 3x2 chroma planes.
      {"planes 2x2", {nullptr, "2x2"}, {"6x4", "2x2"}, 5, 3, 6 * 4 + 2 * 3 * 2},
      {"packed 2x1", {nullptr, "2x1"}, {"8x4", "2x1"}, 8, 4, 2 * 8 * 4},
      {"planes 2x1",
       {nullptr, "2x1", PlaneInterlace},
       {"8x4", "2x1", PlaneInterlace},
       8,
       4,
       8 * 4 + 2 * 4 * 4},
      {"planes 1x1",
       {nullptr, "1x1", PlaneInterlace},
       {"4x4", "1x1", LineInterlace},
       4,
       4,
       4 * 4 * 2 + 4 * 4},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    Image *image = Smooth(c.columns, c.rows);
    TempPath path(".yuv");
    ASSERT_TRUE(WritePath(WriteYUVImage, image, path.str(), c.write))
        << (image->exception.reason ? image->exception.reason : "");
    const std::string bytes = ReadFile(path.str());
    EXPECT_EQ(bytes.size(), c.bytes);
    ScopedException exception;
    Image *read = ReadBytes(ReadYUVImage, bytes, c.read, exception);
    ASSERT_NE(read, nullptr) << exception.reason();
    EXPECT_EQ(exception.reason(), "");
    EXPECT_EQ(GetImageListLength(read), 1u);
    if (read->columns == c.columns && read->rows == c.rows)
    {
      EXPECT_LE(MaximumDifference(image, read), 12);
    }
    DestroyImageList(read);
    DestroyImage(image);
  }
}

TEST(YUVCoder, PartitionFilesAndSamplingFactors)
{
  Image *image = Smooth(6, 4);
  TempPath path(".yuv");
  ASSERT_TRUE(WritePath(WriteYUVImage, image, path.str(), {nullptr, "2x2", PartitionInterlace}));
  EXPECT_STREQ(image->filename, path.c_str());
  const std::string root = path.str().substr(0, path.str().size() - 3);
  EXPECT_EQ(ReadFile(root + "Y").size(), 24u);
  EXPECT_EQ(ReadFile(root + "U").size(), 6u);
  EXPECT_EQ(ReadFile(root + "V").size(), 6u);
  Options o(path.str(), "YUV");
  Apply(o.info, {"6x4", "2x2", PartitionInterlace});
  ScopedException exception;
  Image *read = ReadYUVImage(o.info, exception.get());
  ASSERT_NE(read, nullptr) << exception.reason();
  EXPECT_STREQ(read->filename, path.c_str());
  EXPECT_LE(MaximumDifference(image, read), 12);
  DestroyImageList(read);
  for (const char *letter : {"Y", "U", "V"})
    std::remove((root + letter).c_str());
  DestroyImage(image);
  // 3x3 is refused, 3x2 accepted; no size is an option error.
  // One 4x4 frame at 3x2: 16 luma bytes and two 1x2 chroma planes.
  const std::string bytes(20, '\x80');
  struct Case
  {
    YUVOptions options;
    const char *reason;
  } cases[] = {{{"4x4", "3x3"}, "UnexpectedSamplingFactor"},
               {{"4x4", "0x2"}, "UnexpectedSamplingFactor"},
               {{"4x4", "3x2"}, ""},
               {{nullptr, "2x2"}, "MustSpecifyImageSize"},
               {{"4x4+100", "2x2"}, "UnexpectedEndOfFile"}};
  for (const Case &c : cases)
  {
    ScopedException e;
    Image *result = ReadBytes(ReadYUVImage, bytes, c.options, e);
    EXPECT_EQ(e.reason(), c.reason) << c.options.sampling;
    EXPECT_EQ(result != nullptr, std::string(c.reason).empty());
    if (result != nullptr)
      DestroyImageList(result);
  }
}

TEST(UYVYCoder, PairsShareColour)
{
  // 4x2 from 16 bytes: mid-gray chroma keeps Y as the gray level.
  const std::string bytes = "\x80\x10\x80\x20\x80\x30\x80\x40"
                            "\x80\x50\x80\x60\x80\x70\x80\x80";
  ScopedException exception;
  Options o("memory", "UYVY");
  o.info->blob = const_cast<char *>(bytes.data());
  o.info->length = bytes.size();
  CloneString(&o.info->size, "4x2");
  Image *image = ReadUYVYImage(o.info, exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(exception.reason(), "");
  EXPECT_EQ(image->colorspace, RGBColorspace);
  // The colourspace transform rounds each way within one level.
  EXPECT_NEAR(AcquireOnePixel(image, 1, 0, exception.get()).red, 0x20, 1);
  EXPECT_NEAR(AcquireOnePixel(image, 3, 1, exception.get()).green, 0x80, 1);
  DestroyImage(image);
  // Round trip of a smooth picture, and the pair that spans two rows of an
  // odd width.
  for (const unsigned long columns : {8UL, 5UL})
  {
    Image *source = Smooth(columns, 3);
    TempPath path(".uyvy");
    ASSERT_TRUE(WritePath(WriteUYVYImage, source, path.str(), {}));
    const std::string written = ReadFile(path.str());
    EXPECT_EQ(written.size(), columns * 3 / 2 * 4);
    if (columns == 8)
    {
      Options r(path.str(), "UYVY");
      CloneString(&r.info->size, "8x3");
      Image *read = ReadUYVYImage(r.info, exception.get());
      ASSERT_NE(read, nullptr) << exception.reason();
      EXPECT_LE(MaximumDifference(source, read), 8);
      DestroyImage(read);
    }
    DestroyImage(source);
  }
}
} // namespace
