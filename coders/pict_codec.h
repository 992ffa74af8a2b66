// The row codec of the QuickDraw picture coder: PackBits packing of one row
// and the expansion of packed sub-byte pixels into one index per byte.
#ifndef CODERS_PICT_CODEC_H
#define CODERS_PICT_CODEC_H

#include <cstddef>
#include <span>
#include <vector>

// The longest row whose packed length is one byte; longer rows have a
// big-endian word, as QuickDraw writes them.
inline constexpr std::size_t kPICTByteCountLimit = 250;

// Packs one row as PackBits into packed (cleared first), preceded by its
// length: one byte when the row is kPICTByteCountLimit bytes or shorter, else
// a big-endian word. Returns the bytes written, length prefix included.
std::size_t EncodePICTImage(std::span<const unsigned char> row, std::vector<unsigned char> *packed);

// Appends the pixel indexes of the bytes to output: 8, 4 or 2 per byte (most
// significant bits first) for 1, 2 and 4 bits per pixel, the bytes as they are
// for any other size.
void ExpandPICTBuffer(std::span<const unsigned char> bytes, unsigned bits_per_pixel,
                      std::vector<unsigned char> *output);

#endif
