// The photo-like picture every benchmark works on: 4000x3000, smooth gradients
// with a little noise as in a photograph (many distinct colours, most of them
// repeated nearby) and, for a matte image, an opacity that rises from 10 to
// 245 across the frame. bench/peer_quantize.py builds the same picture (seed
// 1, no matte) for Pillow; the codec benchmarks leave it in files for
// bench/peer_codecs.sh.
#ifndef BENCH_PHOTO_H
#define BENCH_PHOTO_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quarle/handles.h"
#include "quarle/quarle.h"

namespace bench
{
constexpr unsigned long kColumns = 4000;
constexpr unsigned long kRows = 3000;

// The pixels of the picture, row by row; the noise sequence starts at seed.
// Made once per (matte, seed) and kept for the process.
inline const std::vector<PixelPacket> &PhotoPixels(bool matte, std::uint32_t seed)
{
  static std::map<std::pair<bool, std::uint32_t>, std::vector<PixelPacket>> made;
  std::vector<PixelPacket> &pixels = made[{matte, seed}];
  if (!pixels.empty())
    return pixels;
  pixels.resize(kColumns * kRows);
  std::uint32_t state = seed;
  PixelPacket *q = pixels.data();
  for (unsigned long y = 0; y < kRows; y++)
    for (unsigned long x = 0; x < kColumns; x++, q++)
    {
      state = state * 1103515245u + 12345u;
      const int noise = static_cast<int>((state >> 16) & 7) - 4;
      const double u = static_cast<double>(x) / kColumns, v = static_cast<double>(y) / kRows;
      const auto sample = [noise](double value) { return RoundToQuantum(value * 255.0 + noise); };
      q->red = sample(0.5 + 0.5 * std::sin(6.0 * u + 2.0 * v));
      q->green = sample(0.3 + 0.6 * u * v);
      q->blue = sample(0.5 + 0.4 * std::cos(4.0 * v - u));
      q->opacity = matte ? sample((10.0 + 235.0 * u) / 255.0) : FullyOpaque;
    }
  return pixels;
}

// Writes the picture into the pixels of image (4000x3000, its matte set as
// wanted).
inline void PaintPhoto(Image *image, std::uint32_t seed)
{
  const PixelPacket *p = PhotoPixels(image->matte != 0, seed).data();
  for (unsigned long y = 0; y < image->rows; y++, p += kColumns)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
    if (q == nullptr)
      return;
    std::copy(p, p + image->columns, q);
    if (!SyncImagePixels(image))
      return;
  }
}

// A new image of the picture; the caller destroys it.
inline Image *MakePhoto(bool matte = false, std::uint32_t seed = 1)
{
  Image *image = AllocateImage(nullptr);
  CopyFixedText(image->filename, "photo");
  image->columns = kColumns;
  image->rows = kRows;
  image->matte = matte ? 1 : 0;
  PaintPhoto(image, seed);
  return image;
}

// Encodes the picture in a format; the bytes, also saved as
// /tmp/pictorvane_photo.<extension> for the peer script.
inline std::vector<unsigned char> EncodePhoto(const char *tag, const char *extension,
                                              unsigned long quality)
{
  ImagePtr image(MakePhoto());
  ImageInfoPtr info(CloneImageInfo(nullptr));
  info->quality = quality;
  CopyFixedText(image->format, tag);
  CopyFixedText(info->format, tag);
  std::size_t length = 0;
  void *blob = ImageToBlob(info.get(), image.get(), &length, ScopedException().get());
  std::vector<unsigned char> bytes(static_cast<unsigned char *>(blob),
                                   static_cast<unsigned char *>(blob) + length);
  ReleaseMemory(&blob);
  const std::string path = std::string("/tmp/pictorvane_photo.") + extension;
  if (std::FILE *file = std::fopen(path.c_str(), "wb"))
  {
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  return bytes;
}

// Decodes bytes with the decoder of tag; the caller destroys the image.
inline Image *DecodePhoto(const char *tag, const std::vector<unsigned char> &bytes)
{
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->format, tag);
  info->blob = const_cast<unsigned char *>(bytes.data());
  info->length = bytes.size();
  ScopedException exception;
  const QuarleInfo *format = GetQuarleInfo(tag, exception.get());
  return format->decoder(info.get(), exception.get());
}
} // namespace bench

#endif
