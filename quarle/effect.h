// Convolution and the kernel filters (Gaussian, separable and directional
// blur, sharpening, edges, embossing), neighbourhood and noise filters, and
// thresholds. Defined in effect.cpp, neighbourhood.cpp and threshold.cpp.
#ifndef QUARLE_EFFECT_H
#define QUARLE_EFFECT_H

#include "quarle/color_noise.h"
#include "quarle/image.h"

// The filters below return a new DirectClass image of the source size and
// leave the source untouched; NULL with the reason in exception on failure.
// A failed row request or a stop answer of the progress hook ends the work
// early and the image filtered so far is returned.

// Convolution with the order x order kernel (row-major, order odd), which is
// normalised to sum 1 unless its sum is 0; results are clamped when a weight
// is 0 or negative.
Image *ConvolveImage(const Image *image, unsigned int order, const double *kernel,
                     ExceptionInfo *exception);
// Convolution with a square Gaussian kernel of the width GetOptimalKernelWidth2D
// gives for radius and sigma.
Image *GaussianBlurImage(const Image *image, double radius, double sigma, ExceptionInfo *exception);
// Sharpening: a Gaussian kernel whose centre is replaced by -2 times its sum.
Image *SharpenImage(const Image *image, double radius, double sigma, ExceptionInfo *exception);
// Edge detection: -1 everywhere but a centre of width * width - 1.
Image *EdgeImage(const Image *image, double radius, ExceptionInfo *exception);
// Relief: a signed Gaussian kernel, the result then equalised.
Image *EmbossImage(const Image *image, double radius, double sigma, ExceptionInfo *exception);
// Separable Gaussian blur: rows, then columns. With radius 0 the width grows
// while the edge weight still counts; a width beyond the image or the fixed
// limit is an option error.
Image *BlurImage(const Image *image, double radius, double sigma, ExceptionInfo *exception);
// Gaussian blur, then each sample moved away from its blur by amount where
// twice the difference reaches threshold * 255.
Image *UnsharpMaskImage(const Image *image, double radius, double sigma, double amount,
                        double threshold, ExceptionInfo *exception);
// One-sided blur along angle (degrees; 0 smears each pixel with those below).
Image *MotionBlurImage(const Image *image, double radius, double sigma, double angle,
                       ExceptionInfo *exception);

// Speckle removal by the hull passes of DespeckleHull.
Image *DespeckleImage(const Image *image, ExceptionInfo *exception);
// Edge-preserving 5 x 5 smoothing; NULL without a reason below 5 x 5.
Image *EnhanceImage(const Image *image, ExceptionInfo *exception);
// Median of the (2 ceil(radius) + 1)-wide square window, per sample.
Image *MedianFilterImage(const Image *image, double radius, ExceptionInfo *exception);
// As the median, but a median that is the window's smallest or largest
// distinct value gives way to its neighbour value.
Image *ReduceNoiseImage(const Image *image, double radius, ExceptionInfo *exception);
// Each pixel from a random place of the (2 amount + 1)-wide window around it;
// NULL without a reason below 3 x 3.
Image *SpreadImage(const Image *image, unsigned int amount, ExceptionInfo *exception);
// Relief shading lit from azimuth and elevation (degrees); gray gives a gray
// relief, else the source colours shaded.
Image *ShadeImage(const Image *image, bool gray, double azimuth, double elevation,
                  ExceptionInfo *exception);
// Noise of the given kind added to red, green and blue.
Image *AddNoiseImage(const Image *image, NoiseType noise_type, ExceptionInfo *exception);

// Thresholds. The in-place ones report into the image's exception record and
// answer true also after an early stop.

// A two-colour palette image: index 1 where the intensity exceeds threshold;
// false when the colormap cannot be allocated.
bool ThresholdImage(Image *image, double threshold);
// Each sample (levels "r[,g[,b[,o]]]", "%" for percent) or, with equal
// levels, the intensity to 0 or 255; a single 0 chooses the levels from the
// segmentation. True for a null text.
bool ChannelThresholdImage(Image *image, const char *levels);
// Samples (or intensities) below their levels become 0.
bool BlackThresholdImage(Image *image, const char *levels);
// Samples (or intensities) above their levels become 255.
bool WhiteThresholdImage(Image *image, const char *levels);
// A new image: each sample 255 where it exceeds the mean of its width x height
// window plus offset, else 0.
Image *AdaptiveThresholdImage(const Image *image, unsigned long width, unsigned long height,
                              long offset, ExceptionInfo *exception);
// Dithers the intensity ("all", "intensity") and/or the opacity ("all",
// "opacity", "matte") with the ordered matrices "2x2", "3x3", "4x4" or random
// levels "lower[/x%]upper"; true, or false with the reason in exception.
bool RandomChannelThresholdImage(Image *image, const char *channel, const char *thresholds,
                                 ExceptionInfo *exception);

#endif
