// Data of another format carried inside a file (a JPEG stream in a picture, a
// PostScript block in a drawing, a slide in a package): cut out of the blob,
// written to a temporary file and decoded as the format named, never as the
// format its bytes look like.
#ifndef CODERS_EMBEDDED_IMAGE_H
#define CODERS_EMBEDDED_IMAGE_H

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "quarle/image.h"

// The next length bytes of the blob, fewer when the data end first; memory
// grows only with what is read, so a length from a header cannot make a large
// block out of a short file.
std::vector<unsigned char> ReadBlobPart(Image *image, std::uint64_t length);

// Writes the parts, in order, to a new temporary file and reads it with a copy
// of image_info (no blob or stream, the whole scene range) as format tag. The
// list, or null: when the temporary file could not be made or written,
// *file_failure names why ("UnableToCreateTemporaryFile", "UnableToWriteFile")
// and exception is untouched; otherwise *file_failure is null and the
// decoder's reasons are in exception. The file is removed before the return.
Image *ReadEmbeddedImage(const ImageInfo *image_info, const char *tag,
                         std::initializer_list<std::span<const unsigned char>> parts,
                         ExceptionInfo *exception, const char **file_failure);

#endif
