// Small colour and numeric routines shared by the colour and effect code: HSL
// and HWB conversions, per-pixel contrast and modulation, the noise generator,
// Gaussian kernel widths, the despeckle hull, bilinear colour sampling, plane
// doubling and the scale of an affine matrix.
#ifndef QUARLE_COLOR_NOISE_H
#define QUARLE_COLOR_NOISE_H

#include "quarle/error.h"
#include "quarle/geometry.h"
#include "quarle/image.h"

// Noise kinds of the add-noise operation; any other value acts as uniform.
enum NoiseType
{
  UniformNoise = 0,
  GaussianNoise = 1,
  MultiplicativeGaussianNoise = 2,
  ImpulseNoise = 3,
  LaplacianNoise = 4,
  PoissonNoise = 5
};

// 8-bit samples to hue, saturation and luminosity, each in 0..1.
void TransformHSL(Quantum red, Quantum green, Quantum blue, double *hue, double *saturation,
                  double *luminosity);
// Hue, saturation and luminosity (0..1) to 8-bit samples.
void HSLTransform(double hue, double saturation, double luminosity, Quantum *red, Quantum *green,
                  Quantum *blue);
// 8-bit samples to hue (0..6, 0 for gray), whiteness and blackness (0..1).
void TransformHWB(Quantum red, Quantum green, Quantum blue, double *hue, double *whiteness,
                  double *blackness);
// Hue (0..6), whiteness and blackness (0..1) to 8-bit samples.
void HWBTransform(double hue, double whiteness, double blackness, Quantum *red, Quantum *green,
                  Quantum *blue);

// Moves the luminosity of a colour along a sine curve: sign +1 sharpens, -1 dulls.
void ContrastPixel(int sign, Quantum *red, Quantum *green, Quantum *blue);
// Scales luminosity and saturation and shifts the hue of a colour, in percent.
void ModulatePixel(double percent_hue, double percent_saturation, double percent_luminosity,
                   Quantum *red, Quantum *green, Quantum *blue);

// The sample with noise of the given kind added; draws from the library-wide
// generator (QuarleRandom).
Quantum GenerateNoise(Quantum pixel, NoiseType noise_type);

// Odd kernel widths of the Gaussian operations: 2 ceil(radius) + 1 for a
// positive radius, else the widest kernel whose edge weight still counts.
int GetOptimalKernelWidth1D(double radius, double sigma);
int GetOptimalKernelWidth2D(double radius, double sigma);
// The same, for a caller that can use no kernel wider than limit: the search
// stops past it and answers a width above limit.
int GetOptimalKernelWidth2D(double radius, double sigma, long limit);
int GetOptimalKernelWidth(double radius, double sigma);

// One pass of the despeckle hull over two byte planes of (columns + 2) x
// (rows + 2) with a one-pixel border: f into g, then g back into f.
void DespeckleHull(long x_offset, long y_offset, unsigned long columns, unsigned long rows,
                   Quantum *f, Quantum *g, int polarity);

// The colour at a real position, blended from the 2 x 2 pixels around it.
PixelPacket InterpolateColor(const Image *image, double x_offset, double y_offset,
                             ExceptionInfo *exception);

// Doubles a byte plane of width x height in place to 2 width x 2 height; rows
// lie scaled_width bytes apart, and the plane must hold 2 height such rows of
// at least 2 width bytes.
void Upsample(unsigned long width, unsigned long height, unsigned long scaled_width,
              unsigned char *pixels);

// The factor by which the matrix scales lengths: sqrt(|sx sy - rx ry|).
double ExpandAffine(const AffineMatrix *affine);

#endif
