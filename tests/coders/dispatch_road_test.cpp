// The whole road through the dispatch: QIFF and PNM files and blobs written
// and read through the generic reader and writer.
#include <gtest/gtest.h>

#include <string>

#include "tests/coders/coder_fixtures.h"
#include "quarle/constitute.h"
#include "quarle/convert_blob.h"
#include "quarle/quarle.h"

using namespace coder_fixtures;

namespace
{
TEST(CoderRoad, FilesByPrefixAndBlobsByDetection)
{
  for (const char *tag : {"QIFF", "PPM", "PGM", "PBM"})
  {
    SCOPED_TRACE(tag);
    Image *image =
        std::string(tag) == "PPM" ? MakeImage(Kind::Direct, 17, 5) : MakeImage(Kind::Pseudo, 17, 5);
    if (std::string(tag) == "PBM" || std::string(tag) == "PGM")
    {
      // Gray levels only, black and white for the bitmap.
      for (unsigned i = 0; i < image->colors; i++)
      {
        const Quantum level =
            std::string(tag) == "PBM" ? (i & 1 ? 255 : 0) : static_cast<Quantum>(i * 17);
        image->colormap[i] = PixelPacket{level, level, level, 0};
      }
      image->colors = std::string(tag) == "PBM" ? 2 : 16;
    }
    TempPath path(".out");
    Options options(std::string(tag) + ":" + path.str(), tag);
    std::snprintf(image->filename, MaxTextSize, "%s:%s", tag, path.c_str());
    // The colormap was changed behind the pixels: refresh them from it.
    for (unsigned long y = 0; image->storage_class == PseudoClass && y < image->rows; y++)
    {
      PixelPacket *q = GetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
      IndexPacket *indexes = GetIndexes(image);
      for (unsigned long x = 0; x < image->columns; x++)
      {
        indexes[x] = static_cast<IndexPacket>(indexes[x] % image->colors);
        q[x] = image->colormap[indexes[x]];
      }
      ASSERT_TRUE(SyncImagePixels(image));
    }
    ASSERT_TRUE(WriteImage(options.info, image)) << image->exception.reason;
    ScopedException exception;
    Image *read = ReadImage(options.info, exception.get());
    ASSERT_NE(read, nullptr) << exception.reason();
    EXPECT_EQ(PixelDigest(image), PixelDigest(read));
    DestroyImageList(read);

    // The same bytes from memory, the format found by content.
    const std::string bytes = ReadFile(path.str());
    Options detect("", "");
    read = BlobToImage(detect.info, bytes.data(), bytes.size(), exception.get());
    ASSERT_NE(read, nullptr) << exception.reason();
    EXPECT_EQ(PixelDigest(image), PixelDigest(read));
    DestroyImageList(read);
    DestroyImage(image);
  }
}
} // namespace
