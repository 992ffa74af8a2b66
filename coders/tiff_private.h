// What the TIFF reader and writers share: libtiff handles opened over an
// image's blob, with error and warning handlers of their own.
#ifndef CODERS_TIFF_PRIVATE_H
#define CODERS_TIFF_PRIVATE_H

#include <memory>

#include <tiffio.h>

#include "quarle/image.h"

// Tags some cameras write that libtiff does not know: kept as text.
inline constexpr ttag_t TIFFTagKodak33423 = 33423;
inline constexpr ttag_t TIFFTagKodak36867 = 36867;

struct TIFFCloser
{
  void operator()(TIFF *tiff) const { TIFFClose(tiff); }
};
using TIFFPtr = std::unique_ptr<TIFF, TIFFCloser>;

// Opens a libtiff handle in mode ("r" or "w") over the image's open blob.
// libtiff errors go to exception as CoderError (reason the message with a
// final ".", description libtiff's module), warnings as DelegateWarning; the
// handlers belong to this handle alone, so handles in several threads never
// share a record. Closing the handle leaves the blob open. Null when libtiff
// refuses the data (the reason is then in exception).
TIFFPtr OpenTIFFBlob(Image *image, const char *mode, ExceptionInfo *exception);

Image *ReadTIFFImage(const ImageInfo *image_info, ExceptionInfo *exception);
bool WriteTIFFImage(const ImageInfo *image_info, Image *image);
bool WritePTIFImage(const ImageInfo *image_info, Image *image);

#endif
