// The GIF codec: GIF87a and GIF89a files with any number of frames, their
// extensions, interlaced rows and the LZW coding of the pixel data.
#ifndef CODERS_GIF_CODEC_H
#define CODERS_GIF_CODEC_H

#include <cstddef>

#include "quarle/image.h"

// True when the bytes begin with "GIF8" (without regard to case).
bool IsGIF(const unsigned char *magic, const std::size_t length);
// Decodes every frame of a GIF file or blob: the first frame of a new list,
// or null with the reason in exception.
Image *ReadGIFImage(const ImageInfo *image_info, ExceptionInfo *exception);
// Encodes image (and, with adjoin, the frames after it) as one GIF file; true
// on success, false with the reason in the image's exception record.
bool WriteGIFImage(const ImageInfo *image_info, Image *image);

#endif
