// Geometric operations that cut, mirror, shift and combine images without
// resampling, and the crop-and-size transform applied in place.
#ifndef QUARLE_TRANSFORM_H
#define QUARLE_TRANSFORM_H

#include "quarle/error.h"
#include "quarle/geometry.h"
#include "quarle/image.h"

// Each returns a new image (or list) and leaves its source untouched; null with
// the reason in exception.
//
// Without the columns and rows of the rectangle.
Image *ChopImage(const Image *image, const RectangleInfo *chop_info, ExceptionInfo *exception);
// The region of the rectangle; a 0 x 0 rectangle trims to the content with its
// offsets as a margin.
Image *CropImage(const Image *image, const RectangleInfo *crop_info, ExceptionInfo *exception);
// Without width columns on each side and height rows on top and bottom.
Image *ShaveImage(const Image *image, const RectangleInfo *shave_info, ExceptionInfo *exception);
// Mirrored top to bottom.
Image *FlipImage(const Image *image, ExceptionInfo *exception);
// Mirrored left to right.
Image *FlopImage(const Image *image, ExceptionInfo *exception);
// Shifted cyclically by x_offset columns and y_offset rows.
Image *RollImage(const Image *image, long x_offset, long y_offset, ExceptionInfo *exception);
// A list of full frames: each later frame composited on what its dispose
// method leaves of the frames before it. Null with the reason in exception
// when a frame cannot be made, or ResourceLimitError "TimeLimitExceeded" once
// the time limit has passed while frames are filled or composited.
Image *CoalesceImageList(const Image *image, ExceptionInfo *exception);
// The first frame followed by the changed region of each later frame.
Image *DeconstructImages(const Image *image, ExceptionInfo *exception);
// One image: every later frame composited on a copy of the first with its own
// operator at its page offset.
Image *FlattenImages(const Image *image, ExceptionInfo *exception);
// One image large enough for every frame at its page offset, on the
// background colour.
Image *MosaicImages(const Image *image, ExceptionInfo *exception);

// Crops *image by the crop geometry (cut into tiles when the geometry gives
// only a smaller size) and then zooms it to the size geometry; either text may
// be null. *image may be replaced (by the first of a list of tiles); errors go
// to the image's own exception record.
void TransformImage(Image **image, const char *crop_geometry, const char *image_geometry);

#endif
