// The special effects: charcoal, colour tinting, implosion, oil paint,
// solarisation, steganography, stereo anaglyphs, swirl and wave. The
// convolution with a caller's kernel, ConvolveImage, comes with effect.h.
#ifndef QUARLE_FX_H
#define QUARLE_FX_H

#include "quarle/effect.h"
#include "quarle/image.h"

// Each returns a new image (the source untouched), or NULL with the reason in
// exception; a failed row request or a stop answer of the progress hook ends
// the work early and the image built so far is returned.

// A grayscale drawing: edges of a grayscale copy, blurred, normalised, negated.
Image *CharcoalImage(const Image *image, double radius, double sigma, ExceptionInfo *exception);
// Mixes each sample toward target by the percentages "r[,g[,b[,o]]]"
// (each held in 0..100); a copy for no text.
Image *ColorizeImage(const Image *image, const char *opacity, PixelPacket target,
                     ExceptionInfo *exception);
// Pulls (amount > 0) or pushes the pixels inside the central circle.
Image *ImplodeImage(const Image *image, double amount, ExceptionInfo *exception);
// A new list that blends each image of the list into the next through
// number_frames frames of interpolated size and colour (a single image gives
// number_frames copies of it); null with the reason in exception.
Image *MorphImageList(const Image *images, unsigned long number_frames, ExceptionInfo *exception);
// Each pixel becomes the most frequent intensity's pixel of its window.
Image *OilPaintImage(const Image *image, double radius, ExceptionInfo *exception);
// In place: samples above threshold become 255 minus themselves; false when a
// row cannot be changed or the progress hook asks to stop.
bool SolarizeImage(Image *image, double threshold);
// Hides the watermark's intensity bits in the low bits of a copy of image,
// starting at the pixel image->offset (taken modulo the pixel count).
Image *SteganoImage(const Image *image, const Image *watermark, ExceptionInfo *exception);
// Red from the left image, green and blue from the right one.
Image *StereoImage(const Image *left, const Image *right, ExceptionInfo *exception);
// Turns the pixels inside the central circle by up to degrees.
Image *SwirlImage(const Image *image, double degrees, ExceptionInfo *exception);
// Shifts each column along a sine wave; the result is 2 |amplitude| rows taller.
Image *WaveImage(const Image *image, double amplitude, double wavelength, ExceptionInfo *exception);

#endif
