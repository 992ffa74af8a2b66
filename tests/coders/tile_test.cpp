// TILE and STEGANO: images made from an image the argument names.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/coder_fixtures.h"
#include "tests/common/scoped_env.h"

namespace
{
// Exercises two readers whose argument names another image: one repeats that image over a canvas
// of the requested size, the other rebuilds a picture from the low bits of a carrier. Both are
// reached through Read, which puts the name and, when there is one, the size on a fresh ImageInfo
// and calls ReadImage. The source images are PPM files written to a ScratchFolder that belongs to
// the running test. A failed read shows as a null list, with the reason left in the caller's
// exception.
ImageListPtr Read(const std::string &name, const char *size, ScopedException &exception)
{
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->filename, name);
  if (size != nullptr)
    (void)CloneString(&info->size, size);
  return ImageListPtr(ReadImage(info.get(), exception.get()));
}

// The colour encodes the position: red is 0, 50 or 100 by column and green 0 or 90 by row, so the
// pixel expected anywhere in a tiling follows from its coordinates modulo 3 and 2.
std::string WriteTexture(const ScratchFolder &folder)
{
  ImageListPtr texture = coder_fixtures::MakeImage(
      3, 2,
      [](unsigned long x, unsigned long y)
      { return coder_fixtures::Rgb(static_cast<int>(x * 50), static_cast<int>(y * 90), 7); });
  const std::string path = folder / "texture.ppm";
  EXPECT_TRUE(coder_fixtures::EncodeToFile("PPM", texture.get(), path));
  return path;
}

TEST(TileReader, TexturesTheWholeImage)
{
  ScratchFolder folder;
  const std::string texture = WriteTexture(folder);
  ScopedException exception;
  // 8x5 is no multiple of 3x2, so the last tiles are cut on both sides: pixel (7, 4) shows texture
  // pixel (1, 0), red 50 and green 0.
  ImageListPtr image = Read("tile:" + texture, "8x5", exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 8U);
  EXPECT_EQ(image->rows, 5U);
  for (long y = 0; y < 5; y++)
    for (long x = 0; x < 8; x++)
    {
      const PixelPacket p = AcquireOnePixel(image.get(), x, y, exception.get());
      EXPECT_EQ(p.red, (x % 3) * 50);
      EXPECT_EQ(p.green, (y % 2) * 90);
    }
}

TEST(TileReader, Failures)
{
  ScratchFolder folder;
  const std::string texture = WriteTexture(folder);
  struct Case
  {
    std::string name;
    const char *size;
    const char *reason;
  } cases[] = {
      {"tile:" + texture, nullptr, "MustSpecifyImageSize"},
      {"tile:", "4x4", "MustSpecifyAnImageName"},
      {"tile:|touch " + (folder / "ran"), "4x4", "UnableToOpenFile"},
      {"stegano:" + texture, nullptr, "MustSpecifyImageSize"},
      {"stegano:|touch " + (folder / "ran"), "4x4", "UnableToOpenFile"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    // A new exception for each case keeps an earlier reason from satisfying a later check.
    ScopedException exception;
    EXPECT_EQ(Read(c.name, c.size, exception), nullptr);
    EXPECT_EQ(exception.reason(), c.reason);
  }
  // A null result alone would not show that the text after "|" was never run as a command; the
  // absent file does.
  EXPECT_FALSE(std::filesystem::exists(folder / "ran"));
}

// A watermark hidden in a carrier's low bits, bit plane by bit plane from the
// most significant, three pixels' samples per carrier pixel, comes back.
TEST(SteganoReader, GathersTheHiddenPicture)
{
  ScratchFolder folder;
  // The mark needs 24 x 8 = 192 bits and one pass over the carrier takes 40, so the fifth pass,
  // into bit 4, is only partly used.
  const unsigned long columns = 6, rows = 4, carrier_columns = 8, carrier_rows = 5;
  std::vector<unsigned> mark(columns * rows);
  for (std::size_t i = 0; i < mark.size(); i++)
    mark[i] = static_cast<unsigned>((i * 37 + 11) & 0xff);
  // Hide: position k (starting at 0) takes the next bit of plane n into bit j
  // of channel c, exactly as the reader gathers them.
  std::vector<unsigned> samples(carrier_columns * carrier_rows * 3, 0);
  std::size_t k = 0;
  unsigned j = 0, c = 0;
  for (int n = 7; n >= 0 && j < 8; n--)
    for (std::size_t i = 0; i < mark.size() && j < 8; i++)
    {
      const unsigned bit = (mark[i] >> n) & 1U;
      samples[k * 3 + c] |= bit << j;
      // The channel is not reset when k wraps. After 40 steps c is 40 % 3 = 1, so pixel 0 takes
      // its first bit in red and its second in green.
      c = (c + 1) % 3;
      if (++k == carrier_columns * carrier_rows)
        k = 0;
      if (k == 0)
        j++;
    }
  ImageListPtr carrier = coder_fixtures::MakeImage(
      carrier_columns, carrier_rows,
      [&](unsigned long x, unsigned long y)
      {
        const std::size_t at = (y * carrier_columns + x) * 3;
        return coder_fixtures::Rgb(static_cast<int>(samples[at]), static_cast<int>(samples[at + 1]),
                                   static_cast<int>(samples[at + 2]));
      });
  const std::string path = folder / "carrier.ppm";
  ASSERT_TRUE(coder_fixtures::EncodeToFile("PPM", carrier.get(), path));
  ScopedException exception;
  ImageListPtr image = Read("stegano:" + path, "6x4", exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->storage_class, PseudoClass);
  EXPECT_EQ(image->colors, 256U);
  for (long y = 0; y < static_cast<long>(rows); y++)
    for (long x = 0; x < static_cast<long>(columns); x++)
      EXPECT_EQ(AcquireOnePixel(image.get(), x, y, exception.get()).red,
                mark[static_cast<std::size_t>(y) * columns + static_cast<std::size_t>(x)])
          << x << "," << y;
}
} // namespace
