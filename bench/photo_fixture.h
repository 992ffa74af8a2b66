// The 4000x3000 photo-like picture the codec benchmarks share, and the files
// of it that the peer script times the other codecs on.
#ifndef BENCH_PHOTO_FIXTURE_H
#define BENCH_PHOTO_FIXTURE_H

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quarle/quarle.h"

namespace photo
{
constexpr unsigned long kColumns = 4000;
constexpr unsigned long kRows = 3000;

// Smooth shading with fine grain, as a camera picture has: RGB triples.
inline const std::vector<unsigned char> &Samples()
{
  static const std::vector<unsigned char> samples = []
  {
    std::vector<unsigned char> s(kColumns * kRows * 3);
    std::uint32_t noise = 2463534242u;
    for (unsigned long y = 0; y < kRows; y++)
      for (unsigned long x = 0; x < kColumns; x++)
      {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        const double u = x / 400.0, v = y / 300.0;
        const double base[3] = {128 + 90 * std::sin(u) * std::cos(v),
                                120 + 80 * std::cos(u * 0.7 + v),
                                110 + 70 * std::sin(u * 0.3 - v * 1.3)};
        for (int c = 0; c < 3; c++)
        {
          const double value = base[c] + static_cast<int>((noise >> (8 * c)) & 15) - 7.5;
          s[(y * kColumns + x) * 3 + c] =
              static_cast<unsigned char>(value < 0 ? 0 : (value > 255 ? 255 : value));
        }
      }
    return s;
  }();
  return samples;
}

// A new image of the picture; the caller destroys it.
inline Image *MakeImage()
{
  Image *image = AllocateImage(nullptr);
  image->columns = kColumns;
  image->rows = kRows;
  const unsigned char *p = Samples().data();
  for (unsigned long y = 0; y < kRows; y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), kColumns, 1);
    for (unsigned long x = 0; x < kColumns; x++, p += 3)
      q[x] = PixelPacket{p[2], p[1], p[0], 0};
    if (!SyncImagePixels(image))
      std::abort(); // the benchmark's input could not be made
  }
  return image;
}

// Encodes the picture in a format; the bytes, also saved as
// /tmp/pictorvane_photo.<extension> for the peer script.
inline std::vector<unsigned char> Encode(const char *tag, const char *extension,
                                         unsigned long quality)
{
  Image *image = MakeImage();
  ImageInfo *info = CloneImageInfo(nullptr);
  info->quality = quality;
  std::snprintf(image->format, sizeof(image->format), "%s", tag);
  std::snprintf(info->format, sizeof(info->format), "%s", tag);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  std::size_t length = 0;
  void *blob = ImageToBlob(info, image, &length, &exception);
  std::vector<unsigned char> bytes(static_cast<unsigned char *>(blob),
                                   static_cast<unsigned char *>(blob) + length);
  ReleaseMemory(&blob);
  DestroyExceptionInfo(&exception);
  DestroyImageInfo(info);
  DestroyImage(image);
  const std::string path = std::string("/tmp/pictorvane_photo.") + extension;
  if (std::FILE *file = std::fopen(path.c_str(), "wb"))
  {
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  return bytes;
}

// Decodes bytes with the decoder of tag; the caller destroys the image.
inline Image *Decode(const char *tag, const std::vector<unsigned char> &bytes)
{
  ImageInfo *info = CloneImageInfo(nullptr);
  std::snprintf(info->format, sizeof(info->format), "%s", tag);
  info->blob = const_cast<unsigned char *>(bytes.data());
  info->length = bytes.size();
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  const QuarleInfo *format = GetQuarleInfo(tag, &exception);
  Image *image = format->decoder(info, &exception);
  DestroyExceptionInfo(&exception);
  DestroyImageInfo(info);
  return image;
}
} // namespace photo

#endif
