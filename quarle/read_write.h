// The read and write dispatch: from a file name (format prefix, extension,
// bracketed frame list or extract geometry, compression suffix) to the format
// registry's decoder or encoder, a decode or encode delegate, and back.
#ifndef QUARLE_READ_WRITE_H
#define QUARLE_READ_WRITE_H

#include "quarle/image.h"

// Applies the file-name syntax to image_info's file name and format tag. For
// writing it settles adjoin; for reading it detects the format from the first
// 4106 bytes unless an explicit prefix named it, copying standard input, a pipe
// or a caller's FILE to a temporary file first. False only when reading and the
// file cannot be opened or copied (the reason is in exception); true otherwise.
bool SetImageInfo(ImageInfo *image_info, bool for_writing, ExceptionInfo *exception);

// Reads the image list the options name; the caller owns the list. Null with
// the reason in exception (whose severity is cleared first).
Image *ReadImage(const ImageInfo *image_info, ExceptionInfo *exception);
// Reads every file named in the "@" list file of image_info's file name and
// appends the lists; null when nothing was read. The words are plain file
// names: they never start a command or name another list file.
Image *ReadImageList(const ImageInfo *image_info, ExceptionInfo *exception);
// Decodes the Base64 text after the first comma of content (as in a data URI)
// and reads the bytes; null with the reason in exception.
Image *ReadInlineImage(const ImageInfo *image_info, const char *content, ExceptionInfo *exception);
// Reads the image that a name taken from data refers to (a drawing's "image"
// statement): inline "data:" content, else a plain file. A name that would
// run a command or read a list file is refused, and so is a file that a
// reference being read on this thread already names, or a chain of more than
// 8 references. Unless SetUnsafeReferences allows them, whatever is read
// under a reference may not be a text format (TXT, TEXT, LABEL, CAPTION) nor
// run a delegate (Ghostscript, the delegate commands). Null with the reason
// in exception.
Image *ReadReferencedImage(const ImageInfo *image_info, const char *name, ExceptionInfo *exception);
// Whether references read from inside files may use text formats and
// delegates; returns the previous setting. Off unless the start-up found
// "QUARLE_UNSAFE_REFERENCES" true.
bool SetUnsafeReferences(bool allow);
// Reads "QUARLE_UNSAFE_REFERENCES"; part of the library's start-up.
void InitializeReferencePolicy();
// Every delegate asks here before it starts: false, with DelegateError
// "ReferenceMayNotRunADelegate" recorded, while this thread reads a reference
// under the default policy; true otherwise.
bool MayRunDelegate(const char *delegate, ExceptionInfo *exception);
// Reads only the attributes of the frames (no pixels are kept); null with the
// reason in exception.
Image *PingImage(const ImageInfo *image_info, ExceptionInfo *exception);

// Writes image (with adjoin, the list from image on) to the file the image's
// name says; true on success, false with the reason in image's exception.
[[nodiscard]] bool WriteImage(const ImageInfo *image_info, Image *image);
// Writes a list, under filename when it is given (which then becomes
// image_info's and every frame's file name); true when every write succeeded.
// The frames' errors are reported through the error hooks; the worst goes to
// exception.
[[nodiscard]] bool WriteImages(ImageInfo *image_info, Image *images, const char *filename,
                               ExceptionInfo *exception);

// True when prefix is a single letter that names an existing drive (never on
// this platform).
bool IsFormatPrefixConflict(const char *prefix);
// Frees the coder lock; for the library teardown.
void DestroyConstitute();

#endif
