// What the read dispatch (read_write.cpp) shares with the write dispatch
// (write_dispatch.cpp): the coder lock around an encoder, and the handling of
// the records and streams that reads and writes have alike.
#ifndef QUARLE_READ_WRITE_PRIVATE_H
#define QUARLE_READ_WRITE_PRIVATE_H

#include <cstdio>
#include <string>

struct ExceptionInfo;
struct Image;
struct ImageInfo;
struct QuarleInfo;

// Adds what source records to destination (the worse severity wins).
void MergeException(ExceptionInfo *destination, const ExceptionInfo *source);
// Runs the encoder on the image's own stream, under the coder lock when the
// coder is not thread-safe.
bool EncodeInPlace(const QuarleInfo *quarle_info, const ImageInfo *write_info, Image *image);
// Closes every blob of the list still open on the caller's stream file.
void ReleaseCallersStream(Image *images, std::FILE *file);
// The format tag and the file name as the caller would write them
// ("XYZ:out.xyz"), or the file name alone when no tag was settled.
std::string FormatAndFileName(const char *format, const char *filename);
// Records that the progress hook stopped a read or a write of filename.
void NameProgressStop(ExceptionInfo *exception, const char *filename);

#endif
