// The coder frame's shared rules: the header gate, bounded block reads, the
// bilevel polarity and the wide-sample scaling.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coders/coder_fixtures.h"
#include "coders/coder_frame.h"
#include "quarle/quarle.h"

using namespace coder_fixtures;

namespace
{
// A frame over a memory blob of the given bytes.
struct BlobFrame
{
  std::string bytes;
  Options options{"memory", "PNM"};
  Image *image = AllocateImage(nullptr);
  explicit BlobFrame(std::string data) : bytes(std::move(data))
  {
    options.info->blob = bytes.data();
    options.info->length = bytes.size();
    EXPECT_TRUE(OpenBlob(options.info, image, ReadBinaryBlobMode));
  }
  ~BlobFrame()
  {
    CloseBlob(image);
    DestroyImage(image);
  }
};

TEST(CoderFrame, HeaderGate)
{
  struct Case
  {
    unsigned long columns, rows;
    std::uint64_t numerator, denominator;
    std::size_t data;
    ExceptionType severity;
    const char *reason;
  } cases[] = {
    {4, 4, 3, 1, 48, UndefinedException, ""},
    {4, 4, 3, 1, 47, CorruptImageError, "InsufficientImageDataInFile"},
    {64, 1, 1, 8, 8, UndefinedException, ""},
    {65, 1, 1, 8, 8, CorruptImageError, "InsufficientImageDataInFile"},
    {0, 4, 1, 1, 100, CorruptImageError, "BadSize"},
    {4, 0, 1, 1, 100, CorruptImageError, "BadSize"},
    {1UL << 31, 1, 0, 1, 0, CorruptImageError, "BadSize"},
    {(1UL << 31) - 1, (1UL << 31) - 1, 4, 1, 10, CorruptImageError,
     "InsufficientImageDataInFile"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
    BlobFrame frame(std::string(c.data, 'x'));
    frame.image->columns = c.columns;
    frame.image->rows = c.rows;
    Exception exception;
    EXPECT_EQ(CheckImageHeader(frame.image, c.numerator, c.denominator, "BadSize", exception.get()),
              c.severity == UndefinedException);
    EXPECT_EQ(exception.info.severity, c.severity);
    EXPECT_EQ(exception.reason(), c.reason);
  }
}

TEST(CoderFrame, HeaderGateAsksTheLimits)
{
  const unsigned long memory = GetQuarleResourceLimit(MemoryResource);
  const unsigned long disk = GetQuarleResourceLimit(DiskResource);
  SetQuarleResourceLimit(MemoryResource, 1);
  SetQuarleResourceLimit(DiskResource, 1);
  BlobFrame frame("");
  frame.image->columns = 1000;
  frame.image->rows = 1000;
  Exception exception;
  // No data bound (numerator 0): only the 4 MB cache against 1 MB limits.
  EXPECT_FALSE(CheckImageHeader(frame.image, 0, 1, "BadSize", exception.get()));
  EXPECT_EQ(exception.info.severity, ResourceLimitError);
  SetQuarleResourceLimit(DiskResource, 8);
  Exception fits;
  EXPECT_TRUE(CheckImageHeader(frame.image, 0, 1, "BadSize", fits.get()));
  SetQuarleResourceLimit(MemoryResource, memory);
  SetQuarleResourceLimit(DiskResource, disk);
}

TEST(CoderFrame, BlockReadsNeverOutgrowTheData)
{
  BlobFrame frame("0123456789");
  EXPECT_EQ(ReadBlobBlock(frame.image, 11), nullptr);
  unsigned char *block = ReadBlobBlock(frame.image, 4);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(block), 4), "0123");
  ReleaseMemory(&block);
  EXPECT_EQ(GetBlobAvailable(frame.image), 6);
  EXPECT_EQ(ReadBlobBlock(frame.image, 1ULL << 40), nullptr);
}

TEST(CoderFrame, BilevelPolarity)
{
  struct Case
  {
    std::vector<Quantum> levels;
    bool polarity;
  } cases[] = {
    {{0, 255}, true},   {{255, 0}, false}, {{100, 0}, false}, {{100, 200}, true},
    {{126}, true},      {{127}, false},    {{0, 10, 255}, true},
  };
  for (const Case &c : cases)
  {
    Image *image = AllocateImage(nullptr);
    ASSERT_TRUE(AllocateImageColormap(image, c.levels.size()));
    for (std::size_t i = 0; i < c.levels.size(); i++)
      image->colormap[i] = PixelPacket{c.levels[i], c.levels[i], c.levels[i], 0};
    EXPECT_EQ(GetBilevelPolarity(image), c.polarity) << int(c.levels[0]);
    DestroyImage(image);
  }
}

TEST(CoderFrame, WideSampleScaling)
{
  for (unsigned v = 0; v < 256; v++)
  {
    const auto q = static_cast<Quantum>(v);
    EXPECT_EQ(ScaleShortToQuantum(ScaleQuantumToShort(q)), q);
    EXPECT_EQ(ScaleLongToQuantum(ScaleQuantumToLong(q)), q);
  }
  EXPECT_EQ(ScaleQuantumToShort(255), 65535);
  EXPECT_EQ(ScaleQuantumToLong(255), 0xFFFFFFFFu);
  EXPECT_EQ(ScaleShortToQuantum(256), 0);
  EXPECT_EQ(ScaleShortToQuantum(257), 1);
}

// Every width around the four-pixel steps, in buffers of exactly the row's
// size so that the sanitizer sees any reach past either end.
TEST(CoderFrame, RGBRowConversions)
{
  for (std::size_t columns = 0; columns <= 41; columns++)
  {
    std::vector<unsigned char> samples(3 * columns);
    for (std::size_t i = 0; i < samples.size(); i++)
      samples[i] = static_cast<unsigned char>(i * 37 + 11);
    std::vector<PixelPacket> pixels(columns, PixelPacket{9, 9, 9, 9});
    ImportRGBRow(samples.data(), columns, pixels.data());
    for (std::size_t x = 0; x < columns; x++)
    {
      const PixelPacket &p = pixels[x];
      ASSERT_EQ(p.red, samples[3 * x]) << columns << " " << x;
      ASSERT_EQ(p.green, samples[3 * x + 1]) << columns << " " << x;
      ASSERT_EQ(p.blue, samples[3 * x + 2]) << columns << " " << x;
      ASSERT_EQ(p.opacity, OpaqueOpacity) << columns << " " << x;
    }
    // Opacity is not written out; the samples come back unchanged.
    for (PixelPacket &p : pixels)
      p.opacity = 200;
    std::vector<unsigned char> written(3 * columns, 0);
    ExportRGBRow(pixels.data(), columns, written.data());
    ASSERT_EQ(written, samples) << columns;
  }
}
} // namespace
