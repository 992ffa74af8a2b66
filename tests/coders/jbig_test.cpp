// JBIG coder: BIE files of pbmtojbg read here, ours decoded by jbgtopbm, the
// colormap and resolution, which tags write every frame, and broken files.
#include <gtest/gtest.h>

#include <string>

#include "quarle/quarle.h"
#include "tests/common/coder_fixtures.h"

using namespace coder_fixtures;

namespace
{
// A raw PBM (P4) of the pattern: 1 bits black.
Bytes MakePBM(unsigned long columns, unsigned long rows)
{
  const std::string header = "P4\n" + std::to_string(columns) + " " + std::to_string(rows) + "\n";
  Bytes pbm(header.begin(), header.end());
  const unsigned long stride = (columns + 7) / 8;
  for (unsigned long y = 0; y < rows; y++)
    for (unsigned long b = 0; b < stride; b++)
    {
      unsigned char byte = 0;
      for (unsigned bit = 0; bit < 8; bit++)
      {
        const unsigned long x = 8 * b + bit;
        if (x < columns && ((x * x + y) % 5) < 2)
          byte |= static_cast<unsigned char>(0x80 >> bit);
      }
      pbm.push_back(byte);
    }
  return pbm;
}

class JBIGCoder : public ::testing::Test
{
protected:
  ScopedException exception_;
  TempDir dir_;
};

// pbmtojbg's BIE reads with black as index 0 at 300 dpi, and our BIE of the
// same picture decodes with jbgtopbm to the same PBM; the colormap order of
// the written image does not change the picture.
TEST_F(JBIGCoder, InterchangeWithJBIGKit)
{
  if (!RunTool("which pbmtojbg jbgtopbm >/dev/null"))
    GTEST_SKIP() << "jbigkit-bin missing";
  for (auto [columns, rows] : {std::pair<unsigned long, unsigned long>{10, 3}, {333, 97}})
  {
    const Bytes pbm = MakePBM(columns, rows);
    WriteBytes(dir_.File("in.pbm"), pbm);
    ASSERT_TRUE(RunTool("pbmtojbg " + dir_.File("in.pbm") + " " + dir_.File("in.bie")));
    ImageListPtr image = Decode("JBIG", ReadBytes(dir_.File("in.bie")), exception_.get());
    ASSERT_NE(image, nullptr) << exception_.reason();
    EXPECT_EQ(image->columns, columns);
    EXPECT_EQ(image->rows, rows);
    EXPECT_EQ(image->storage_class, PseudoClass);
    EXPECT_EQ(image->colors, 2u);
    EXPECT_EQ(image->colormap[0].red, 0);
    EXPECT_EQ(image->x_resolution, 300);
    const IndexPacket *indexes = nullptr;
    ASSERT_NE(AcquireImagePixels(image.get(), 0, 0, columns, 1, exception_.get()), nullptr);
    indexes = GetIndexes(image.get());
    const unsigned char first = pbm[pbm.size() - ((columns + 7) / 8) * rows];
    EXPECT_EQ(indexes[0], (first & 0x80) != 0 ? 0 : 1);
    for (bool swap : {false, true})
    {
      if (swap)
      {
        // White first, black second: the same picture.
        std::swap(image->colormap[0], image->colormap[1]);
        for (unsigned long y = 0; y < rows; y++)
        {
          ASSERT_NE(GetImagePixels(image.get(), 0, static_cast<long>(y), columns, 1), nullptr);
          IndexPacket *row = GetIndexes(image.get());
          for (unsigned long x = 0; x < columns; x++)
            row[x] = static_cast<IndexPacket>(1 - row[x]);
          ASSERT_TRUE(SyncImagePixels(image.get()));
        }
      }
      const std::string out = dir_.File("out.bie");
      ASSERT_TRUE(EncodeToFile("BIE", image.get(), out));
      ASSERT_TRUE(RunTool("jbgtopbm " + out + " " + dir_.File("out.pbm")));
      // jbgtopbm pads its header differently: the rasters are compared.
      const Bytes decoded = ReadBytes(dir_.File("out.pbm"));
      const std::size_t raster = ((columns + 7) / 8) * rows;
      ASSERT_GE(decoded.size(), raster);
      EXPECT_EQ(Bytes(decoded.end() - raster, decoded.end()), Bytes(pbm.end() - raster, pbm.end()));
    }
  }
}

// BIE writes the first frame only; JBG writes one BIE per frame.
TEST_F(JBIGCoder, BIEWritesOneFrameJBGAll)
{
  const Bytes pbm = MakePBM(64, 16);
  WriteBytes(dir_.File("in.pbm"), pbm);
  Image *frames = nullptr;
  for (int i = 0; i < 2; i++)
  {
    ImageListPtr frame = Decode("PNM", pbm, exception_.get());
    ASSERT_NE(frame, nullptr);
    AppendImageToList(&frames, frame.release());
  }
  ImageListPtr list(frames);
  const std::string one = dir_.File("one.bie"), all = dir_.File("all.jbg");
  ImageListPtr first = Decode("PNM", pbm, exception_.get());
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(EncodeToFile("BIE", first.get(), one));
  ASSERT_TRUE(EncodeToFile("JBG", list.get(), all));
  EXPECT_EQ(ReadBytes(all).size(), 2 * ReadBytes(one).size());
  ImageListPtr back = Decode("JBG", ReadBytes(all), exception_.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(PixelDigest(back.get()), PixelDigest(list.get()));
}

// Ping gives the size, colormap and resolution; a truncated or corrupt BIE
// is an error, never a partial image.
TEST_F(JBIGCoder, PingAndBrokenFiles)
{
  const Bytes pbm = MakePBM(200, 50);
  ImageListPtr image = Decode("PNM", pbm, exception_.get());
  ASSERT_NE(image, nullptr);
  const std::string path = dir_.File("good.jbg");
  ASSERT_TRUE(EncodeToFile("JBIG", image.get(), path));
  const Bytes good = ReadBytes(path);
  ImageListPtr ping =
      Decode("JBIG", good, exception_.get(), [](ImageInfo *info) { info->ping = 1; });
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping->columns, 200u);
  EXPECT_EQ(ping->colors, 2u);
  Bytes truncated(good.begin(), good.begin() + good.size() / 2);
  Bytes corrupt(good);
  corrupt[3] = 0xff; // a plane count JBIG-KIT refuses
  Bytes huge(good);
  huge[4] = huge[5] = 0x7f; // 2 billion columns
  for (const Bytes &bytes : {truncated, corrupt, huge, Bytes(good.begin(), good.begin() + 10)})
  {
    ScopedException exception;
    EXPECT_EQ(Decode("JBIG", bytes, exception.get()), nullptr);
    EXPECT_GE(exception.record.severity, ErrorException);
  }
}

// A 30-byte BIE declares 8000x4000 pixels in one stripe with typical
// prediction: the declared size meets the limits before JBIG-KIT decodes the
// stripe, which a few bytes could make it paint in full.
TEST_F(JBIGCoder, DeclaredSizeMeetsTheLimitsBeforeDecoding)
{
  const Bytes bie{0,    0, 1, 0, 0,    0, 0x1f, 0x40, 0, 0, 0x0f, 0xa0, 0, 0,    0x0f,
                  0xa0, 0, 0, 0, 0x08, 0, 0,    0,    0, 0, 0,    0,    0, 0xff, 0x02};
  ScopedResourceLimit memory(MemoryResource, 8);
  ScopedResourceLimit disk(DiskResource, 8);
  ScopedException exception;
  EXPECT_EQ(Decode("JBIG", bie, exception.get()), nullptr);
  EXPECT_EQ(exception.reason(), "CacheResourcesExhausted");
}
} // namespace
