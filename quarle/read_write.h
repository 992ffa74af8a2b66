// The read and write dispatch: from a file name (format prefix, extension,
// bracketed frame list or extract geometry, compression suffix) to the format
// registry's decoder or encoder, a decode or encode delegate, and back; and
// the same from and into memory, through a pixel stream, and for delegates.
#ifndef QUARLE_READ_WRITE_H
#define QUARLE_READ_WRITE_H

#include <cstddef>
#include <cstdint>

#include "quarle/image.h"

// Applies the file-name syntax to image_info's file name and format tag. For
// writing it settles adjoin; for reading it detects the format from the first
// 4106 bytes unless an explicit prefix named it, copying standard input, a pipe
// or a caller's FILE to a temporary file first. False when reading and the
// file cannot be opened or copied, and when the file name fills its field with
// no end ("FileNameTooLong"; the reason is in exception); true otherwise.
bool SetImageInfo(ImageInfo *image_info, bool for_writing, ExceptionInfo *exception);
// True when a write to name goes to standard output: "-", "/dev/stdout",
// "/dev/fd/1" or "/proc/self/fd/1", alone or after a format prefix ("ppm:-").
// Answered from the text alone, before SetImageInfo.
bool NamesStandardOutput(const char *name);

// Reads the image list the options name; the caller owns the list. Null with
// the reason in exception (whose severity is cleared first). A file name that
// fills its field with no end is refused ("FileNameTooLong"), as by PingImage,
// ReadStream, WriteImage and WriteImages.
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
// under a reference may not be a text format (TXT, TEXT, LABEL, CAPTION), nor
// a folder listing (VID), nor run a delegate (Ghostscript, the delegate commands). Null with the
// reason in exception.
Image *ReadReferencedImage(const ImageInfo *image_info, const char *name, ExceptionInfo *exception);
// Whether references read from inside files may use text formats and
// delegates; returns the previous setting. Off unless the start-up found
// "QUARLE_UNSAFE_REFERENCES" true.
bool SetUnsafeReferences(bool allow);
// The setting SetUnsafeReferences made.
bool UnsafeReferencesAllowed();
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
// Writes image into exactly the file its name gives, for a file the caller
// made for this one write (a temporary file, a section of a document): a frame
// of a list is written as the first of the frames from it on when the format
// joins frames, else alone, and never under a name numbered for the frame.
// True on success, false with the reason in image's exception.
[[nodiscard]] bool WriteImageExactly(const ImageInfo *image_info, Image *image);
// Writes a list, under filename when it is given (which then becomes
// image_info's and every frame's file name; one longer than the name fields
// hold is refused with "FileNameTooLong" before anything is written); true
// when every write succeeded.
// The frames' errors are reported through the error hooks; the worst goes to
// exception.
[[nodiscard]] bool WriteImages(ImageInfo *image_info, Image *images, const char *filename,
                               ExceptionInfo *exception);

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

// Reads the options' image handing each committed region to handler instead
// of keeping it; the frames (with their attributes), or null with the reason
// in exception.
Image *ReadStream(const ImageInfo *image_info, StreamHandler handler, ExceptionInfo *exception);
// Writes image with every encoded block going to handler; true on success.
[[nodiscard]] bool WriteStream(const ImageInfo *image_info, Image *image, StreamHandler handler);

// Runs the matching delegate's commands (see RunDelegateCommands), first
// writing the image to a temporary file in the format the delegate reads when
// it needs one; 0 when every command ended with status 0, non-zero on any
// failure (the reason is recorded in exception). Each command runs within the
// resource limits (CurrentDelegateLimits): stopped at the time limit
// ("TimeLimitExceeded") or when a file it writes passes the disk limit
// ("DiskLimitExceeded"); a spawned delegate is not waited for.
unsigned int InvokeDelegate(ImageInfo *image_info, Image *image, const char *decode,
                            const char *encode, ExceptionInfo *exception);
// The same with one deadline (DelegateDeadline, 0 for none) shared by the
// commands of this and other calls that make up one read.
unsigned int InvokeDelegateUntil(ImageInfo *image_info, Image *image, const char *decode,
                                 const char *encode, std::int64_t deadline,
                                 ExceptionInfo *exception);

// True when prefix is a single letter that names an existing drive (never on
// this platform).
bool IsFormatPrefixConflict(const char *prefix);
// Whether the glob pattern names a frame range of the file text, so that it
// must not match it ("anim.gif[2]" is that file's third frame, not a character
// class), or a visual directory. Start-up installs it as the glob subimage
// check of quarle/path.h.
bool GlobNamesSubimage(const char *text, const char *pattern);
// Frees the coder lock; for the library teardown.
void DestroyConstitute();

#endif
