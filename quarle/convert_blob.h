// Conversions between files and memory: read a whole file, write bytes or the
// rest of a stream to a new file. Images decoded from or encoded into memory
// are read and written by the read and write dispatch (read_write.h).
#ifndef QUARLE_CONVERT_BLOB_H
#define QUARLE_CONVERT_BLOB_H

#include <cstddef>
#include <cstdint>

#include "quarle/image.h"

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
// Appends the bytes of the file at path to image's open blob; false when a
// read or a write came short.
[[nodiscard]] bool CopyFileToBlob(const char *path, Image *image);
// The same for the file open on descriptor file, read from its start: at
// most limit bytes (a copy whose source grows meanwhile ends there).
[[nodiscard]] bool CopyFileToBlob(int file, Image *image, std::int64_t limit = INT64_MAX);

#endif
