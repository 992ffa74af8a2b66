// Packed 8-bit RGB, RGBA, BGR and BGRA rows: every length around the four-pixel steps,
// in buffers of exactly the row's size, against the samples' meaning, by the
// shuffles and by the plain loops; and index-byte rows around the 32- and
// 64-pixel steps of their vector forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "quarle/cpu.h"
#include "quarle/packed_row_kernels.h"
#include "quarle/quarle.h"

namespace
{
unsigned char Sample(std::size_t i)
{
  return static_cast<unsigned char>(7 + 31 * i + i / 5);
}

PixelPacket OldPixel(std::size_t x)
{
  return PixelPacket{static_cast<Quantum>(x), 1, 2, static_cast<Quantum>(200 - x)};
}

TEST(PackedRow, EveryLengthBothWays)
{
  for (const cpu::KernelWidth kernel : {cpu::KernelWidth::Plain, cpu::KernelWidth::Widest})
    for (std::size_t columns : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 16, 67})
    {
      SCOPED_TRACE(columns);
      SCOPED_TRACE(static_cast<int>(kernel));
      const cpu::KernelWidthLimit limit(kernel);
      std::vector<unsigned char> rgb(3 * columns), rgba(4 * columns);
      for (std::size_t i = 0; i < rgb.size(); i++)
        rgb[i] = Sample(i);
      for (std::size_t i = 0; i < rgba.size(); i++)
        rgba[i] = Sample(i + 1);

      std::vector<PixelPacket> opaque(columns), kept(columns), alpha(columns), bgr(columns),
          bgra(columns), bgrx(columns);
      for (std::size_t x = 0; x < columns; x++)
        opaque[x] = kept[x] = alpha[x] = bgr[x] = bgra[x] = bgrx[x] = OldPixel(x);
      ImportBGRRow(rgb.data(), columns, bgr.data());
      ImportBGRARow(rgba.data(), columns, bgra.data(), true);
      ImportBGRARow(rgba.data(), columns, bgrx.data(), false);
      ImportRGBRow(rgb.data(), columns, opaque.data());
      ImportRGBRowKeepOpacity(rgb.data(), columns, kept.data());
      ImportRGBARow(rgba.data(), columns, alpha.data());
      for (std::size_t x = 0; x < columns; x++)
      {
        const unsigned char *p = &rgb[3 * x], *a = &rgba[4 * x];
        ASSERT_EQ(opaque[x].red, p[0]) << x;
        ASSERT_EQ(opaque[x].green, p[1]) << x;
        ASSERT_EQ(opaque[x].blue, p[2]) << x;
        ASSERT_EQ(opaque[x].opacity, FullyOpaque) << x;
        ASSERT_EQ(kept[x].red, p[0]) << x;
        ASSERT_EQ(kept[x].green, p[1]) << x;
        ASSERT_EQ(kept[x].blue, p[2]) << x;
        ASSERT_EQ(kept[x].opacity, OldPixel(x).opacity) << x;
        ASSERT_EQ(alpha[x].red, a[0]) << x;
        ASSERT_EQ(alpha[x].green, a[1]) << x;
        ASSERT_EQ(alpha[x].blue, a[2]) << x;
        ASSERT_EQ(alpha[x].opacity, MaxSample - a[3]) << x;
        // The same bytes read in blue, green, red order.
        const PixelPacket b{p[0], p[1], p[2], FullyOpaque};
        const PixelPacket ba{a[0], a[1], a[2], static_cast<Quantum>(MaxSample - a[3])};
        const PixelPacket bx{a[0], a[1], a[2], FullyOpaque};
        ASSERT_EQ(std::memcmp(&bgr[x], &b, sizeof(b)), 0) << x;
        ASSERT_EQ(std::memcmp(&bgra[x], &ba, sizeof(ba)), 0) << x;
        ASSERT_EQ(std::memcmp(&bgrx[x], &bx, sizeof(bx)), 0) << x;
      }

      // Back to the same bytes.
      std::vector<unsigned char> rgb_out(3 * columns, 0xEE), rgba_out(4 * columns, 0xEE);
      ExportRGBRow(kept.data(), columns, rgb_out.data());
      ExportRGBARow(alpha.data(), columns, rgba_out.data());
      EXPECT_EQ(rgb_out, rgb);
      EXPECT_EQ(rgba_out, rgba);
    }
}

// Every index of a colormap whose 1024 bytes all differ lands on its own
// entry, with every form the processor has, in buffers of exactly the row's
// size, with and without the index row.
TEST(PackedRow, IndexBytesPickTheirEntries)
{
  std::vector<PixelPacket> colormap(256);
  for (std::size_t i = 0; i < 256; i++)
    colormap[i] = PixelPacket{static_cast<Quantum>(i), static_cast<Quantum>(255 - i),
                              static_cast<Quantum>(i * 7 + 3), static_cast<Quantum>(i ^ 0xA5)};
  for (const cpu::KernelWidth kernel :
       {cpu::KernelWidth::Plain, cpu::KernelWidth::Avx2, cpu::KernelWidth::Widest})
    for (std::size_t columns : {0, 1, 31, 32, 33, 63, 64, 65, 127, 128, 129, 191, 256, 1000})
    {
      SCOPED_TRACE(columns);
      SCOPED_TRACE(static_cast<int>(kernel));
      const cpu::KernelWidthLimit limit(kernel);
      std::vector<unsigned char> bytes(columns);
      for (std::size_t x = 0; x < columns; x++)
        bytes[x] = static_cast<unsigned char>(x * 167 + x / 256);
      std::vector<PixelPacket> pixels(columns, OldPixel(0)), bare(columns, OldPixel(0));
      std::vector<IndexPacket> indexes(columns, 0);
      ImportIndexByteRow(bytes.data(), columns, colormap.data(), pixels.data(), indexes.data());
      ImportIndexByteRow(bytes.data(), columns, colormap.data(), bare.data(), nullptr);
      for (std::size_t x = 0; x < columns; x++)
      {
        ASSERT_EQ(std::memcmp(&pixels[x], &colormap[bytes[x]], sizeof(PixelPacket)), 0) << x;
        ASSERT_EQ(std::memcmp(&bare[x], &colormap[bytes[x]], sizeof(PixelPacket)), 0) << x;
      }
      EXPECT_TRUE(std::equal(indexes.begin(), indexes.end(), bytes.begin()));
    }
}
} // namespace
