// Decoders and encoders of the headerless raw modules (GRAY, RGB, CMYK, YUV,
// UYVY, MONO, MAP); each takes its size from the options.
#ifndef CODERS_RAW_CODEC_H
#define CODERS_RAW_CODEC_H

#include "quarle/image.h"

Image *ReadGRAYImage(const ImageInfo *image_info, ExceptionInfo *exception);
bool WriteGRAYImage(const ImageInfo *image_info, Image *image);
Image *ReadRGBImage(const ImageInfo *image_info, ExceptionInfo *exception);
bool WriteRGBImage(const ImageInfo *image_info, Image *image);
Image *ReadCMYKImage(const ImageInfo *image_info, ExceptionInfo *exception);
bool WriteCMYKImage(const ImageInfo *image_info, Image *image);
Image *ReadYUVImage(const ImageInfo *image_info, ExceptionInfo *exception);
bool WriteYUVImage(const ImageInfo *image_info, Image *image);
Image *ReadUYVYImage(const ImageInfo *image_info, ExceptionInfo *exception);
bool WriteUYVYImage(const ImageInfo *image_info, Image *image);
Image *ReadMONOImage(const ImageInfo *image_info, ExceptionInfo *exception);
bool WriteMONOImage(const ImageInfo *image_info, Image *image);
Image *ReadMAPImage(const ImageInfo *image_info, ExceptionInfo *exception);
bool WriteMAPImage(const ImageInfo *image_info, Image *image);

#endif
