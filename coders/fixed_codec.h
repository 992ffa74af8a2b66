// Decoders, encoders and magic tests of the small fixed-layout coders: DPX,
// AVS, ART, VICAR, MTV and FITS.
#ifndef CODERS_FIXED_CODEC_H
#define CODERS_FIXED_CODEC_H

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quarle/image.h"

Image *ReadDPXImage(const ImageInfo *image_info, ExceptionInfo *exception);
bool WriteDPXImage(const ImageInfo *image_info, Image *image);
bool IsDPX(const unsigned char *magic, std::size_t length);
Image *ReadAVSImage(const ImageInfo *image_info, ExceptionInfo *exception);
bool WriteAVSImage(const ImageInfo *image_info, Image *image);
Image *ReadARTImage(const ImageInfo *image_info, ExceptionInfo *exception);
Image *ReadVICARImage(const ImageInfo *image_info, ExceptionInfo *exception);
bool WriteVICARImage(const ImageInfo *image_info, Image *image);
bool IsVICAR(const unsigned char *magic, std::size_t length);
Image *ReadMTVImage(const ImageInfo *image_info, ExceptionInfo *exception);
bool WriteMTVImage(const ImageInfo *image_info, Image *image);
Image *ReadFITSImage(const ImageInfo *image_info, ExceptionInfo *exception);
bool WriteFITSImage(const ImageInfo *image_info, Image *image);
bool IsFITS(const unsigned char *magic, std::size_t length);

// The decimal number at the start of text (digits only). False when text does
// not start with a digit or the number does not fit in 64 bits; a header
// value that overflows is refused, never wrapped.
inline bool ParseHeaderDecimal(std::string_view text, std::uint64_t *value)
{
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end != text.data();
}

#endif
