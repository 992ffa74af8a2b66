// What the JPEG module's reader and writer share: the error context handed to
// libjpeg, the buffer and batch sizes, and the encoder's entry.
#ifndef CODERS_JPEG_PRIVATE_H
#define CODERS_JPEG_PRIVATE_H

#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "quarle/image.h"
#include "quarle/log.h"

// Module name of the JPEG module's event-log lines.
inline constexpr const char *kJPEGModule = "coders/jpeg";
// Size of the blob source and destination buffers.
inline constexpr std::size_t kJPEGBufferSize = 8192;
// Rows passed to libjpeg at once: at most this many, and no more than about
// kJPEGBatchBytes of pixels, so that a batch stays in the cache while it is
// converted.
inline constexpr unsigned long kJPEGBatchRows = 32;
inline constexpr std::size_t kJPEGBatchBytes = 256 * 1024;

#define LogJPEG(...) LogEvent(CoderEvent, kJPEGModule, "unknown", __LINE__, __VA_ARGS__)

// Client data of the libjpeg error manager: the image that receives the
// messages, and the recovery point of the running handler.
struct JPEGErrorContext
{
  jpeg_error_mgr manager; // first, so that cinfo->err leads back here
  Image *image;
  std::jmp_buf recovery;
  // Slots of the image's generic-profile table, which the decoder grows
  // geometrically: a file of many small APP segments stays linear.
  unsigned long profile_slots;
};

inline JPEGErrorContext *GetErrorContext(j_common_ptr jpeg_info)
{
  return reinterpret_cast<JPEGErrorContext *>(jpeg_info->err);
}

// Rows of a batch for pictures of this width.
inline unsigned long JPEGBatchRows(unsigned long columns)
{
  const std::size_t rows = kJPEGBatchBytes / (sizeof(PixelPacket) * (columns == 0 ? 1 : columns));
  return rows < 1 ? 1 : (rows > kJPEGBatchRows ? kJPEGBatchRows : static_cast<unsigned long>(rows));
}

// Writes one image as JPEG: true, or false with the reason in the image's record.
bool WriteJPEGImage(const ImageInfo *image_info, Image *image);

#endif
