// What the blob's streams (blob.cpp) share with its file road (blob_file.cpp):
// a regular file read by name, held in memory for its decoder; with the
// replacement of a file by a write (blob_replace.cpp); and with the writes to
// streams that may stall (blob_stall.cpp).
#ifndef QUARLE_BLOB_PRIVATE_H
#define QUARLE_BLOB_PRIVATE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

#include "quarle/base_types.h"

struct BlobInfo;
struct ExceptionInfo;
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

// Opens a new file beside filename for a write that must not harm an existing
// file of that name until it is complete: a descriptor open for writing, its
// path in blob->temporary_path, the path of the file it replaces in
// blob->target_path, and the folder and descriptors the write works through
// in blob->replacement. A symbolic link is followed by the kernel; the file
// it leads to is replaced beside itself, so that the link stays a link; a
// link whose file does not exist yet makes that file. -1 (and nothing
// recorded) with *direct set when the name leads to something other than a
// regular file (a device, a pipe), a file that does not exist yet whose
// folder takes no new file, or a name that cannot be looked at: the caller
// then writes the name directly. -1 with *direct clear and the reason
// recorded in image's exception (FileOpenError "UnableToOpenFile") when an
// existing regular file cannot be replaced (its folder takes no new file, nor
// the temporary folder, which the reason then names; it cannot be opened for
// the copy a file with other names takes, or its lease was not given up in
// time; no descriptor is left for the copy) or a link cannot be followed
// (ELOOP, or EACCES where the kernel refuses it): writing over it instead
// would leave a partial file when the write fails, so the caller fails.
int OpenReplacementFile(Image *image, const char *filename, bool *direct);
// Ends a write begun by OpenReplacementFile: the new file replaces the target
// when the write succeeded and the target's entry is still the file the write
// began with, and is removed otherwise. A target the new bytes are copied
// into (one with other names, or one whose folder takes no new file) gets
// them through the descriptor opened at the start, while its entry still
// leads to it or, for a file with other names, one of them is left; when no
// name leads to it any more the write fails and the new file is kept under
// the name the error's description gives. Records why that failed; true when
// the target now holds the new file. A copy that fails part way keeps the new
// file beside the cut target, under the name the error's description gives,
// and says that the target's names hold a damaged picture.
bool FinishReplacementFile(Image *image, bool succeeded);
// Ends a write begun by OpenReplacementFile that will not close: the new file
// is removed and the folder and descriptors given back (the paths stay).
void DiscardReplacementFile(BlobInfo *blob);
// For the names of a stream this process has open ("/dev/stdout",
// "/dev/stderr", "/dev/fd/N", "/proc/self/fd/N"): a new descriptor of that
// stream (written in place, at its position, as a pipe is), or -1 with errno
// when it is not open. -2 for every other name.
int OpenStreamName(const char *filename);

// Opens name relative to folder (AT_FDCWD for the current one) with flags and
// O_NONBLOCK, so that a FIFO's open waits for no writer or reader. A lease
// another process holds on a regular file (as file servers take) holds the
// open until its holder gives it up or the kernel breaks it (the system's
// lease-break time): the open is asked again after short pauses, until the
// time limit, or without a limit until it goes through, as a blocking open
// would. -1 with errno; *leased (when given) is set when the lease was not
// given up within the time limit (errno EWOULDBLOCK).
int OpenPastLease(int folder, const char *name, int flags, bool *leased = nullptr);
// Records that a read of filename stayed held by a lease past the time limit,
// as a read the limit stopped fails (ResourceLimitError "TimeLimitExceeded",
// EWOULDBLOCK), the description saying so.
void RecordLeaseRefusal(ExceptionInfo *exception, const char *filename);
// While a thread writes to a pipe, a FIFO or a socket, SIGPIPE is held back
// in it: a reader that goes away makes the write fail with EPIPE instead of
// ending the process. Writes nest (counted); when the outermost ends, the
// signal a write raised (NoteBrokenPipe) is taken, unless one was pending
// before the write began, and the signal mask is as it was.
void BeginPipeWrite();
// Records that a write of this thread met a reader gone, which raised SIGPIPE
// in it (a write to a socket made with MSG_NOSIGNAL raises none).
void NoteBrokenPipe();
void EndPipeWrite();

// A C stream of the given mode over descriptor file, opened without waiting
// (O_NONBLOCK), whose reads and writes wait again from now on; null with
// errno, the descriptor closed, when that fails.
std::FILE *OpenBlockingStream(int file, const char *type);
// Opens filename for writing as fopen does for the mode type. Under a time
// limit a FIFO nobody reads is waited for only until the limit: null then,
// with blob->timed_out set; without one, for as long as it takes, through the
// signals the caller handles. Null with errno for every other failure.
std::FILE *OpenWriteStream(BlobInfo *blob, const char *filename, const char *type);
// A descriptor of filename opened for writing as OpenWriteStream opens it, for
// a compressed stream: -1 likewise. A pipe, FIFO or socket opened begins a
// pipe write for the blob (blob->pipe_write).
int OpenWriteFile(BlobInfo *blob, const char *filename, const char *type);
// Where a write (mode type) through the C stream blob->file.stdio begins,
// whatever its name. A pipe, a FIFO or a socket begins a pipe write for the
// blob (blob->pipe_write) and gets a C stream of the blob's own
// (blob->stall_guard), whose writes take what the stream has room for and wait
// for the reader while it makes progress within the time limit (without a
// limit, as a plain write does). The bytes the caller's C stream callers (when
// given: the same stream, or standard output or error under another name)
// holds go out first, within the limit too. A sequenced-packet or datagram
// socket is sent messages of 4 KB, which fit its buffer. Every other stream
// is left as it is, after callers, when another, is flushed. A caller's
// stream that is the blob's and is wide-oriented (it takes no bytes)
// is flushed and written through a byte stream of the blob's own over a copy
// of its descriptor, at its position. False, with errno, when that stream
// cannot be made (the blob's stream is then left as it was).
bool GuardStalledStream(BlobInfo *blob, const char *type, std::FILE *callers);
// For a compressed name opened on descriptor file for writing (mode type): a
// pipe, FIFO or socket gets a C stream of the blob's (blob->file.stdio, a
// FileStream) that compresses (bzip2, else gzip, the bytes BZ2_bzdopen and
// gzdopen write) into its guarded stream, held to the time limit; 1 then. 0
// for every other file, left as it is; -1 with errno, the descriptor closed,
// when the stream cannot be made.
int OpenCompressingStream(BlobInfo *blob, int file, const char *type, bool bzip);
// Whether the blob's writes note a reader gone themselves (NoteBrokenPipe):
// those of a guarded stream do.
bool WritesNoteBrokenPipe(const BlobInfo *blob);
// Ends what GuardStalledStream guarded, once the write is done: the bytes still
// buffered go out (or the limit passes), blob->file.stdio is the stream
// opened again, and blob->timed_out says whether the limit passed. False,
// with errno, when a write failed; true for a blob without a guard.
bool EndStallGuard(BlobInfo *blob);
// Ends the blob's pipe write, if one began (the last step of its close).
void EndBlobPipeWrite(BlobInfo *blob);

// The calls a copy into a file with several names makes to reserve room
// (posix_fallocate's answer) and to write (pwrite's); tests replace them to
// refuse a reservation or fail a write. Answers the calls made before.
struct FileCopyCalls
{
  int (*reserve)(int file, off_t offset, off_t length);
  ssize_t (*write_at)(int file, const void *data, std::size_t n, off_t offset);
};
FileCopyCalls SetFileCopyCalls(FileCopyCalls calls);

#endif
