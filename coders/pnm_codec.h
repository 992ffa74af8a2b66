// The PNM codec: portable bitmap, graymap and pixmap files (P1 to P6) and
// the 3-3-2 thumbnail variant P7.
#ifndef CODERS_PNM_CODEC_H
#define CODERS_PNM_CODEC_H

#include <cstddef>

#include "quarle/image.h"

// True when the bytes begin with "P" and a decimal digit.
bool IsPNM(const unsigned char *magic, const std::size_t length);
// Decodes every image of a PNM file or blob: the first frame of a new list,
// or null with the reason in exception.
Image *ReadPNMImage(const ImageInfo *image_info, ExceptionInfo *exception);
// Encodes image (and, with adjoin, the frames after it) in the variant the
// options' tag and the image call for; true on success, false with the
// reason in the image's exception record.
bool WritePNMImage(const ImageInfo *image_info, Image *image);

#endif
