// The QIFF codec: the library's own image file format, read and written.
#ifndef CODERS_QIFF_CODEC_H
#define CODERS_QIFF_CODEC_H

#include <cstddef>

#include "quarle/image.h"

// True when the bytes begin with "id=Pictorvane" (case ignored).
bool IsQIFF(const unsigned char *magic, const std::size_t length);
// Decodes every frame of a QIFF file or blob: the first frame of a new list,
// or null with the reason in exception.
Image *ReadQIFFImage(const ImageInfo *image_info, ExceptionInfo *exception);
// Encodes image (and, with adjoin, the frames after it); true on success,
// false with the reason in the image's exception record.
bool WriteQIFFImage(const ImageInfo *image_info, Image *image);

#endif
