// The libwmf path of the Windows metafile readers, shared by the WMF and
// WMFWIN32 tags.
#ifndef CODERS_WMF_READER_H
#define CODERS_WMF_READER_H

#include "quarle/error.h"
#include "quarle/image.h"

// Reads the old or placeable Windows metafile in image's open blob (at its
// start) onto a canvas; the image, or null after the decoder failure protocol
// (the blob closed, the image destroyed).
Image *ReadWMFFromBlob(const ImageInfo *image_info, Image *image, ExceptionInfo *exception);

#endif
