// Image lists: the frames of a sequence linked through previous and next.
// The operations that free or copy frames are in image.h.
#ifndef QUARLE_LIST_H
#define QUARLE_LIST_H

#include "quarle/image_record.h"

// Queries; all accept a null list.
Image *NewImageList();
Image *GetFirstImageInList(const Image *image);
Image *GetLastImageInList(const Image *image);
Image *GetNextImageInList(const Image *image);
Image *GetPreviousImageInList(const Image *image);
// The frame at 0-based position n from the first frame, or null.
Image *GetImageFromList(const Image *images, long n);
// Number of frames before image; -1 for null.
long GetImageIndexInList(const Image *image);
// Number of frames of the whole list; 0 for null.
unsigned long GetImageListLength(const Image *images);
// A new array of every frame, first to last, owned by the caller (free it with
// ReleaseMemory); null for null or with the reason in exception.
Image **ImageListToArray(const Image *images, ExceptionInfo *exception);

// Changes; each takes the address of the caller's current frame.
void AppendImageToList(Image **images, Image *image);
void PrependImageToList(Image **images, Image *image);
// Links image (with the frames that follow it) after the current frame.
void InsertImageInList(Image **images, Image *image);
Image *RemoveFirstImageFromList(Image **images);
Image *RemoveLastImageFromList(Image **images);
void ReverseImageList(Image **images);
// Cuts the list after image; the first frame of the rest, or null.
Image *SplitImageList(Image *image);

#endif
