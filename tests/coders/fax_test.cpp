// FAX coder: Group 3 rows written and read back, the fax row width, the
// default size, ping, and which tags write every frame.
#include <gtest/gtest.h>

#include <string>

#include "quarle/quarle.h"
#include "tests/common/coder_fixtures.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace fax_test
{

using namespace coder_fixtures;
using coder_fixtures::Bytes;

namespace
{
// A two-colour image (entry 0 white, entry 1 black) with a stripe pattern.
ImageListPtr MakeFaxPage(unsigned long columns, unsigned long rows, unsigned seed = 0)
{
  ImageListPtr image(AllocateImage(nullptr));
  image->columns = columns;
  image->rows = rows;
  if (!AllocateImageColormap(image.get(), 2))
    return nullptr;
  image->colormap[0] = PixelPacket{255, 255, 255, 0};
  image->colormap[1] = PixelPacket{0, 0, 0, 0};
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(image.get(), 0, static_cast<long>(y), columns, 1);
    IndexPacket *indexes = GetIndexes(image.get());
    for (unsigned long x = 0; x < columns; x++)
    {
      indexes[x] = ((x / (7 + seed) + y / 3) % 2) != 0 ? 1 : 0;
      q[x] = image->colormap[indexes[x]];
    }
    if (!SyncImagePixels(image.get()))
      return nullptr;
  }
  return image;
}

class FAXCoder : public ::testing::Test
{
protected:
  ScopedException exception_;
  TempDir dir_;
};

// A 1000-column page is written as 1728-pixel rows: read back at that width,
// its first 1000 columns are the page and the rest is white.
TEST_F(FAXCoder, RoundTripPadsRowsTo1728)
{
  ImageListPtr page = MakeFaxPage(1000, 20);
  ASSERT_NE(page, nullptr);
  const std::string path = dir_.File("page.g3");
  ASSERT_TRUE(EncodeToFile("G3", page.get(), path));
  ImageListPtr back = Decode("FAX", ReadBytes(path), exception_.get(),
                             [](ImageInfo *info) { (void)CloneString(&info->size, "1728x20"); });
  ASSERT_NE(back, nullptr) << exception_.reason();
  ASSERT_EQ(back->columns, 1728u);
  ASSERT_EQ(back->rows, 20u);
  ScopedException exception;
  for (unsigned long y = 0; y < back->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(back.get(), 0, static_cast<long>(y), 1728, 1, exception.get());
    const PixelPacket *q =
        AcquireImagePixels(page.get(), 0, static_cast<long>(y), 1000, 1, exception.get());
    ASSERT_NE(p, nullptr);
    for (unsigned long x = 0; x < 1728; x++)
      ASSERT_EQ(p[x].red, x < 1000 ? q[x].red : 255) << x << "," << y;
  }
}

// Without a size the page is 2592 columns wide and as tall as its rows; ping
// gives the size and colormap without decoding.
TEST_F(FAXCoder, DefaultSizeAndPing)
{
  ImageListPtr page = MakeFaxPage(2592, 12);
  const std::string path = dir_.File("wide.g3");
  ASSERT_TRUE(EncodeToFile("FAX", page.get(), path));
  ImageListPtr back = Decode("FAX", ReadBytes(path), exception_.get());
  ASSERT_NE(back, nullptr) << exception_.reason();
  EXPECT_EQ(back->columns, 2592u);
  EXPECT_EQ(back->rows, 12u);
  EXPECT_EQ(PixelDigest(back.get()), PixelDigest(page.get()));
  ImageListPtr ping =
      Decode("FAX", ReadBytes(path), exception_.get(), [](ImageInfo *info) { info->ping = 1; });
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping->columns, 2592u);
  EXPECT_EQ(ping->rows, 3508u);
  EXPECT_EQ(ping->colors, 2u);
}

// FAX with adjoin encodes every frame of a list into the one file.
TEST_F(FAXCoder, FAXWritesEveryFrame)
{
  Image *frames = MakeFaxPage(1728, 10).release();
  AppendImageToList(&frames, MakeFaxPage(1728, 10, 3).release());
  ImageListPtr list(frames);
  const std::string all = dir_.File("all.fax");
  ASSERT_TRUE(EncodeToFile("FAX", list.get(), all));
  ImageListPtr first = MakeFaxPage(1728, 10);
  const std::string single = dir_.File("single.g3");
  ASSERT_TRUE(EncodeToFile("G3", first.get(), single));
  const Bytes one = ReadBytes(single), both = ReadBytes(all);
  ASSERT_GT(both.size(), one.size() + 10);
  EXPECT_TRUE(std::equal(one.begin(), one.end() - 8, both.begin()));
}

} // namespace
} // namespace fax_test
