// Small images made in memory for the colour operation tests: made from a list
// of pixels, read back as a list, freed by a smart pointer.
#ifndef QUARLE_TESTS_PIXEL_FIXTURE_H
#define QUARLE_TESTS_PIXEL_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "quarle/handles.h"
#include "quarle/pixel_pool.h"
#include "quarle/quarle.h"

namespace fixture
{
// A DirectClass RGB image of columns x rows taking pixels row by row.
inline ImagePtr MakeImage(unsigned long columns, unsigned long rows,
                          const std::vector<PixelPacket> &pixels, bool matte = false)
{
  Image *image = AllocateImage(nullptr);
  std::strcpy(image->filename, "fixture");
  image->columns = columns;
  image->rows = rows;
  image->matte = matte ? 1 : 0;
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), columns, 1);
    if (q == nullptr)
      break;
    for (unsigned long x = 0; x < columns; x++)
      q[x] = pixels[y * columns + x];
    EXPECT_TRUE(SyncImagePixels(image));
  }
  return ImagePtr(image);
}

// Pixel of red, green, blue and opacity (the struct keeps them in memory order).
inline PixelPacket Rgba(int red, int green, int blue, int opacity = 0)
{
  PixelPacket p;
  p.red = static_cast<Quantum>(red);
  p.green = static_cast<Quantum>(green);
  p.blue = static_cast<Quantum>(blue);
  p.opacity = static_cast<Quantum>(opacity);
  return p;
}

inline std::vector<PixelPacket> ReadPixels(const Image *image)
{
  std::vector<PixelPacket> pixels;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &exception);
    if (p == nullptr)
      break;
    pixels.insert(pixels.end(), p, p + image->columns);
  }
  DestroyExceptionInfo(&exception);
  return pixels;
}

inline std::vector<IndexPacket> ReadIndexes(const Image *image)
{
  std::vector<IndexPacket> indexes;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    if (AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &exception) ==
        nullptr)
      break;
    const IndexPacket *i = GetIndexes(image);
    if (i == nullptr)
      break;
    indexes.insert(indexes.end(), i, i + image->columns);
  }
  DestroyExceptionInfo(&exception);
  return indexes;
}

// 256 distinct colours on a 16 x 16 image, spread over the cube.
inline std::vector<PixelPacket> TestColors()
{
  std::vector<PixelPacket> pixels;
  for (int i = 0; i < 256; i++)
    pixels.push_back(Rgba(i, (i * 97 + 31) & 0xff, (i * 53 + 200) & 0xff));
  return pixels;
}

// Progress hook that asks every operation to stop.
inline unsigned int StopProgress(const char *, std::int64_t, std::uint64_t, ExceptionInfo *)
{
  return 0;
}

// Gives the pixel memory pool a block of bytes filled with 0xAB, for the next
// pixel memory of a fitting size to take.
inline void PoolMarkedBlock(std::size_t bytes)
{
  std::size_t mapped = 0;
  void *block = AcquirePixelMemory(bytes, &mapped);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, mapped);
  RelinquishPixelMemory(block, mapped);
}

struct ScopedProgressMonitor
{
  ProgressMonitor previous;
  explicit ScopedProgressMonitor(ProgressMonitor monitor) : previous(SetProgressMonitor(monitor)) {}
  ~ScopedProgressMonitor() { SetProgressMonitor(previous); }
};
} // namespace fixture

inline bool operator==(const PixelPacket &a, const PixelPacket &b)
{
  return a.red == b.red && a.green == b.green && a.blue == b.blue && a.opacity == b.opacity;
}

inline std::ostream &operator<<(std::ostream &out, const PixelPacket &p)
{
  return out << "(" << int(p.red) << "," << int(p.green) << "," << int(p.blue) << ","
             << int(p.opacity) << ")";
}

#endif
