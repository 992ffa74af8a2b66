// Whole-image services: filling, opacity, class and type changes, colormap
// upkeep, channel extraction, tiling, gradients, plasma fractals, bounding
// boxes, comparison, and joining or averaging a sequence.
#ifndef QUARLE_IMAGE_UTILITY_H
#define QUARLE_IMAGE_UTILITY_H

#include "quarle/color.h"
#include "quarle/image.h"

// Fills every pixel with the background colour; a non-zero opacity replaces
// the background's. A transparent result makes the image DirectClass with
// matte; PseudoClass and CMYK images get every index set to 0. True when every
// row was written; false (with ResourceLimitError "TimeLimitExceeded" in the
// image's exception) once the time limit has passed.
[[nodiscard]] bool SetImage(Image *image, Quantum opacity);

// With matte, scales every opacity (CMYK: index) by opacity / 255; without,
// sets matte and every opacity (CMYK: index) to opacity. True when every row
// was written.
[[nodiscard]] bool SetImageOpacity(Image *image, unsigned int opacity);

// The type that describes the image's pixels (bilevel, grayscale, palette,
// true colour or colour separation, with or without matte).
ImageType GetImageType(const Image *image, ExceptionInfo *exception);

// Changes the image's colourspace, class and matte to those of type,
// quantizing for the bilevel (2 gray levels) and palette types; true when
// nothing had to change or the change was made, false with the reason in the
// image's exception when a conversion or the quantization fails.
[[nodiscard]] bool SetImageType(Image *image, ImageType type);

// Moves every index by amount around the colormap (a DirectClass image must
// first become a palette image); true when every row was written.
[[nodiscard]] bool CycleColormapImage(Image *image, int amount);

// Sorts a PseudoClass image's colormap by intensity, brightest first, and
// renumbers its pixels; entries and pixels keep their opacity. True (also for
// a DirectClass image); false when memory runs out ("UnableToSortImageColormap").
[[nodiscard]] bool SortColormapByIntensity(Image *image);

// Makes the image a gray RGB picture of one channel; true.
[[nodiscard]] bool ChannelImage(Image *image, ChannelType channel);

// Tiles texture over image (copying its pixels, opacity included); a null
// texture does nothing. False when a tile could not be written or progress
// was stopped.
[[nodiscard]] bool TextureImage(Image *image, const Image *texture);

// Fills the image with a linear blend from start to stop in pixel order; true
// when every row was written.
[[nodiscard]] bool GradientImage(Image *image, const PixelPacket *start, const PixelPacket *stop);

// One step of the recursive plasma fractal on segment; true when the segment
// is too small to divide further.
bool PlasmaImage(Image *image, const SegmentInfo *segment, unsigned long attenuate,
                 unsigned long depth);

// The rectangle of the part that differs from the border colours; width and
// height 0 at (columns, rows) for a uniform image.
RectangleInfo GetImageBoundingBox(const Image *image, ExceptionInfo *exception);

// Compares the pixels and stores the error statistics in image; true when the
// images are equal. False with "UnableToCompareImages" when the sizes,
// colourspaces or matte flags differ.
bool IsImagesEqual(Image *image, const Image *reference);

// A new image of the frames from images on side by side (stack: top to
// bottom); null with the reason in exception for a single frame or a size
// that does not fit.
Image *AppendImageList(const Image *images, bool stack, ExceptionInfo *exception);

// A new image of the pixel mean of the frames from images on; null with the
// reason in exception for a single frame or frames of different sizes.
Image *AverageImages(const Image *images, ExceptionInfo *exception);

#endif
