// Changing the size of an image: the filtered two-pass resize, point sampling,
// area averaging, fixed doubling and halving, and thumbnails.
#ifndef QUARLE_RESIZE_H
#define QUARLE_RESIZE_H

#include "quarle/error.h"
#include "quarle/image.h"

// One row of the resize filter table: the weight function w(x, support) and
// its support radius.
struct FilterInfo
{
  double (*function)(double x, double support);
  double support;
};

// The table row of a filter (the Undefined row for a value out of range).
const FilterInfo &GetFilterInfo(FilterType filter);

// The first-order Bessel function of the first kind, J1.
double BesselOrderOne(double x);

// Each returns a new image (the source is untouched) or null with the reason
// in exception.
//
// Filtered resize; blur above 1 widens the weight function, below 1 narrows it.
// UndefinedFilter chooses Mitchell for palette, matte and enlarged images,
// Lanczos otherwise.
Image *ResizeImage(const Image *image, unsigned long columns, unsigned long rows, FilterType filter,
                   double blur, ExceptionInfo *exception);
// ResizeImage with the image's own filter and blur.
Image *ZoomImage(const Image *image, unsigned long columns, unsigned long rows,
                 ExceptionInfo *exception);
// Point sampling: every result pixel is a source pixel, the colormap is kept.
Image *SampleImage(const Image *image, unsigned long columns, unsigned long rows,
                   ExceptionInfo *exception);
// Area averaging.
Image *ScaleImage(const Image *image, unsigned long columns, unsigned long rows,
                  ExceptionInfo *exception);
// Twice the width and height.
Image *MagnifyImage(const Image *image, ExceptionInfo *exception);
// Half the width and height (each at least 1).
Image *MinifyImage(const Image *image, ExceptionInfo *exception);
// A resized copy; below a tenth of the area the copy is sampled first and
// loses its profiles.
Image *ThumbnailImage(const Image *image, unsigned long columns, unsigned long rows,
                      ExceptionInfo *exception);

#endif
