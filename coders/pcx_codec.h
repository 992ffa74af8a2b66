// The PCX codec: ZSoft Paintbrush pages and the multi-page DCX container.
#ifndef CODERS_PCX_CODEC_H
#define CODERS_PCX_CODEC_H

#include <cstddef>

#include "quarle/image.h"

// True when the bytes begin with the DCX magic number 0x3ADE68B1.
bool IsDCX(const unsigned char *magic, const std::size_t length);
// True when the bytes begin with the PCX identifier and version 2 or 5.
bool IsPCX(const unsigned char *magic, const std::size_t length);
// Decodes a PCX file, or every page of a DCX file when the options' tag is
// "DCX": the first frame of a new list, or null with the reason in exception.
Image *ReadPCXImage(const ImageInfo *image_info, ExceptionInfo *exception);
// Encodes image as PCX, or with adjoin the list as DCX; true on success,
// false with the reason in the image's exception record.
bool WritePCXImage(const ImageInfo *image_info, Image *image);

#endif
