// The persistent cache format (QPC): QIFF's headers, with the pixels in a
// companion file laid out as the disk pixel cache.
#ifndef CODERS_QPC_CODEC_H
#define CODERS_QPC_CODEC_H

#include <cstddef>

#include "quarle/image.h"

// True when the bytes begin with "id=QuarleCache" (case ignored).
bool IsQPC(const unsigned char *magic, const std::size_t length);
// Reads the headers of a persistent cache file and attaches the companion
// pixel file (the name with the extension "cache") as each frame's disk
// pixel cache; null with the reason in exception.
Image *ReadQPCImage(const ImageInfo *image_info, ExceptionInfo *exception);
// Writes the headers and stores each frame's pixel cache in the companion
// pixel file; false with the reason in the image's exception record.
bool WriteQPCImage(const ImageInfo *image_info, Image *image);

#endif
