// Turning and slanting images: exact quarter turns, and any other angle by
// three shears of a bordered copy.
#ifndef QUARLE_SHEAR_H
#define QUARLE_SHEAR_H

#include "quarle/error.h"
#include "quarle/geometry.h"
#include "quarle/image.h"

// Each returns a new image (the source is untouched) or null with the reason
// in exception.
//
// Turns the image clockwise by degrees; whole quarter turns are exact, the
// rest is sheared and the corners show the background colour. NaN and
// infinite angles are refused.
Image *RotateImage(const Image *image, double degrees, ExceptionInfo *exception);
// Slants the image by x_shear degrees across and y_shear degrees down; angles
// whose tangent has no value (180 and its turns) are refused.
Image *ShearImage(const Image *image, double x_shear, double y_shear, ExceptionInfo *exception);
// Turns the image by quarter_turns clockwise quarter turns (taken modulo 4),
// exactly, with the page rectangle turned along.
Image *IntegralRotateImage(const Image *image, long quarter_turns, ExceptionInfo *exception);
// Maps the image through the matrix onto a new image sized to the mapped
// corners, transparent background where no source pixel lands. A matrix that
// cannot be inverted or that maps to a size the limits refuse fails.
Image *AffineTransformImage(const Image *image, const AffineMatrix *affine,
                            ExceptionInfo *exception);

#endif
