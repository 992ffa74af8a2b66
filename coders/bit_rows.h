// Rows of one bit per pixel, shared by the bilevel coders (WBMP, OTB, XBM):
// unpacking into colormap indexes and packing the indexes of a bilevel image.
#ifndef CODERS_BIT_ROWS_H
#define CODERS_BIT_ROWS_H

#include <array>
#include <cstddef>
#include <functional>
#include <span>

#include "quarle/image.h"

// Which end of a byte holds a row's first pixel.
enum class BitOrder
{
  MostSignificantFirst,
  LeastSignificantFirst
};

// The bytes of a row of columns pixels.
inline std::size_t BitRowBytes(unsigned long columns)
{
  return (static_cast<std::size_t>(columns) + 7) / 8;
}

// Stores each bit of the packed row as index 0 or 1; the row holds at least
// BitRowBytes(columns) bytes.
inline void UnpackBitRow(std::span<const unsigned char> row, unsigned long columns, BitOrder order,
                         IndexPacket *indexes)
{
  for (unsigned long x = 0; x < columns; x++)
  {
    const unsigned char byte = row[x / 8];
    const unsigned shift = order == BitOrder::MostSignificantFirst ? 7 - x % 8 : x % 8;
    indexes[x] = static_cast<IndexPacket>((byte >> shift) & 1);
  }
}

// Packs a row: a pixel's bit is bit_of[its index]. A partial last byte keeps
// its bits where the order puts the first pixels; the rest are 0.
inline void PackBitRow(const IndexPacket *indexes, unsigned long columns,
                       const std::array<unsigned char, 256> &bit_of, BitOrder order,
                       std::span<unsigned char> row)
{
  for (std::size_t i = 0; i < BitRowBytes(columns); i++)
    row[i] = 0;
  for (unsigned long x = 0; x < columns; x++)
    if (bit_of[indexes[x]] != 0)
    {
      const unsigned shift = order == BitOrder::MostSignificantFirst ? 7 - x % 8 : x % 8;
      row[x / 8] = static_cast<unsigned char>(row[x / 8] | (1U << shift));
    }
}

// A bilevel copy of image for a writer, in RGB with a two-colour colormap, so
// that the caller's image is left as it was; null with the reason in the
// image's exception record.
Image *CloneBilevelImage(Image *image);

// Decodes image->rows packed rows, each from next_row (BitRowBytes bytes, or
// null when the data end), into the indexes of a two-colour image, then
// refreshes its pixels from the colormap. False with the reason in exception
// (short_reason when the data end); a stop asked by the progress hook ends
// the rows early and answers true.
bool DecodeBitRows(Image *image, BitOrder order,
                   const std::function<const unsigned char *()> &next_row, const char *short_reason,
                   ExceptionInfo *exception);

// Encodes the rows of bilevel (made by CloneBilevelImage from image) with
// the bits bit_of gives its indexes, handing each packed row to put_row.
// False when a row cannot be read, put_row fails or the progress hook stops
// the write: the reason is then in image's exception record and its blob is
// closed.
bool EncodeBitRows(Image *image, Image *bilevel, const std::array<unsigned char, 256> &bit_of,
                   BitOrder order,
                   const std::function<bool(std::span<const unsigned char>)> &put_row);

#endif
