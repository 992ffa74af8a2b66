// Conversions between images, memory areas and files: decode from bytes,
// encode into a new heap area, read a whole file, write bytes or the rest of a
// stream to a file; and the clip mask decoded from an image's clipping path.
#ifndef QUARLE_CONVERT_BLOB_H
#define QUARLE_CONVERT_BLOB_H

#include <cstddef>

#include "quarle/image.h"

// Decodes the length bytes at data (which stay the caller's: no frame refers to
// them afterwards); the list, or null with the reason in exception.
Image *BlobToImage(const ImageInfo *image_info, const void *data, std::size_t length,
                   ExceptionInfo *exception);
// Reads only the attributes of the frames in the bytes; null with the reason
// in exception.
Image *PingBlob(const ImageInfo *image_info, const void *data, std::size_t length,
                ExceptionInfo *exception);
// The row handler of PingBlob: accepts every row and keeps nothing; answers 1.
std::size_t PingBlobStream(const Image *image, const void *data, const std::size_t length);
// Encodes image in its format tag into a new heap area (free it with
// ReleaseMemory) and gives its length; null with the reason in exception. The
// image's file name is empty afterwards.
void *ImageToBlob(const ImageInfo *image_info, Image *image, std::size_t *length,
                  ExceptionInfo *exception);
// The whole file in a new heap area followed by a NUL (free it with
// ReleaseMemory), its size in *length; null with the reason in exception.
void *FileToBlob(const char *filename, std::size_t *length, ExceptionInfo *exception);
// Writes the bytes to a new file: filename (MaxTextSize bytes) names a file
// that must not exist yet, or is empty and receives the name of a new
// temporary file. True when every byte was written.
[[nodiscard]] bool BlobToFile(char *filename, const void *data, std::size_t length,
                              ExceptionInfo *exception);
// Copies the rest of image's open blob to a new file named as in BlobToFile;
// true when the copy reached the end of the blob.
[[nodiscard]] bool ImageToFile(Image *image, char *filename, ExceptionInfo *exception);

// Makes the image's clipping path (its "8BIM:1999,2998" attribute) its clip
// mask, decoded and negated; false when there is no path, it cannot be decoded
// (the reason is in the image's exception) or its size differs.
[[nodiscard]] bool ClipImage(Image *image);

#endif
