// Blob I/O: the byte stream behind an image (file, standard stream, pipe,
// gzip or bzip2 file, caller handler, or memory area) and its read, write and
// positioning primitives.
#ifndef QUARLE_BLOB_H
#define QUARLE_BLOB_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "quarle/image_record.h"

struct gzFile_s;
// A file held for a decoder that reads from memory, brought in block by block
// as the reads reach it (quarle/blob_file.cpp).
struct BlobFileArea;

enum StreamType
{
  UndefinedStream = 0,
  FileStream = 1,
  StandardStream = 2,
  PipeStream = 3,
  GzipStream = 4,
  BzipStream = 5,
  HandlerStream = 6,
  MemoryStream = 7
};

// Mode of OpenBlob; each stands for a C mode text ("r", "rb", "w", "wb", "w+b");
// any other value reads as "r".
enum BlobMode
{
  UndefinedBlobMode = 0,
  ReadBlobMode = 1,
  ReadBinaryBlobMode = 2,
  WriteBlobMode = 3,
  WriteBinaryBlobMode = 4,
  IOBinaryBlobMode = 5
};

// The open handle of a blob; the member in use follows the stream type.
union BlobFile
{
  std::FILE *stdio; // FileStream, StandardStream, PipeStream
  gzFile_s *gzip;   // GzipStream
  void *bzip;       // BzipStream
};

struct BlobInfo
{
  std::size_t length;  // bytes held by a memory blob (high-water mark of writes)
  std::size_t extent;  // capacity of the memory area (the area has one byte more)
  std::size_t quantum; // growth step, doubled before each growth by a write
  unsigned int mapped; // the area is a read-only view of a file
  // The area holds a regular file opened for reading, brought in as the reads
  // reach it (see LoadBlobBytes); null for every other area. Like a mapped
  // view it is never written or grown, and it goes back when the blob is
  // detached. Of such an area, the bytes from the position up to length are
  // in memory; GetBlobExtent gives the size of the file.
  BlobFileArea *file_area;
  unsigned int eof;
  SignedSize offset;   // position in a memory blob
  SignedSize size;     // size of the source, taken at open and close
  unsigned int exempt; // stream or area belongs to someone else
  unsigned int status; // an error was met
  int error_number;    // the system's error of the first write that failed, else 0
  StreamType type;
  BlobFile file;
  StreamHandler stream;
  unsigned char *data;
  // The area was allocated by this layer when a foreign area had to grow: it
  // is resized in place and freed when the blob closes.
  unsigned int owned;
  // Opened in a read mode: a seek past the end only moves the position.
  unsigned int read_only;
  // A write to a regular file goes to a new file beside it (temporary_path)
  // that replaces target_path when the blob closes after a successful write
  // and is removed otherwise. Both null for every other blob; owned. The
  // write's folder and descriptors are held in replacement (owned).
  char *target_path;
  char *temporary_path;
  struct FileReplacement *replacement;
  // The target has other names (hard links): the new file is copied into it
  // (through the descriptor opened when the write began) rather than renamed
  // over it.
  unsigned int copy_back;
  // A write to a pipe, a FIFO or a socket, whatever its name, holds SIGPIPE
  // back in its thread (BeginPipeWrite) until the blob closes.
  unsigned int pipe_write;
  // The severity in the opening image's exception record when the write
  // began: an error recorded after it fails the write.
  ExceptionType write_severity;
  // The encoder failed (MarkBlobWriteFailed), whatever the image's record
  // already held: the close keeps the file it would have replaced. After the
  // close of a write to a regular file: set when the close kept the old file
  // for a failure of the write (not of the stream, which status tells).
  unsigned int write_failed;
  // CountProgressStops when the write began: a stop the progress hook asked
  // for during the write fails it too.
  std::uint64_t write_stops;
  // A write to a stream that may stall (a pipe, a FIFO, a socket) goes
  // through a C stream of the blob's own (file.stdio) whose writes take what
  // the stream has room for and wait for the reader only while it makes
  // progress within the time limit; the stream the blob opened is kept here
  // and comes back at the close. Null otherwise; owned.
  struct StallGuard *stall_guard;
  // The write waited for its stream (a FIFO nobody opened, a reader that took
  // nothing) until the time limit, and failed: set from then until the next
  // write opens the blob.
  unsigned int timed_out;
  SemaphoreInfo *semaphore;
  long reference_count;
  unsigned long signature;
};

// Growth step of a new or attached memory blob.
constexpr std::size_t BlobQuantum = 65541;

// Zeroes the record and sets quantum, reference count 1 and the signature.
void GetBlobInfo(BlobInfo *blob);
// A new record copying blob's fields (or fresh for null) with count 1 and no
// lock; allocation failure takes the fatal path.
BlobInfo *CloneBlobInfo(const BlobInfo *blob);
// Adds one reference under the record's lock; returns the record.
BlobInfo *ReferenceBlob(BlobInfo *blob);
// Drops one reference of the image's blob; at zero closes what is still open,
// frees the record and nulls image->blob.
void DestroyBlobInfo(Image *image);

// Makes the record a memory blob over data (length bytes). The area stays its
// owner's: when a write must grow it, the bytes move into an area of our own.
void AttachBlob(BlobInfo *blob, const void *data, std::size_t length);
// Gives back a file's area (mapped, or read into memory) and forgets the
// stream or area (nothing else is freed).
void DetachBlob(BlobInfo *blob);
// The memory area and the stream type of the image's blob.
unsigned char *GetBlobStreamData(const Image *image);
StreamType GetBlobStreamType(const Image *image);
// The descriptor of the file a FileStream blob reads or writes, or -1 for
// any other blob.
int GetBlobFileDescriptor(const Image *image);
// Whether the blob is a C stream blob opened on file (also when its writes go
// through a stream of its own: see BlobInfo::stall_guard).
bool IsBlobOnStream(const Image *image, std::FILE *file);

// How the format of a tag reads its blob, as its registration record says:
// whether it reads from memory, and whether its decoder reads the file front
// to back, nearly all of it (a file held in memory for it then takes pooled
// pages, and a small file is read whole).
struct BlobSupport
{
  bool from_memory = false;
  bool sequential = false;
};

// Asked by OpenBlob before it holds a file in memory: start-up installs the
// format registry's answer (GetFormatBlobSupport). Without one no file is
// held. Answers the previous query.
using BlobSupportQuery = BlobSupport (*)(const char *format, ExceptionInfo *exception);
BlobSupportQuery SetBlobSupportQuery(BlobSupportQuery query);

// Opens the image's blob: the options' memory area or stream handler, "-" for
// standard input or output, "|command", else the image's file name (gzip and
// bzip2 by name or content; scene patterns and separate-file names when
// writing; a file of more than 65536 bytes read for a format that reads from
// memory becomes a memory blob over a file area, brought in as it is read, see
// OpenFileArea in quarle/blob_file.cpp). A name that begins with "|" is started as a command: only
// a name the caller gave may reach here in that form (see CopyDataFileName). Returns true when a
// stream is open; a failed open is recorded as FileOpenError "UnableToOpenFile" in the image's
// exception record.
[[nodiscard]] bool OpenBlob(const ImageInfo *image_info, Image *image, BlobMode mode);
// Turns stream errors into the status flag and closes what is not exempt; the
// caller's C stream (ImageInfo::file) is flushed after a write and let go of,
// open.
// A write to a regular file replaces it only when it succeeded: no stream
// error, no error recorded in the image's record since the open, no stop asked
// by the progress hook, and no MarkBlobWriteFailed.
void CloseBlob(Image *image);
// Marks the write through the image's blob (shared by the frames of a list)
// as failed, for an encoder about to close it and answer false: the close then
// removes the new file and leaves a file of that name as it was, even when
// the image's exception record already held an error as severe as the
// encoder's. The mark lasts until the next OpenBlob, and the dispatch
// (WriteImage) reads it after the encoder; status is left to the stream.
// Nothing for a closed blob.
void MarkBlobWriteFailed(Image *image);

// A regular file opened once for one read: format detection reads its first
// bytes through Open, and the first OpenBlob that reads the same name with the
// same options (the decoder's) takes the descriptor over instead of opening
// the name again. A descriptor no blob took is closed when the scope ends.
// Scopes nest (a decoder that reads another file); each thread has its own.
class FileReadScope
{
public:
  explicit FileReadScope(const ImageInfo *image_info);
  ~FileReadScope();
  FileReadScope(const FileReadScope &) = delete;
  FileReadScope &operator=(const FileReadScope &) = delete;
  // Opens filename when it names a regular file and reads up to length of its
  // first bytes into head; returns the count read, or -1 (nothing then held)
  // when the name is no regular file or cannot be opened or read.
  SignedSize Open(const char *filename, unsigned char *head, std::size_t length);
  // Closes the descriptor still held: the decoder then opens the name itself.
  void Close();
  // Whether a descriptor is held (opened and not yet taken).
  bool IsOpen() const { return file_ != -1; }
  // The descriptor for an OpenBlob of image_info reading filename, taken out
  // of the innermost scope of this thread; -1 when it holds none for them.
  static int Take(const ImageInfo *image_info, const char *filename);

private:
  const ImageInfo *image_info_;
  FileReadScope *outer_;
  int file_ = -1;
  char filename_[MaxTextSize] = "";
};

// A write sent into a file of the caller's: while the scope lasts, every
// OpenBlob that writes through blob (the record the frames of an image, and
// the copies an encoder makes of them, share) writes into file, emptied
// first, instead of opening the image's name, which the frames keep (a
// format that records its file name records the one they were given). The
// dispatch gives an encoder that seeks in what it writes a temporary file so,
// in place of a stream that cannot seek, and passes the bytes on after.
// Scopes nest; each thread has its own. file stays the caller's to close.
class BlobWriteScope
{
public:
  BlobWriteScope(const BlobInfo *blob, int file);
  ~BlobWriteScope();
  BlobWriteScope(const BlobWriteScope &) = delete;
  BlobWriteScope &operator=(const BlobWriteScope &) = delete;
  // Whether the innermost scope of this thread is for blob; then *file is a
  // new descriptor of the emptied file for an OpenBlob writing through it, or
  // -1 (errno set) when the file cannot be emptied or duplicated.
  static bool Take(const BlobInfo *blob, int *file);

private:
  const BlobInfo *blob_;
  int file_;
  BlobWriteScope *outer_;
};

// While a list is written (WriteImages), a pipe, FIFO or socket that took
// nothing within the time limit for one frame fails the writes of the later
// frames to it at once, instead of holding each for the limit again. Scopes
// nest; each thread has its own.
class StalledStreamScope
{
public:
  StalledStreamScope();
  ~StalledStreamScope();
  StalledStreamScope(const StalledStreamScope &) = delete;
  StalledStreamScope &operator=(const StalledStreamScope &) = delete;
  // Records, in the innermost scope of this thread, that the stream open on
  // the file of that device and inode took nothing within the time limit.
  static void Note(std::uint64_t device, std::uint64_t inode);
  // Whether the innermost scope of this thread recorded that stream.
  static bool Holds(std::uint64_t device, std::uint64_t inode);

private:
  StalledStreamScope *outer_;
  bool stalled_ = false;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// Whether OpenBlob writes the file of that name through gzip (".gz", ".Z")
// or bzip2 (".bz2"), streams that cannot seek back.
bool IsCompressedFileName(const char *filename);

// Copies a file name taken from data (a list file, a file's contents) into a
// buffer of MaxTextSize bytes so that it only ever names a plain file: a "|"
// or "@" at its start, or right after its format prefixes ("gif:|cmd"), gets
// "./" in front, so that the name is never run as a command or read as a list
// file, whatever prefixes the dispatch strips. True when the name was
// guarded so (it would have run a command or read a list file). A name that
// does not fit the buffer whole is never cut: the buffer is left empty, with
// FileNameTooLong recorded in exception when one is given.
bool CopyDataFileName(char *filename, const char *name, ExceptionInfo *exception = nullptr);

// In place: replaces the first "%d" or "%0<width>d" (width at most 32) of the
// name with the scene number and keeps every other character, so that a name
// is never used as a printf format. True when a conversion was replaced.
bool ApplyScenePattern(std::string *name, unsigned long scene);
// The same in a name of MaxTextSize bytes. A name the number makes longer than
// the field holds is never cut (its first 2052 characters name another file):
// it becomes empty, FileNameTooLong is recorded in exception (when given), and
// the answer is true (there was a conversion).
bool ApplyScenePattern(char *name, unsigned long scene, ExceptionInfo *exception = nullptr);

// The name the image is written under, into a buffer of MaxTextSize bytes: its
// name with the scene pattern filled with its index in its list; when separate
// is set (each frame in a file of its own) and a frame of a list has a name
// without a pattern, ".<index>" is appended. A name of a stream already open
// ("-", "/dev/stdout", "/dev/fd/1", ...: StreamNameDescriptor) keeps its name:
// the frames go one after another into the stream. True when that number was
// appended. A name that the pattern or the number makes longer than the field
// holds is never cut: filename is left empty, FileNameTooLong is recorded in
// exception (when given), and the answer is false.
bool FormatFrameFileName(const Image *image, bool separate, char *filename,
                         ExceptionInfo *exception = nullptr);

// The descriptor a name of a stream this process has open stands for in a
// write: "-" and "/dev/stdout" standard output (1), "/dev/stderr" standard
// error (2), "/dev/fd/N" and "/proc/self/fd/N" the descriptor N (up to nine
// digits, whether open or not); -1 for every other name. Such a name names no
// file: a write neither makes one under it nor beside it.
int StreamNameDescriptor(const char *filename);
// Whether descriptor file is open for writing (not only for reading, nor as
// a path alone); false with errno EBADF when it is not. A write to a stream
// already open asks this before it opens anything of its own, which would
// otherwise take a closed number and be taken for the stream.
bool IsWritableDescriptor(int file);
// Whether a write under filename goes into a stream rather than a file of its
// own: a name of a stream already open (StreamNameDescriptor), or a name that
// leads to a character device ("/dev/null", a terminal). The frames of a list
// follow one another in it, and no file is ever named after it or made
// beside it.
bool IsStreamName(const char *filename);

// Reads up to count bytes; returns the number stored.
std::size_t ReadBlob(Image *image, std::size_t count, void *data);
namespace detail
{
int ReadBlobByteFromStream(Image *image);
std::size_t WriteBlobByteToStream(Image *image, unsigned char value);
// Whether the C stream holds bytes read ahead of its position, which a read
// takes without asking the system (true where the C library does not tell).
inline bool HasReadAhead(std::FILE *file)
{
#ifdef __GLIBC__
  return file->_IO_read_ptr < file->_IO_read_end;
#else
  (void)file;
  return true;
#endif
}
} // namespace detail
// The next byte as 0..255, or -1 at the end of data.
inline int ReadBlobByte(Image *image)
{
  BlobInfo *blob = image->blob;
  if (blob->type == MemoryStream)
  {
    if (static_cast<std::uint64_t>(blob->offset) < blob->length)
      return blob->data[blob->offset++];
    if (blob->file_area != nullptr)
      return detail::ReadBlobByteFromStream(image);
    blob->eof = 1;
    return -1;
  }
  // FileStream, StandardStream and PipeStream in one comparison; a stream
  // whose buffer is spent may have to wait for its next bytes.
  if (static_cast<unsigned>(blob->type) - FileStream <= PipeStream - FileStream &&
      detail::HasReadAhead(blob->file.stdio))
    return getc_unlocked(blob->file.stdio);
  return detail::ReadBlobByteFromStream(image);
}
// Integers of either byte order; all ones when not even one byte was read
// (missing bytes of a short read count as zero).
std::uint16_t ReadBlobLSBShort(Image *image);
std::uint16_t ReadBlobMSBShort(Image *image);
std::uint32_t ReadBlobLSBLong(Image *image);
std::uint32_t ReadBlobMSBLong(Image *image);
// Reads one line (ended by LF or CR, which is not kept) of at most
// MaxTextSize - 1 characters into string; null at the end of data.
char *ReadBlobString(Image *image, char *string);

// Writes count bytes; returns the number written.
std::size_t WriteBlob(Image *image, std::size_t count, const void *data);
// Writes the low 8 bits; returns 1 when written, else 0.
inline std::size_t WriteBlobByte(Image *image, long value)
{
  BlobInfo *blob = image->blob;
  const auto offset = static_cast<std::uint64_t>(blob->offset);
  if (blob->type == MemoryStream && offset + 1 < blob->extent && offset <= blob->length &&
      !blob->mapped && blob->file_area == nullptr)
  {
    blob->data[offset] = static_cast<unsigned char>(value);
    blob->offset++;
    if (offset == blob->length)
      blob->length++;
    return 1;
  }
  return detail::WriteBlobByteToStream(image, static_cast<unsigned char>(value));
}
// Integer writers; each returns the bytes written (0 to 2, or 0 to 4).
std::size_t WriteBlobLSBShort(Image *image, unsigned long value);
std::size_t WriteBlobMSBShort(Image *image, unsigned long value);
std::size_t WriteBlobLSBLong(Image *image, unsigned long value);
std::size_t WriteBlobMSBLong(Image *image, unsigned long value);
// Writes the text without its NUL; returns the bytes written.
std::size_t WriteBlobString(Image *image, const char *string);

// A memory blob over a file (file_area set) holds in memory only the blocks
// its reads have reached. LoadBlobBytes brings the file's bytes from start up
// to end in (clipped at the end of the file), each block charged as working
// memory and the time limit asked before it, and sets length to the end of
// the bytes held from the position on. A file found shorter than when it was
// opened ends there: its blocks read as the file holds them, and the reads
// find the end of data. True when every byte asked for is held or lies past
// the end; false, with ResourceLimitError "TimeLimitExceeded" or
// "MemoryAllocationFailed", or CorruptImageError "UnableToReadImageData",
// recorded in the image's exception, when a block could not come in; the
// blocks missing are measured against the memory limit first, so a range that
// cannot all be held brings nothing in. Every other blob holds all its
// bytes: true.
bool LoadBlobBytes(Image *image, std::size_t start, std::size_t end);
// Copies the count bytes at offset at of a memory blob into bytes without
// moving its position: from the area where it holds them, else (a file
// area) straight from the file, leaving its blocks as they are, so that a
// decoder that looks ahead at a few bytes (chunk headers) does not bring in
// the blocks around them. False, with the reason recorded as LoadBlobBytes
// records it, when they cannot all be had.
bool PeekBlobBytes(Image *image, std::size_t at, std::size_t count, unsigned char *bytes);
// Gives back the memory of the blocks of a file area that lie wholly before
// position (the decoder has read past them); a later read of them brings them
// in again. Nothing for any other blob.
void DiscardBlobBytes(Image *image, std::size_t position);
// The bytes a memory blob stands for: length, or the size of the file behind
// a file area (as opened, or as found when a read met its end early).
std::size_t GetBlobExtent(const BlobInfo *blob);
// The bytes the blob layer has read from files held in memory for their
// decoders (file areas and small files read whole) since the process began,
// for every thread: what a read or a ping fetched is the difference.
std::uint64_t GetBlobFileBytesRead();
// Whether the image's blob is a view of a file (mapped, or a file area):
// memory whose pages come in as they are read.
bool IsBlobFileView(const Image *image);
// Whether what the image's open blob reads can be read again from its start:
// a memory area, or a C stream over a file that seeks (not a command's
// output, a pipe or FIFO, a socket or a terminal, named as a file or not).
bool IsBlobRewindable(const Image *image);

// Moves the position (whence 0 start, 1 current, 2 end); returns the new
// position or -1.
SignedSize SeekBlob(Image *image, SignedSize offset, int whence);
// The position, or -1 for streams without one.
SignedSize TellBlob(const Image *image);
// Updates and returns the end-of-data flag.
bool EOFBlob(Image *image);
// Size of the data source (0 for streams without one).
SignedSize GetBlobSize(const Image *image);
// Flushes the stream; returns the flush call's result (0 on success).
int SyncBlob(Image *image);

// Maps length bytes of descriptor file from offset; null on failure.
void *MapBlob(int file, MapMode mode, SignedSize offset, std::size_t length);
// Unmaps an area from MapBlob; returns true on success.
bool UnmapBlob(void *map, std::size_t length);

// How a copy into an existing file ended.
enum class CopyOutcome
{
  Copied,     // the target holds the new bytes
  TargetKept, // nothing was copied: the target holds its old bytes
  TargetCut   // the copy failed part way: the target holds neither
};

// Copies the whole of the file open on source into the existing file open
// (for reading and writing) on target: its links, owner and permissions stay;
// errno says why for any outcome but Copied. Copies into one file hold a lock
// meanwhile (an open file description's lock, which no flock touches), so
// writers copying into one file at once each leave one whole copy; another
// process's record lock on the file is waited for only up to the time limit
// (EAGAIN when the file stays locked), the caller's own open file
// description's lock not at all (EDEADLK), nor one whose owner cannot be told
// (ENOLCK: no /proc, or no descriptor left to look). A termination signal
// that comes meanwhile waits until the copy has ended. Room for
// the new bytes is reserved before an old byte is touched (where the file
// system has no reservation, past the old end first and into the old file's
// holes with zeros): a disk without room, or a file-size limit, leaves the
// target as it was. A failure before any old byte was written over gives the
// target its old size back (TargetKept). When entry is given (the source's
// name), the source is removed once the copy has ended, or, when the copy cut
// the target (the new picture is then whole nowhere else), given the name
// entry->keep_as where that is free (entry->renamed says so): before a
// termination signal that came meanwhile is let through, so a process it ends
// leaves no copy of the picture unnamed or hidden; the handler's record of the
// source is dropped then too, so that the handler does not remove a kept one.
struct CopySource
{
  int folder;          // the folder of the names, or AT_FDCWD
  const char *name;    // the source's name
  const char *keep_as; // its name when kept, or null to keep it under name
  int record;          // the handler's record of the source (FileRecordOnSignal), or -1
  bool renamed;        // set: it was kept under keep_as
};
CopyOutcome CopyIntoFile(int source, int target, CopySource *entry = nullptr);

// Reverse the bytes of every 32-bit (16-bit) word of data in place; a shorter
// tail is left alone.
void SwapLongBytes(void *data, std::size_t length);
void SwapShortBytes(void *data, std::size_t length);

#endif
