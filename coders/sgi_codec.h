// The SGI codec: Irix RGB images of 1 to 4 channels.
#ifndef CODERS_SGI_CODEC_H
#define CODERS_SGI_CODEC_H

#include <cstddef>

#include "quarle/image.h"

// True when the bytes begin with the Irix image magic number 474.
bool IsSGI(const unsigned char *magic, const std::size_t length);
// Decodes every image of an Irix RGB file: the first frame of a new list, or
// null with the reason in exception.
Image *ReadSGIImage(const ImageInfo *image_info, ExceptionInfo *exception);
// Encodes image (and, with adjoin, the frames after it), run-length encoded
// unless the options ask for no compression; true on success, false with the
// reason in the image's exception record.
bool WriteSGIImage(const ImageInfo *image_info, Image *image);

#endif
