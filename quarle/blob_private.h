// What the blob's streams (blob.cpp) share with its file road (blob_file.cpp):
// a regular file read by name, held in memory for its decoder; and with the
// replacement of a file by a write (blob_replace.cpp).
#ifndef QUARLE_BLOB_PRIVATE_H
#define QUARLE_BLOB_PRIVATE_H

#include <cstddef>

#include "quarle/base_types.h"

struct BlobInfo;
struct Image;
struct ImageInfo;

// Files at least this large are held in memory for formats that read from
// memory; smaller ones are read through the C stream's buffer.
constexpr SignedSize MinimumMapSize = 65537;

// A mapped view or a file area: never written or grown.
bool IsFileArea(const BlobInfo *blob);

// Reads a small file (under MinimumMapSize bytes) whole into a heap area of
// the blob's own: one call, where the C stream would take several besides a
// status call for every size the decoder asks. Like the C stream it was, the
// area lets a seek pass its end.
bool ReadSmallFile(BlobInfo *blob, int file, std::size_t size);
// Makes the blob a memory blob over the regular file open on descriptor file
// (size bytes, MinimumMapSize or more), brought in block by block as it is
// read; sequential when its decoder reads it front to back. False, with
// nothing attached, when no area can be reserved.
bool OpenFileArea(const ImageInfo *image_info, BlobInfo *blob, int file, std::size_t size,
                  bool sequential);
// Gives the area, its descriptor and its charge back.
void ReleaseFileArea(BlobInfo *blob);
// Sets a file area's length from its position.
void UpdateHeldLength(BlobInfo *blob, std::size_t at_least = 0);
// ReadBlobMemory of a memory blob over a file area: what is held is copied,
// a stretch of 64 KB or more that is not is read from the file straight into
// data (the area holds only what a decoder reads in small pieces), and a
// shorter one is brought into the area first.
std::size_t ReadFileAreaMemory(Image *image, unsigned char *data, std::size_t n);

// Opens a new file beside filename for a write that replaces the file of that
// name once it is complete (blob_replace.cpp says how); -1 with *direct set
// when the caller writes the name directly instead, with it clear (and errno
// saying why) when the write fails.
int OpenReplacementFile(BlobInfo *blob, const char *filename, bool *direct);
// Ends a write begun by OpenReplacementFile: true when the target now holds
// the new file; records why not otherwise.
bool FinishReplacementFile(Image *image, bool succeeded);

#endif
