// The SUN codec: Sun rasterfiles of 1, 8, 24 and 32 bits.
#ifndef CODERS_SUN_CODEC_H
#define CODERS_SUN_CODEC_H

#include <cstddef>

#include "quarle/image.h"

// True when the bytes begin with the rasterfile magic number 0x59A66A95.
bool IsSUN(const unsigned char *magic, const std::size_t length);
// Decodes every image of a rasterfile: the first frame of a new list, or null
// with the reason in exception.
Image *ReadSUNImage(const ImageInfo *image_info, ExceptionInfo *exception);
// Encodes image (and, with adjoin, the frames after it) uncompressed; true on
// success, false with the reason in the image's exception record.
bool WriteSUNImage(const ImageInfo *image_info, Image *image);

#endif
