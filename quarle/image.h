// The operations that create, copy, share, reference and free images and
// image-info records (the records themselves are in image_record.h), the
// frame-list operations that free or copy frames, and the image-relative
// geometry forms.
#ifndef QUARLE_IMAGE_H
#define QUARLE_IMAGE_H

#include "quarle/geometry.h"
#include "quarle/image_record.h"

// Fills caller storage with the default options.
void GetImageInfo(ImageInfo *image_info);
// A new record: a copy of image_info, or the defaults for null; fatal on
// allocation failure.
ImageInfo *CloneImageInfo(const ImageInfo *image_info);
void DestroyImageInfo(ImageInfo *image_info);

// A new frame with the defaults, taking the options of image_info when it is
// given; fatal on allocation failure.
Image *AllocateImage(const ImageInfo *image_info);
// Bytes every image counts as working memory (quarle/resource.h) from its
// allocation to its destruction, whatever its size: its own record, its lock,
// its blob record and its pixel-cache record with the cache's slots.
SignedSize GetImageRecordBytes();

// Appends a new frame after image that shares its blob; image->next stays null
// when the frame could not be made.
void AllocateNextImage(const ImageInfo *image_info, Image *image);
// Gives the image a gray colormap of colors entries (at most 256); false when
// the colormap cannot be allocated.
[[nodiscard]] bool AllocateImageColormap(Image *image, unsigned long colors);
// A copy of image: of the same size sharing its pixels until the first write
// (columns and rows 0), else of the given size with an empty cache. An orphan
// has no list links and its own blob; otherwise the clone takes image's place
// in its list. Null with the reason in exception.
Image *CloneImage(const Image *image, unsigned long columns, unsigned long rows, bool orphan,
                  ExceptionInfo *exception);
// Drops one reference; frees the frame and what it owns at zero.
void DestroyImage(Image *image);
// Adds one reference and returns image.
Image *ReferenceImage(Image *image);
// Replaces a shared *image by a private clone (null when cloning failed).
void ModifyImage(Image **image, ExceptionInfo *exception);
// Moves the worst exception of the frames from image on into exception and
// clears their severities.
void GetImageException(Image *image, ExceptionInfo *exception);
// Reports the frames' exceptions through CatchException; returns the severity.
ExceptionType CatchImageException(Image *image);
// True when a frame from image on was changed or comes from another file or format.
bool IsTaintImage(const Image *image);
// Attaches a copy of clip_mask (null removes the mask); false when its size differs.
[[nodiscard]] bool SetImageClipMask(Image *image, const Image *clip_mask);
// Bits per sample of this build: 8.
unsigned long GetImageDepth(const Image *image);
// No window system here: both record "XWindowLibraryIsNotAvailable" in the
// image's exception and answer false.
bool DisplayImages(const ImageInfo *image_info, Image *image);
bool DisplayAnimation(const ImageInfo *image_info, Image *image);

// Frame lists: the changes that free frames (each takes the address of the
// caller's current frame), and whole-list copies and frees.
// Unlinks the current frame and destroys it.
void DeleteImageFromList(Image **images);
// Puts image in the current frame's place and destroys that frame.
void ReplaceImageInList(Image **images, Image *image);
// Links splice after the current frame in place of up to length frames, which
// are destroyed.
void SpliceImageIntoList(Image **images, unsigned long length, Image *splice);
// Orphan clones of every frame sharing their pixel caches; null on failure.
Image *CloneImageList(const Image *images, ExceptionInfo *exception);
void DestroyImageList(Image *images);
// The next frame (made to share image's blob), or null.
Image *SyncNextImageInList(const Image *image);

// Image-relative geometry: region starts as the image's size at 0,0. The page
// form uses the size exactly as written; the gravity form then places the
// offsets by the image's gravity. Each returns the flags.
unsigned int ParsePageGeometry(const Image *image, const char *geometry, RectangleInfo *region);
unsigned int ParseSizeGeometry(const Image *image, const char *geometry, RectangleInfo *region);
unsigned int ParseGravityGeometry(const Image *image, const char *geometry, RectangleInfo *region);
// region becomes the image's columns x rows at 0,0.
void SetGeometry(const Image *image, RectangleInfo *region);

#endif
