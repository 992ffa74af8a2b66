// Enhancement: in-place tone and colour corrections of a whole image
// (contrast, equalisation, gamma, levels, modulation, negation, normalisation).
#ifndef QUARLE_ENHANCE_H
#define QUARLE_ENHANCE_H

#include "quarle/image.h"

// Each works on the colormap of a PseudoClass image (then refreshes its
// pixels) or on the pixels of any other image, and answers false when a row
// cannot be fetched or committed or the progress hook asks to stop; the rows
// done by then stay changed.

// Raises (sharpen true) or lowers the contrast along a sine curve; true when done.
[[nodiscard]] bool ContrastImage(Image *image, bool sharpen);
// Histogram equalisation of red, green, blue and opacity; false also when
// memory runs out.
[[nodiscard]] bool EqualizeImage(Image *image);
// Gamma correction by "gamma" or "red,green,blue" gammas; false also for a
// null text, a text without a value, or when memory runs out.
[[nodiscard]] bool GammaCorrectImage(Image *image, const char *level);
// Levels by "black[,white[,gamma]]" (points in 0..255, or percent with "%");
// false also for a null text, a text without a value, or when memory runs out.
[[nodiscard]] bool LevelImage(Image *image, const char *levels);
// Levels one channel; false also when memory runs out.
[[nodiscard]] bool LevelImageChannel(Image *image, ChannelType channel, double black_point,
                                     double white_point, double gamma);
// HSL modulation by "brightness[,saturation[,hue]]" in percent; false also
// for a null text or a text without a value.
[[nodiscard]] bool ModulateImage(Image *image, const char *modulate);
// Inverts the colours (only the gray ones when grayscale is true); true when done.
[[nodiscard]] bool NegateImage(Image *image, bool grayscale);
// Stretches each channel between the 0.1 % points of its histogram; false
// also when memory runs out.
[[nodiscard]] bool NormalizeImage(Image *image);

#endif
