// Byte-stream codings shared by the document writers and the fax coder:
// Ascii85 text, CCITT Group 3 (modified Huffman) rows, LZW and PackBits.
#ifndef QUARLE_COMPRESS_H
#define QUARLE_COMPRESS_H

#include <cstddef>

#include "quarle/image.h"

// The Ascii85 state of an image (its "ascii85" field, freed with the image).
struct Ascii85Info
{
  long offset;              // bytes waiting in buffer (0-3 between calls)
  long line_break;          // characters still allowed on the current line
  unsigned char buffer[10]; // the waiting bytes of the current group of four
};

// Gives the image a fresh Ascii85 state (offset 0, line break 72); fatal when
// the record cannot be allocated.
void Ascii85Initialize(Image *image);
// Adds one byte to the Ascii85 output written to the image's blob.
void Ascii85Encode(Image *image, unsigned char code);
// Writes the waiting bytes, then "~>" and a line end.
void Ascii85Flush(Image *image);
// The Ascii85 text of four bytes ("z" for four zeros, else five characters),
// in a buffer of the calling thread that the next call overwrites.
char *Ascii85Tuple(const unsigned char *data);

// Decodes Group 3 rows from the image's blob into the image, whose columns,
// rows and two-entry colormap (0 white, 1 black) are already set; a missing
// colormap is made white and black. The rows shrink to those the data held.
// True, or false with the reason in the image's exception record.
[[nodiscard]] bool HuffmanDecodeImage(Image *image);
// Encodes the image as Group 3 rows to its blob: directly (at least 1728
// columns, leading end-of-line) when image_info's format is "FAX", else as
// Ascii85 text. True, or false when memory runs out, a row cannot be read or
// the progress hook asks to stop.
[[nodiscard]] bool HuffmanEncodeImage(const ImageInfo *image_info, Image *image);
// Writes the bytes as variable-width LZW codes (9 to 12 bits, as PostScript's
// and PDF's LZWDecode filter reads them). True, or false when memory runs out.
[[nodiscard]] bool LZWEncodeImage(Image *image, std::size_t length, const unsigned char *pixels);
// Writes the bytes as PackBits runs ended by 128 (PostScript's RunLengthDecode
// filter). True, or false when memory runs out.
[[nodiscard]] bool PackbitsEncodeImage(Image *image, std::size_t length,
                                       const unsigned char *pixels);

#endif
