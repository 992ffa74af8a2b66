// What the TIFF reader and writers share: libtiff handles opened over an
// image's blob, with error and warning handlers of their own.
#ifndef CODERS_TIFF_PRIVATE_H
#define CODERS_TIFF_PRIVATE_H

#include <cstdint>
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

// Records an error of the handle's data as libtiff's own errors are recorded
// (CoderError, the message formatted after the file's name with a final ".",
// module as description).
void RecordTIFFError(TIFF *tiff, ExceptionInfo *exception, const char *module, const char *format,
                     ...) __attribute__((format(printf, 4, 5)));

// The reader's pixel methods (coders/tiff_pixels.cpp), shared with the
// decoder's directory loop.
namespace tiff_detail
{
// The facts of one directory the pixel methods need.
struct TIFFLayout
{
  uint16_t compression = COMPRESSION_NONE;
  uint16_t planar = PLANARCONFIG_CONTIG;
  uint16_t bits = 1;
  uint16_t samples = 1;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t sample_format = SAMPLEFORMAT_UINT;
  uint32_t columns = 0;
  uint32_t rows = 0;
  bool tiled = false;
  bool unmapped = false;   // a read by name that libtiff does not view whole
  bool associated = false; // the colours are premultiplied by the first extra sample
};

// How contiguous samples of 8 or 16 bits become pixels.
struct SampleLayout
{
  unsigned bits;
  unsigned samples; // per pixel, extra samples included
  unsigned colors;  // 1 gray, 3 RGB, 4 CMYK
  bool matte;
  bool white_is_zero;
  bool associated; // the colours are premultiplied by the alpha that follows them
};

enum class ReadResult
{
  Done,
  Failed // reason recorded
};

// PseudoClass data (gray or palette, one sample and maybe alpha, contiguous or
// in planes): indexes into the colormap built from the photometric
// interpretation.
ReadResult ReadColormappedPixels(TIFF *tiff, const TIFFLayout &layout, Image *image,
                                 ExceptionInfo *exception);
// Whether the decoder reads the directory's rows from the blob itself: rows
// of uncompressed 8-bit RGB in contiguous strips of a file read by name that
// libtiff does not view whole.
bool ReadsStripRowsItself(TIFF *tiff, const TIFFLayout &layout, const Image *image);
// 8- or 16-bit gray, RGB or CMYK samples, by scanlines, strips of planes or
// tiles (contiguous or in planes).
ReadResult ReadSamplePixels(TIFF *tiff, const TIFFLayout &layout, const SampleLayout &samples,
                            Image *image, ExceptionInfo *exception);
// Everything else, through libtiff's RGBA interface.
ReadResult ReadRGBAPixels(TIFF *tiff, const TIFFLayout &layout, Image *image,
                          ExceptionInfo *exception);
} // namespace tiff_detail

Image *ReadTIFFImage(const ImageInfo *image_info, ExceptionInfo *exception);
bool WriteTIFFImage(const ImageInfo *image_info, Image *image);
bool WritePTIFImage(const ImageInfo *image_info, Image *image);

#endif
