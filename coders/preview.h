// The variants of the PREVIEW contact sheet: for each preview type, the option
// words and the label of each of the eight tiles around the middle one.
#ifndef CODERS_PREVIEW_H
#define CODERS_PREVIEW_H

#include <string>
#include <vector>

#include "quarle/image.h"

namespace detail
{
// The strengths carried from one tile to the next.
struct PreviewState
{
  double degrees = 0.0;
  double gamma = -0.2;
  unsigned long colors = 2;
  int noise = 0;
  double percentage = 12.5;
  double radius = 0.0;
  double sigma = 1.0;
  double threshold = 0.0;
};

// One variant tile: the option words applied to it (without the label
// pair), its label, and for JPEG the quality of its round trip.
struct PreviewVariant
{
  std::vector<std::string> words;
  std::string label;
  unsigned long quality = 0;
};

// The variant of tile (0 to 8, never the middle 4) of a tile of the given
// size; advances state for the next tile. A JPEG variant's label is made by
// JPEGPreviewLabel once the tile's size is known.
PreviewVariant MakePreviewVariant(PreviewType type, long tile, unsigned long columns,
                                  unsigned long rows, PreviewState &state);

// The label of a JPEG variant: the quality and the size of the compressed
// tile in bytes, kilobytes or megabytes.
std::string JPEGPreviewLabel(unsigned long quality, SignedSize size);
} // namespace detail

#endif
