// Colourspace transforms: an image's pixels (or colormap) between RGB and the
// other colourspaces, in place.
#ifndef QUARLE_COLORSPACE_H
#define QUARLE_COLORSPACE_H

#include "quarle/image.h"

// Converts the image to colorspace, through RGB when it holds another one.
// True when done (or nothing to do); false when memory runs out, a row cannot
// be fetched or committed, or the progress hook asks to stop.
[[nodiscard]] bool SetImageColorspace(Image *image, ColorspaceType colorspace);
// RGB samples to colorspace; true, or false as SetImageColorspace.
[[nodiscard]] bool RGBTransformImage(Image *image, ColorspaceType colorspace);
// Samples that hold colorspace back to RGB; true, or false as SetImageColorspace.
[[nodiscard]] bool TransformRGBImage(Image *image, ColorspaceType colorspace);

#endif
