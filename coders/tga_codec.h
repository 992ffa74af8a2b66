// The TGA codec: Truevision Targa images, colour-mapped, true-colour and gray.
#ifndef CODERS_TGA_CODEC_H
#define CODERS_TGA_CODEC_H

#include "quarle/image.h"

// Decodes every image of a Targa file or blob: the first frame of a new
// list, or null with the reason in exception.
Image *ReadTGAImage(const ImageInfo *image_info, ExceptionInfo *exception);
// Encodes image (and, with adjoin, the frames after it) uncompressed; true on
// success, false with the reason in the image's exception record.
bool WriteTGAImage(const ImageInfo *image_info, Image *image);

#endif
