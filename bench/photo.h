// A photo-like test picture for the colour benchmarks: smooth gradients with
// fine grain and, for a matte image, an alpha that varies across the frame.
#ifndef QUARLE_BENCH_PHOTO_H
#define QUARLE_BENCH_PHOTO_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quarle/quarle.h"

namespace bench
{
constexpr unsigned long kColumns = 4000;
constexpr unsigned long kRows = 3000;

inline Quantum Clamp(int v)
{
  return static_cast<Quantum>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Writes the picture into image's pixels (the image has its size set).
inline void PaintPhoto(Image *image, std::uint32_t seed)
{
  std::uint32_t state = seed | 1u;
  for (unsigned long y = 0; y < image->rows; y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
    if (q == nullptr)
      return;
    for (unsigned long x = 0; x < image->columns; x++)
    {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      const int grain = static_cast<int>(state & 15) - 8;
      const int gx = static_cast<int>(x * 255 / image->columns);
      const int gy = static_cast<int>(y * 255 / image->rows);
      q[x].red = Clamp(gx + grain);
      q[x].green = Clamp(gy + grain / 2);
      q[x].blue = Clamp((gx + gy) / 2 - grain);
      // Partly transparent almost everywhere: 10..245 across the frame.
      q[x].opacity = image->matte ? Clamp(10 + gx * 235 / 255 + grain) : 0;
    }
    if (!SyncImagePixels(image))
      std::abort(); // the benchmark's input could not be made
  }
}

inline Image *MakePhoto(bool matte, std::uint32_t seed)
{
  Image *image = AllocateImage(nullptr);
  std::strcpy(image->filename, "photo");
  image->columns = kColumns;
  image->rows = kRows;
  image->matte = matte ? 1 : 0;
  PaintPhoto(image, seed);
  return image;
}
} // namespace bench

#endif
