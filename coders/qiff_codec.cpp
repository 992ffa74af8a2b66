// The QIFF codec's shared pieces (row packing at each depth, the header keys),
// used by the QIFF reader and writer and by the persistent cache format.
#include "coders/qiff_codec.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/qiff_private.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/cache_persist.h"
#include "quarle/color.h"
#include "quarle/geometry.h"
#include "quarle/list.h"
#include "quarle/memory.h"
#include "quarle/utility.h"

using namespace qiff_detail;

namespace
{
// Folds W big-endian bytes into one number, so the bytes 0x12 0x34 give 0x1234 at W = 2. The
// result is not scaled, which suits colormap indexes as PutIndex writes them. The caller
// guarantees W readable bytes at p.
template <int W> inline std::uint32_t GetValue(const unsigned char *p)
{
  std::uint32_t value = 0;
  for (int i = 0; i < W; i++)
    value = (value << 8) | p[i];
  return value;
}

// The counterpart of PutSample: wider samples are scaled back down to a Quantum, while one byte
// already is one. Indexes must use GetValue instead, since scaling would change which colormap
// entry they name.
template <int W> inline Quantum GetSample(const unsigned char *p)
{
  if constexpr (W == 1)
    return p[0];
  else if constexpr (W == 2)
    return ScaleShortToQuantum(GetValue<2>(p));
  else
    return ScaleLongToQuantum(GetValue<4>(p));
}

// Packs one row of pixels (and indexes) in the layout; returns the bytes.
template <int W>
std::size_t PackRow(Layout layout, const PixelPacket *p, const IndexPacket *indexes,
                    std::size_t columns, unsigned char *pixels)
{
  // The cursor q yields the byte count returned at the end, so each branch has to advance it. The
  // caller provides columns * SamplesOf(layout) * W bytes: ten RGBA pixels at W = 2 take 80.
  unsigned char *q = pixels;
  switch (layout)
  {
  case Layout::Index:
    for (std::size_t x = 0; x < columns; x++)
      q = PutIndex<W>(q, indexes[x]);
    break;
  case Layout::IndexAlpha:
    for (std::size_t x = 0; x < columns; x++)
    {
      q = PutIndex<W>(q, indexes[x]);
      // The file carries alpha where the image carries opacity, so the sample is inverted here and
      // inverted again by UnpackRow.
      q = PutSample<W>(q, MaxSample - p[x].opacity);
    }
    break;
  case Layout::RGB:
    if constexpr (W == 1)
    {
      ExportRGBRow(p, columns, q);
      // ExportRGBRow converts the whole row without moving q, so the cursor is advanced by hand to
      // keep the returned length right.
      q += 3 * columns;
    }
    else
      for (std::size_t x = 0; x < columns; x++)
      {
        q = PutSample<W>(q, p[x].red);
        q = PutSample<W>(q, p[x].green);
        q = PutSample<W>(q, p[x].blue);
      }
    break;
  // These layouts place their first four samples alike; they differ in what the fourth means and
  // in whether a fifth follows.
  case Layout::RGBA:
  case Layout::CMYK:
  case Layout::CMYKA:
    for (std::size_t x = 0; x < columns; x++)
    {
      q = PutSample<W>(q, p[x].red);
      q = PutSample<W>(q, p[x].green);
      q = PutSample<W>(q, p[x].blue);
      // RGBA: alpha; CMYK keeps black in the opacity sample and its own
      // alpha in the index.
      q = PutSample<W>(q, layout == Layout::RGBA ? MaxSample - p[x].opacity : p[x].opacity);
      if (layout == Layout::CMYKA)
        q = PutSample<W>(q, MaxSample - indexes[x]);
    }
    break;
  }
  return static_cast<std::size_t>(q - pixels);
}

// Stores one packed row into the pixels (and indexes).
template <int W>
void UnpackRow(Layout layout, const unsigned char *p, std::size_t columns, const Image *image,
               PixelPacket *q, IndexPacket *indexes, ExceptionInfo *exception)
{
  switch (layout)
  {
  case Layout::Index:
  case Layout::IndexAlpha:
    for (std::size_t x = 0; x < columns; x++)
    {
      // At W = 4 the file can name an index far beyond the colormap, so it is constrained before
      // the lookup below uses it.
      const IndexPacket index = ConstrainColormapIndex(image, GetValue<W>(p), exception);
      p += W;
      indexes[x] = index;
      // The colormap entry is copied whole, opacity included, so the file's alpha has to be stored
      // after it and not before.
      q[x] = image->colormap[index];
      if (layout == Layout::IndexAlpha)
      {
        q[x].opacity = MaxSample - GetSample<W>(p);
        p += W;
      }
    }
    break;
  // A packet is stored red, green, blue, but PixelPacket is initialised blue first, hence the
  // descending offsets: at W = 2 blue is at byte 4, green at 2 and red at 0.
  case Layout::RGB:
    if constexpr (W == 1)
      ImportRGBRow(p, columns, q);
    else
      for (std::size_t x = 0; x < columns; x++, p += 3 * W)
        q[x] =
            PixelPacket{GetSample<W>(p + 2 * W), GetSample<W>(p + W), GetSample<W>(p), FullyOpaque};
    break;
  case Layout::RGBA:
    for (std::size_t x = 0; x < columns; x++, p += 4 * W)
      q[x] = PixelPacket{GetSample<W>(p + 2 * W), GetSample<W>(p + W), GetSample<W>(p),
                         static_cast<Quantum>(MaxSample - GetSample<W>(p + 3 * W))};
    break;
  // Mirrors PackRow: black goes into the opacity unchanged, while the alpha of CMYKA is inverted
  // into the index. For CMYKA the caller must therefore pass non-null indexes.
  case Layout::CMYK:
  case Layout::CMYKA:
    for (std::size_t x = 0; x < columns; x++)
    {
      q[x] = PixelPacket{GetSample<W>(p + 2 * W), GetSample<W>(p + W), GetSample<W>(p),
                         GetSample<W>(p + 3 * W)};
      p += 4 * W;
      if (layout == Layout::CMYKA)
      {
        indexes[x] = MaxSample - GetSample<W>(p);
        p += W;
      }
    }
    break;
  }
}

// Keys the reader takes as image fields rather than attributes.
constexpr const char *kReservedKeys[] = {"background-color",
                                         "blue-primary",
                                         "border-color",
                                         "class",
                                         "colors",
                                         "colorspace",
                                         "columns",
                                         "compression",
                                         "delay",
                                         "depth",
                                         "dispose",
                                         "gamma",
                                         "green-primary",
                                         "id",
                                         "iterations",
                                         "matte",
                                         "matte-color",
                                         "montage",
                                         "opaque",
                                         "page",
                                         "red-primary",
                                         "rendering-intent",
                                         "resolution",
                                         "rows",
                                         "scene",
                                         "units",
                                         "version",
                                         "white-point"};

// Keys only the QPC header gives a meaning.
constexpr const char *kCacheKeys[] = {"error", "maximum-error", "mean-error", "quantum-depth"};

// Has to agree with ApplyHeaderValue in the reader. A key handled there but not listed here could
// be written as an attribute and come back as an image field.
bool IsReservedKey(const char *key, Dialect dialect)
{
  if (dialect == Dialect::QPC)
    for (const char *reserved : kCacheKeys)
      if (LocaleCompare(key, reserved) == 0)
        return true;
  // The whole prefix is reserved, because the reader takes whatever follows it as a profile's name
  // and the value as its length.
  if (LocaleNCompare(key, "profile-", 8) == 0)
    return true;
  for (const char *reserved : kReservedKeys)
    if (LocaleCompare(key, reserved) == 0)
      return true;
  return false;
}
} // namespace

namespace qiff_detail
{
// Multiplied by the bytes per sample this gives the packet size: CMYKA at depth 16 takes 5 * 2 =
// 10 bytes a pixel.
std::size_t SamplesOf(Layout layout)
{
  switch (layout)
  {
  case Layout::Index:
    return 1;
  case Layout::IndexAlpha:
    return 2;
  case Layout::RGB:
    return 3;
  case Layout::RGBA:
  case Layout::CMYK:
    return 4;
  case Layout::CMYKA:
    return 5;
  }
  return 3;
}

// The class is tested before the colourspace, so a PseudoClass image is packed as indexes even
// when it is CMYK. The reader calls this once the header has set all three fields.
Layout LayoutOf(const Image *image)
{
  if (image->storage_class == PseudoClass)
    return image->matte ? Layout::IndexAlpha : Layout::Index;
  if (image->colorspace == CMYKColorspace)
    return image->matte ? Layout::CMYKA : Layout::CMYK;
  return image->matte ? Layout::RGBA : Layout::RGB;
}

std::size_t PackRowAtDepth(unsigned int depth, Layout layout, const PixelPacket *p,
                           const IndexPacket *indexes, std::size_t columns, unsigned char *q)
{
  if (depth == 16)
    return PackRow<2>(layout, p, indexes, columns, q);
  if (depth == 32)
    return PackRow<4>(layout, p, indexes, columns, q);
  // Any other depth is packed as single bytes, so callers settle the depth with IsSupportedDepth
  // beforehand.
  return PackRow<1>(layout, p, indexes, columns, q);
}

void UnpackRowAtDepth(unsigned int depth, Layout layout, const unsigned char *p,
                      std::size_t columns, const Image *image, PixelPacket *q, IndexPacket *indexes,
                      ExceptionInfo *exception)
{
  if (depth == 16)
    UnpackRow<2>(layout, p, columns, image, q, indexes, exception);
  else if (depth == 32)
    UnpackRow<4>(layout, p, columns, image, q, indexes, exception);
  else
    UnpackRow<1>(layout, p, columns, image, q, indexes, exception);
}

// Packet sizes are computed as depth / 8, which must match the sample width chosen in
// PackRowAtDepth. A depth of 24 would be sized at three bytes but packed at one.
bool IsSupportedDepth(unsigned long depth)
{
  return depth == 8 || depth == 16 || depth == 32;
}

// The size of the compressed-data buffer of a frame: one row of packets plus
// 1% and a margin for the compressor's framing. False when it overflows.
bool CompressedBufferSize(std::size_t row_bytes, std::size_t margin, std::size_t *size)
{
  // With 3000 row bytes and a margin of 600, extra is 30 + 1 + 600 = 631 and the size 3631. Both
  // additions are checked, as the row length comes from the image's dimensions.
  std::size_t extra;
  return CheckedAdd(row_bytes / 100 + 1, margin, &extra) && CheckedAdd(row_bytes, extra, size);
}

// True when the reader gets the key back as written: a letter or digit, then
// letters, digits and '-', and not one of the keys the header itself uses.
bool IsWritableKey(const char *key, Dialect dialect)
{
  // An empty key fails here too, since its terminating zero is not alphanumeric. The cast matters
  // because isalnum is undefined for negative char values.
  if (key == nullptr || !std::isalnum(static_cast<unsigned char>(key[0])))
    return false;
  for (const char *p = key; *p != '\0'; p++)
    if (!IsKeyCharacter(static_cast<unsigned char>(*p)))
      return false;
  return !IsReservedKey(key, dialect);
}
} // namespace qiff_detail
