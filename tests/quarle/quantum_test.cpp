// Packed sample rows: every layout at every depth survives export and import,
// sample widening and narrowing, colormap indexes, and the buffer bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "quarle/quantum.h"

namespace
{
enum class Kind
{
  Colormapped, // 256-entry gray ramp, PseudoClass
  Rgb,         // DirectClass with matte
  Cmyk         // CMYK with alpha in the indexes
};

// 7 by 3 gives 21 pixels. The odd width helps to show up a row length that was rounded or padded.
constexpr unsigned long kColumns = 7;
constexpr unsigned long kRows = 3;

// A frame of the kind; with fill, every sample differs from pixel to pixel.
Image *Make(Kind kind, unsigned int depth, bool fill)
{
  // The caller owns the returned image; the tests wrap it in an ImagePtr at once.
  Image *image = AllocateImage(nullptr);
  image->columns = kColumns;
  image->rows = kRows;
  image->depth = depth;
  image->matte = 1;
  if (kind == Kind::Colormapped)
  {
    // The colormap, like the colorspace below, is set before the pixels are requested, because the
    // indexes fetched afterwards depend on the kind of image.
    EXPECT_TRUE(AllocateImageColormap(image, 256));
  }
  if (kind == Kind::Cmyk)
    image->colorspace = CMYKColorspace;
  PixelPacket *q = SetImagePixels(image, 0, 0, kColumns, kRows);
  EXPECT_NE(q, nullptr);
  IndexPacket *indexes = GetIndexes(image);
  if (kind != Kind::Rgb)
  {
    EXPECT_NE(indexes, nullptr);
  }
  for (unsigned long i = 0; i < kColumns * kRows; i++)
  {
    // The value wraps modulo 256. As 37 is odd, the 21 values are all different: pixel 0 has 11,
    // pixel 7 has 270 - 256 = 14.
    const auto v = static_cast<Quantum>(fill ? 11 + 37 * i : 0);
    if (kind == Kind::Colormapped)
    {
      indexes[i] = v;
      q[i] = image->colormap[v];
      // Replaces the opacity copied from the colormap entry. It falls from 250 to 70 over the 21
      // pixels, so it never wraps.
      q[i].opacity = static_cast<Quantum>(fill ? 250 - 9 * i : 0);
    }
    else
    {
      // The members get different offsets, so an exchange of channels shows. Pixel 0 has blue 12,
      // green 13, red 14 and opacity 244. Without fill the colours are 1, 2 and 3 everywhere,
      // unlike most of the filled samples.
      q[i] = PixelPacket{static_cast<Quantum>(v + 1), static_cast<Quantum>(v + 2),
                         static_cast<Quantum>(v + 3), static_cast<Quantum>(fill ? 255 - v : 0)};
      // Combining v with a constant by exclusive or keeps the values distinct and unlike the
      // colour samples beside them; pixel 0 gets 11 ^ 0x5a = 81.
      if (indexes != nullptr)
        indexes[i] = static_cast<Quantum>(fill ? v ^ 0x5a : 0);
    }
  }
  EXPECT_TRUE(SyncImagePixels(image));
  return image;
}

std::vector<unsigned char> ExportAll(Image *image, QuantumType quantum)
{
  // Selects the whole frame first, because the extent and the export both work on the region last
  // requested from the image.
  EXPECT_NE(GetImagePixels(image, 0, 0, image->columns, image->rows), nullptr);
  std::vector<unsigned char> bytes(GetQuantumExtent(image, quantum));
  EXPECT_FALSE(bytes.empty());
  EXPECT_TRUE(ExportPixelQuantum(image, quantum, bytes.data(), bytes.size()));
  return bytes;
}

struct Layout
{
  QuantumType quantum;
  Kind kind;
};

// Pairs each layout with a kind of image that holds its samples. Alpha appears twice, since it is
// kept in the opacity for RGB and in the indexes for CMYK.
const Layout kLayouts[] = {
    {IndexQuantum, Kind::Colormapped},
    {GrayQuantum, Kind::Colormapped},
    {IndexAlphaQuantum, Kind::Colormapped},
    {GrayAlphaQuantum, Kind::Colormapped},
    {RedQuantum, Kind::Rgb},
    {CyanQuantum, Kind::Cmyk},
    {GreenQuantum, Kind::Rgb},
    {YellowQuantum, Kind::Cmyk},
    {BlueQuantum, Kind::Rgb},
    {MagentaQuantum, Kind::Cmyk},
    {AlphaQuantum, Kind::Rgb},
    {AlphaQuantum, Kind::Cmyk},
    {BlackQuantum, Kind::Cmyk},
    {RGBQuantum, Kind::Rgb},
    {RGBAQuantum, Kind::Rgb},
    {CMYKQuantum, Kind::Cmyk},
    {CMYKAQuantum, Kind::Cmyk},
};

TEST(PixelQuantum, EveryLayoutAtEveryDepthRoundTrips)
{
  for (const Layout &layout : kLayouts)
    for (unsigned int depth : {8u, 16u, 32u})
    {
      SCOPED_TRACE("layout " + std::to_string(layout.quantum) + " depth " + std::to_string(depth) +
                   " kind " + std::to_string(static_cast<int>(layout.kind)));
      ImagePtr source(Make(layout.kind, depth, true));
      const std::vector<unsigned char> packed = ExportAll(source.get(), layout.quantum);
      // For RGBA at depth 16 this is 21 * 4 * 16 / 8 = 168 bytes, with no padding between rows.
      EXPECT_EQ(packed.size(), kColumns * kRows * GetQuantumSamples(layout.quantum) * depth / 8);

      // The target starts without the fill pattern, so matching bytes can only come from the
      // import.
      ImagePtr target(Make(layout.kind, depth, false));
      ASSERT_NE(GetImagePixels(target.get(), 0, 0, kColumns, kRows), nullptr);
      ASSERT_TRUE(ImportPixelQuantum(target.get(), layout.quantum, packed.data(), packed.size()));
      // The imported samples must be synced before ExportAll() requests the region again.
      ASSERT_TRUE(SyncImagePixels(target.get()));
      EXPECT_EQ(target->exception.severity, UndefinedException);
      EXPECT_EQ(ExportAll(target.get(), layout.quantum), packed);

      // Wider samples are the 8-bit bytes repeated (indexes have zero high bytes).
      if (depth > 8)
      {
        // Lowers the depth of the source and exports the same pixels once more. This has to come
        // after packed was taken; the source is rebuilt for the next depth, so the change does not
        // carry over.
        const std::vector<unsigned char> narrow = [&]
        {
          source->depth = 8;
          return ExportAll(source.get(), layout.quantum);
        }();
        const unsigned int width = depth / 8;
        const bool indexed = layout.quantum == IndexQuantum || layout.quantum == IndexAlphaQuantum;
        const unsigned int samples = GetQuantumSamples(layout.quantum);
        for (std::size_t s = 0; s < narrow.size(); s++)
          for (unsigned int b = 0; b < width; b++)
          {
            // The index is the first sample of each pixel, and every byte of it but the last must
            // be zero. For IndexAlpha at depth 32, index 11 is packed as 00 00 00 0B, while the
            // alpha sample after it repeats its byte four times.
            const bool index_high_byte = indexed && s % samples == 0 && b + 1 < width;
            ASSERT_EQ(packed[s * width + b], index_high_byte ? 0 : narrow[s]) << s;
          }
      }
      source.reset();
    }
}

TEST(PixelQuantum, WidenedSamplesAndAlpha)
{
  ImagePtr image(Make(Kind::Rgb, 8, false));
  PixelPacket *q = GetImagePixels(image.get(), 0, 0, 1, 1);
  ASSERT_NE(q, nullptr);
  *q = PixelPacket{0, 0, 255, 0}; // pure red, opaque
  ASSERT_TRUE(SyncImagePixels(image.get()));
  ASSERT_NE(GetImagePixels(image.get(), 0, 0, 1, 1), nullptr);

  unsigned char bytes[16];
  ASSERT_TRUE(ExportPixelQuantum(image.get(), GrayQuantum, bytes, sizeof(bytes)));
  // Pure red gives a gray level of 76, about 0.299 * 255. At depth 16 the same level appears in
  // both bytes.
  EXPECT_EQ(bytes[0], 76);
  image->depth = 16;
  ASSERT_TRUE(ExportPixelQuantum(image.get(), GrayQuantum, bytes, sizeof(bytes)));
  EXPECT_EQ(bytes[0], 76);
  EXPECT_EQ(bytes[1], 76);
  image->depth = 32;
  // Four samples of four bytes fill the 16-byte buffer exactly. Bytes 12 to 15 are alpha, which
  // runs opposite to opacity: opacity 0 is written as 255.
  ASSERT_TRUE(ExportPixelQuantum(image.get(), RGBAQuantum, bytes, sizeof(bytes)));
  for (int i = 12; i < 16; i++)
    EXPECT_EQ(bytes[i], 255) << i;

  // Narrowing divides the big-endian value: 0xFFFF is 255, 0x00FF is 0.
  image->depth = 16;
  // The divisor is 257, the factor by which repeating a byte widens it: 65535 / 257 = 255, while
  // 255 / 257 truncates to 0. Keeping the low byte instead would turn the second sample into 255.
  const unsigned char red[] = {0xFF, 0xFF};
  ASSERT_TRUE(ImportPixelQuantum(image.get(), RedQuantum, red, sizeof(red)));
  EXPECT_EQ(GetPixels(image.get())->red, 255);
  const unsigned char dim[] = {0x00, 0xFF};
  ASSERT_TRUE(ImportPixelQuantum(image.get(), RedQuantum, dim, sizeof(dim)));
  EXPECT_EQ(GetPixels(image.get())->red, 0);
}

// RGB rows set the colours and leave the opacity, at every depth.
TEST(PixelQuantum, RGBRowsKeepTheOpacity)
{
  for (unsigned int depth : {8u, 16u, 32u})
  {
    SCOPED_TRACE(depth);
    ImagePtr image(Make(Kind::Rgb, depth, true));
    std::vector<unsigned char> opacity;
    PixelPacket *q = GetImagePixels(image.get(), 0, 0, kColumns, kRows);
    ASSERT_NE(q, nullptr);
    for (unsigned long i = 0; i < kColumns * kRows; i++)
      opacity.push_back(q[i].opacity);
    std::vector<unsigned char> bytes(GetQuantumExtent(image.get(), RGBQuantum));
    for (std::size_t i = 0; i < bytes.size(); i++)
      bytes[i] = static_cast<unsigned char>(3 * i);
    ASSERT_TRUE(ImportPixelQuantum(image.get(), RGBQuantum, bytes.data(), bytes.size()));
    for (unsigned long i = 0; i < kColumns * kRows; i++)
    {
      // Only at depth 8 does one byte equal one sample, so colours are compared with the buffer
      // there alone; red comes first and blue third in each group. The opacity check holds at
      // every depth.
      if (depth == 8)
      {
        ASSERT_EQ(q[i].red, bytes[3 * i]) << i;
        ASSERT_EQ(q[i].blue, bytes[3 * i + 2]) << i;
      }
      ASSERT_EQ(q[i].opacity, opacity[i]) << i;
    }
  }
}

TEST(PixelQuantum, ColormapIndexes)
{
  ImagePtr image(Make(Kind::Colormapped, 16, false));
  ASSERT_NE(GetImagePixels(image.get(), 0, 0, 1, 1), nullptr);
  GetIndexes(image.get())[0] = 200;
  unsigned char bytes[2];
  ASSERT_TRUE(ExportPixelQuantum(image.get(), IndexQuantum, bytes, sizeof(bytes)));
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 200);

  // Indexes are not scaled: 0x0102 is past 256 colours, recorded and taken as 0.
  const unsigned char wide[] = {0x01, 0x02};
  // Set to 9 beforehand, so the 0 read afterwards must have been written by the import. The call
  // still returns true: a bad index is recorded without stopping the row.
  GetIndexes(image.get())[0] = 9;
  EXPECT_TRUE(ImportPixelQuantum(image.get(), IndexQuantum, wide, sizeof(wide)));
  EXPECT_EQ(GetIndexes(image.get())[0], 0);
  EXPECT_EQ(image->exception.severity, CorruptImageError);
  EXPECT_STREQ(image->exception.reason, "InvalidColormapIndex");

  // Gray samples are narrowed to the 8-bit level before they index the ramp.
  const unsigned char gray[] = {0x80, 0x80};
  // 0x8080 / 257 = 0x80, and entry 0x80 of the 256-entry ramp has that same level, so index and
  // red agree.
  EXPECT_TRUE(ImportPixelQuantum(image.get(), GrayQuantum, gray, sizeof(gray)));
  EXPECT_EQ(GetIndexes(image.get())[0], 0x80);
  EXPECT_EQ(GetPixels(image.get())->red, 0x80);
  image.reset();

  // Without a colormap there is nothing to index.
  ImagePtr direct(Make(Kind::Rgb, 8, false));
  ASSERT_NE(GetImagePixels(direct.get(), 0, 0, 1, 1), nullptr);
  // One byte is enough for one gray pixel at depth 8, so the refusal is due to the missing
  // colormap and not to the buffer size.
  EXPECT_FALSE(ImportPixelQuantum(direct.get(), GrayQuantum, gray, 1));
  EXPECT_EQ(direct->exception.severity, ImageError);
}

// 8-bit index and gray rows against colormaps of 16 and 256 entries: a byte
// below the colour count picks its entry (a full colormap holds every byte),
// one past it reads as 0 and is recorded.
TEST(PixelQuantum, ByteIndexesAgainstTheColourCount)
{
  struct Case
  {
    QuantumType quantum;
    unsigned long colors;
    unsigned char sample;
    IndexPacket index;
    bool recorded;
  };
  const Case cases[] = {
      {IndexQuantum, 256, 255, 255, false}, {GrayQuantum, 256, 200, 200, false},
      {IndexQuantum, 16, 15, 15, false},    {IndexQuantum, 16, 16, 0, true},
      {GrayQuantum, 16, 255, 0, true},      {IndexAlphaQuantum, 16, 40, 0, true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.quantum) + " " + std::to_string(c.colors) + " " +
                 std::to_string(c.sample));
    ImagePtr image(AllocateImage(nullptr));
    image->columns = kColumns;
    image->rows = 1;
    image->depth = 8;
    ASSERT_TRUE(AllocateImageColormap(image.get(), c.colors));
    ASSERT_NE(SetImagePixels(image.get(), 0, 0, kColumns, 1), nullptr);
    // Every pixel but the fourth holds index 3.
    std::vector<unsigned char> row;
    for (unsigned long x = 0; x < kColumns; x++)
    {
      // Index 3 is valid for 16 and for 256 colours. With good pixels on both sides of the tested
      // one, the loop below also shows that a bad sample does not disturb its neighbours.
      row.push_back(x == 3 ? c.sample : 3);
      if (c.quantum == IndexAlphaQuantum)
        row.push_back(255);
    }
    EXPECT_TRUE(ImportPixelQuantum(image.get(), c.quantum, row.data(), row.size()));
    const IndexPacket *indexes = GetIndexes(image.get());
    const PixelPacket *pixels = GetPixels(image.get());
    for (unsigned long x = 0; x < kColumns; x++)
    {
      const IndexPacket want = x == 3 ? c.index : 3;
      EXPECT_EQ(indexes[x], want) << x;
      EXPECT_EQ(std::memcmp(&pixels[x], &image->colormap[want], sizeof(PixelPacket)), 0) << x;
    }
    EXPECT_EQ(image->exception.severity, c.recorded ? CorruptImageError : UndefinedException);
  }
}

TEST(PixelQuantum, RefusesBadDepthAndShortBuffers)
{
  ImagePtr image(Make(Kind::Rgb, 12, true));
  ASSERT_NE(GetImagePixels(image.get(), 0, 0, kColumns, 1), nullptr);
  // Room for 7 pixels of four 32-bit samples, 112 bytes, so the refusal at depth 12 cannot be due
  // to the size. The fill value serves later to detect writes.
  std::vector<unsigned char> bytes(kColumns * 4 * 4, 0xAB);
  EXPECT_FALSE(ExportPixelQuantum(image.get(), RGBQuantum, bytes.data(), bytes.size()));
  EXPECT_STREQ(image->exception.reason, "ImageDepthNotSupported");
  EXPECT_EQ(image->exception.description, nullptr);
  EXPECT_EQ(GetQuantumExtent(image.get(), RGBQuantum), 0u);

  image->depth = 16;
  // Clears the recorded error before the next failure is provoked, so that its reason can be
  // checked on its own.
  image->exception.severity = UndefinedException;
  const std::size_t extent = GetQuantumExtent(image.get(), RGBAQuantum);
  ASSERT_EQ(extent, kColumns * 4 * 2);
  // One byte short of 7 * 4 * 2 = 56. The loop below finds the buffer untouched, so the size is
  // checked before anything is written, not when the space runs out.
  EXPECT_FALSE(ExportPixelQuantum(image.get(), RGBAQuantum, bytes.data(), extent - 1));
  EXPECT_STREQ(image->exception.reason, "QuantumBufferTooSmall");
  for (unsigned char b : bytes)
    ASSERT_EQ(b, 0xAB);

  const PixelPacket before = GetPixels(image.get())[0];
  EXPECT_FALSE(ImportPixelQuantum(image.get(), RGBAQuantum, bytes.data(), extent - 1));
  EXPECT_EQ(GetPixels(image.get())[0].red, before.red);
  // The same buffer with its full extent is accepted, which pins the earlier refusal on the one
  // missing byte. Each sample is 0xABAB, and 0xABAB / 257 = 0xAB.
  EXPECT_TRUE(ImportPixelQuantum(image.get(), RGBAQuantum, bytes.data(), extent));
  EXPECT_EQ(GetPixels(image.get())[0].red, 0xAB);
}
} // namespace
