// Small helpers the raster writers share: samples in RGB before writing, and
// the bit each colormap entry takes in a 1-bit row.
#ifndef CODERS_RASTER_COMMON_H
#define CODERS_RASTER_COMMON_H

#include <array>

#include "coders/coder_frame.h"
#include "quarle/colorspace.h"
#include "quarle/image.h"

// True for RGB and the colourspaces that keep RGB samples (gray, sRGB,
// transparent, none set): a writer of RGB samples takes them as they are.
inline bool ColorspaceHoldsRGBSamples(ColorspaceType colorspace)
{
  switch (colorspace)
  {
  case UndefinedColorspace:
  case RGBColorspace:
  case GRAYColorspace:
  case sRGBColorspace:
  case TransparentColorspace:
    return true;
  default:
    return false;
  }
}

// Brings the image's samples to RGB before writing: the colourspaces of
// ColorspaceHoldsRGBSamples stay as they are, any other is transformed. A
// failed transform records ImageError "UnableToTransformColorspace" in the
// image and answers false.
inline bool WriterColorspaceIsRGB(Image *image)
{
  if (ColorspaceHoldsRGBSamples(image->colorspace) || SetImageColorspace(image, RGBColorspace))
    return true;
  ThrowException(&image->exception, ImageError, "UnableToTransformColorspace", image->filename);
  return false;
}

// The bit of every colormap index in a bilevel row: 1 for an index that
// equals the writer's polarity (GetBilevelPolarity). A colormap with more
// than two entries (a black-and-white image whose palette holds repeated
// colours) sets the bit for every entry of the polarity entry's colour, so
// that each pixel keeps its shade.
inline std::array<unsigned char, 256> BilevelBits(const Image *image)
{
  std::array<unsigned char, 256> bits{};
  if (image->colormap == nullptr || image->colors == 0)
    return bits;
  const unsigned polarity = GetBilevelPolarity(image) ? 1 : 0;
  if (polarity >= image->colors)
    return bits;
  const PixelPacket &set = image->colormap[polarity];
  for (unsigned i = 0; i < image->colors && i < 256; i++)
  {
    const PixelPacket &c = image->colormap[i];
    bits[i] = (i == polarity || (image->colors > 2 && c.red == set.red && c.green == set.green &&
                                 c.blue == set.blue))
                  ? 1
                  : 0;
  }
  return bits;
}

#endif
