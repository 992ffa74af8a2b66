// Colour reduction: adaptive colour-cube quantization of an image or a sequence,
// mapping onto the colours of another image, the quantization error measure and
// a two-colour ordered dither.
#ifndef QUARLE_QUANTIZE_H
#define QUARLE_QUANTIZE_H

#include "quarle/image.h"

// The settings of a quantization; owned by its creator.
struct QuantizeInfo
{
  unsigned long number_colors; // 0 or above 256 mean 256
  unsigned int tree_depth;     // 0: chosen from the number of colours
  unsigned int dither;
  ColorspaceType colorspace; // the colourspace to quantize in
  unsigned int measure_error;
  unsigned long signature;
};

// Fills caller storage with the defaults: 256 colours, automatic depth,
// dithering, RGB, no error measure.
void GetQuantizeInfo(QuantizeInfo *quantize_info);
// A new record with the fields of quantize_info (the defaults for null); fatal
// when memory runs out.
QuantizeInfo *CloneQuantizeInfo(const QuantizeInfo *quantize_info);
void DestroyQuantizeInfo(QuantizeInfo *quantize_info);

// Reduces the image to at most the requested number of colours; it ends
// PseudoClass. Another colourspace than RGB is quantized in: the image is
// converted to it first and its colours return to RGB at the end. False with
// the reason in the image's exception.
[[nodiscard]] bool QuantizeImage(const QuantizeInfo *quantize_info, Image *image);
// Reduces every frame of the list to one shared set of colours, in the
// colourspace as QuantizeImage; false with the reason in the first frame's
// exception.
[[nodiscard]] bool QuantizeImages(const QuantizeInfo *quantize_info, Image *images);
// Reduces the image to the colours of map_image; false with the reason in the
// image's exception.
[[nodiscard]] bool MapImage(Image *image, const Image *map_image, bool dither);
// Maps every frame to the colours of map_image or, without one, quantizes the
// list to 256 shared colours; false at the first failure.
[[nodiscard]] bool MapImages(Image *images, const Image *map_image, bool dither);
// Requantizes a palette image to its own colour count, dropping unused and
// duplicate entries; true when there was nothing to do.
[[nodiscard]] bool CompressImageColormap(Image *image);
// Stores the colour count and, for a PseudoClass image, the distance of its
// pixels from their colormap entries in the image's error record; true unless
// a row cannot be read.
bool GetImageQuantizeError(Image *image);
// Normalises the image, then dithers its intensity to black and white with an
// ordered matrix; false when normalisation fails or the colormap cannot be
// allocated.
[[nodiscard]] bool DitherImage(Image *image);

// Sets the depth to write (8, 16 or 32); a palette image is refreshed from its
// colormap and requantized for the new depth. False when that fails.
[[nodiscard]] bool SetImageDepth(Image *image, unsigned long depth);

#endif
