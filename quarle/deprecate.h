// Entry points kept for programs written against earlier versions of the
// library. Most log one Deprecate event naming the last version they belong
// to, then forward to the current operation.
#ifndef QUARLE_DEPRECATE_H
#define QUARLE_DEPRECATE_H

#include <cstddef>

#include "quarle/blob.h"
#include "quarle/draw.h"
#include "quarle/error.h"
#include "quarle/geometry.h"
#include "quarle/image.h"
#include "quarle/pixels.h"

// ChannelThresholdImage.
bool ChannelThresholdImageCompat(Image *image, const char *threshold);
// Deletes the image offset places after the first; false when the offset
// passes the end of the list.
bool DeleteImageAtCompat(Image *images, long offset);
void DestroyImageListCompat(Image *images);
// ParseSizeGeometry when size_to_fit is set, else ParsePageGeometry; the flags.
unsigned int ParseSizeOrPageGeometryCompat(const Image *image, const char *geometry,
                                           bool size_to_fit, RectangleInfo *region);
// An orphan clone of the image offset places into the list; null when the
// offset is outside the list.
Image *CloneImageAtCompat(const Image *images, long offset, ExceptionInfo *exception);
long GetImageIndexInListCompat(const Image *image);
unsigned long GetImageListLengthCompat(const Image *image);
unsigned int ParseMetaGeometryCompat(const char *geometry, long *x, long *y, unsigned long *width,
                                     unsigned long *height);
Image *GetNextImageInListCompat(const Image *image);
unsigned long CountImagesInListCompat(const Image *image);
Image *GetPreviousImageInListCompat(const Image *image);
unsigned int ParseResizeGeometryCompat(const char *geometry, long *x, long *y, unsigned long *width,
                                       unsigned long *height);
Image *RemoveLastImageFromListCompat(Image **images);
// GetPageGeometry: a new heap text the caller frees with ReleaseMemory.
char *GetPageGeometryCompat(const char *page_geometry);
// Appends clones of image and the frames after it; false when cloning failed.
bool AppendImageCloneToListCompat(Image **images, const Image *image, ExceptionInfo *exception);
bool GetImageQuantizeErrorCompat(Image *image);
// Limits memory to megabytes and mapped memory to twice as much.
void SetCacheThresholdCompat(unsigned long megabytes);
// Inserts clones of image's list after the frame offset places after the
// first; false when the offset passes the end or cloning failed.
bool InsertImageCloneAtCompat(Image **images, const Image *image, long offset,
                              ExceptionInfo *exception);
Image *RemoveFirstImageFromListCompat(Image **images);
SignedSize GetBlobSizeCompat(const Image *image);
// Splices clones of splice in place of up to length frames after the frame
// offset places after the first; that frame, or null when the offset passes
// the end or cloning failed.
Image *SpliceImageCloneAtCompat(Image *images, long offset, unsigned long length,
                                const Image *splice, ExceptionInfo *exception);
// Leaves a fresh unique temporary file name in path (MaxTextSize bytes) and
// no file; false when no name could be made. Another program may create a
// file of that name before the caller does: callers that need a file use
// AcquireTemporaryFileDescriptor. Nothing in the library calls it.
bool ReserveTemporaryFileNameCompat(char *path);
bool SetImageColorspaceCompat(Image *image, ColorspaceType colorspace);
bool PrependImageCloneToListCompat(Image **images, const Image *image, ExceptionInfo *exception);
// The index when it is below the image's colour count; otherwise 0 with
// CorruptImageError "InvalidColormapIndex" recorded in the image.
IndexPacket CheckColormapIndexCompat(Image *image, unsigned long index);

// Without a log record.
bool ExportImagePixelsCompat(const Image *image, long x, long y, unsigned long columns,
                             unsigned long rows, const char *map, StorageType type, void *pixels,
                             ExceptionInfo *exception);
void SetIdentityAffineCompat(AffineMatrix *affine);
// Drops one reference of the record; at zero unmaps a mapped area and frees
// the record without closing its stream.
void DestroyBlobInfoCompat(BlobInfo *blob);
// False for null, a text holding "x" or "X", or with strict a text holding
// ","; true otherwise.
bool IsSceneSpecificationCompat(const char *text, bool strict);
// True when the red, green and blue differences lie within fuzz (a sphere);
// opacity is not compared.
bool FuzzyColorMatchCompat(const PixelPacket *p, const PixelPacket *q, double fuzz);

#endif
