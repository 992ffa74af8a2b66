// Blob I/O: opening, reading, writing, positioning and closing the byte stream
// behind an image, over C streams, zlib, libbz2, handlers and memory.
#include "quarle/blob.h"
#include "quarle/blob_private.h"

#include <bzlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/path.h"
#include "quarle/resource.h"
#include "quarle/spawn.h"
#include "quarle/utility.h"

namespace
{
// bzlib's error code for a stream that ended before its end marker.
constexpr int BzipUnexpectedEOF = -7;

// Memory areas at least this large move to a block offered huge pages when
// they grow by an eighth or more (ResizeBlobArea).
constexpr std::size_t LargeAreaSize = std::size_t(8) << 20;

// Reads of a C stream longer than this go in pieces, the time limit asked
// between them: the size of a pipe's buffer.
constexpr std::size_t StreamReadPiece = std::size_t(64) << 10;

// Widest zero-padded scene number a file-name pattern may ask for; the index
// never needs more than 20 digits.
constexpr std::size_t MaxSceneWidth = 32;

bool IsCStream(StreamType type)
{
  return type == FileStream || type == StandardStream || type == PipeStream;
}

const char *BlobModeText(BlobMode mode)
{
  switch (mode)
  {
  case ReadBlobMode:
    return "r";
  case ReadBinaryBlobMode:
    return "rb";
  case WriteBlobMode:
    return "w";
  case WriteBinaryBlobMode:
    return "wb";
  case IOBinaryBlobMode:
    return "w+b";
  default:
    return "r";
  }
}

BlobSupportQuery blob_support_query = nullptr;

// How the format of the options reads its blob; asked before a file is held
// in memory.
BlobSupport FormatBlobSupport(const ImageInfo *image_info, Image *image)
{
  return blob_support_query != nullptr ? blob_support_query(image_info->format, &image->exception)
                                       : BlobSupport{};
}

// Longer than shortest characters and ends in suffix (compared without regard
// to case).
bool HasSuffix(const char *name, const char *suffix, std::size_t shortest)
{
  const std::size_t n = std::strlen(name), m = std::strlen(suffix);
  return n > shortest && n >= m && LocaleCompare(name + n - m, suffix) == 0;
}

// Bytes the C stream's buffer holds past its position; all there could be
// where the C library does not tell.
std::size_t ReadAhead(std::FILE *file)
{
#ifdef __GLIBC__
  return static_cast<std::size_t>(file->_IO_read_end - file->_IO_read_ptr);
#else
  (void)file;
  return SIZE_MAX;
#endif
}

// How many of the wanted bytes a read of the blob's C stream takes without
// waiting for more to arrive; 0 when the time limit passed first (recorded as
// ResourceLimitError "TimeLimitExceeded" naming the stream). A stream that
// may stall (a pipe, a FIFO, a socket, a terminal: all but a regular file of
// known size) is waited on with poll for at most the time the read has left,
// and then asked how much it holds; bytes its buffer holds need no wait, a
// stream with bytes ready is read as it always was (its decoder looks at the
// clock), and without a time limit the read waits as long as the stream does.
std::size_t StreamBytesReady(Image *image, std::size_t wanted)
{
  BlobInfo *blob = image->blob;
  std::FILE *file = blob->file.stdio;
  if (blob->type == FileStream && blob->size > 0)
    return wanted;
  const std::int64_t deadline = TimeLimitDeadline();
  if (deadline == 0)
    return wanted;
  const std::size_t held = ReadAhead(file);
  if (held > 0)
    return std::min(wanted, held);
  // A stream with bytes ready (or at its end) is read as it always was; one
  // that has none yet is waited on until the deadline.
  pollfd watch{fileno(file), POLLIN, 0};
  int ready = poll(&watch, 1, 0);
  while (ready == 0 || (ready < 0 && errno == EINTR))
  {
    const std::int64_t left = deadline - TimeLimitClock();
    if (left <= 0)
    {
      ThrowException(&image->exception, ResourceLimitError, "TimeLimitExceeded", image->filename);
      return 0;
    }
    // Rounded up: the wait ends at the deadline, not a little before it.
    ready = poll(&watch, 1, static_cast<int>(std::min<std::int64_t>(left / 1000000 + 1, INT_MAX)));
  }
  // A stream that cannot be watched is read as it was before.
  if (ready < 0)
    return wanted;
  // A stream at its end, or one that does not say what it holds (a device
  // such as /dev/zero), answers a read at once.
  int available = 0;
  if (ioctl(watch.fd, FIONREAD, &available) == 0 && available > 0)
    return std::min(wanted, static_cast<std::size_t>(available));
  return wanted;
}

void RecordOpenFailure(Image *image)
{
  ThrowSystemException(&image->exception, FileOpenError, "UnableToOpenFile", image->filename,
                       errno);
}

// Opens filename for reading as a C stream. Opening a FIFO waits for a writer:
// the name is opened without waiting, and a writer is awaited only while the
// read has time left (a FIFO nobody writes to ends at the time limit, with
// that reason), after which reads wait for data again. A lease on the file is
// waited for as a write waits for it (OpenPastLease).
std::FILE *OpenReadStream(Image *image, const char *filename, const char *type)
{
  bool leased = false;
  const int file = OpenPastLease(AT_FDCWD, filename, O_RDONLY | O_CLOEXEC, &leased);
  if (file == -1 && leased)
  {
    RecordLeaseRefusal(&image->exception, filename);
    return nullptr;
  }
  if (file == -1)
  {
    RecordOpenFailure(image);
    return nullptr;
  }
  struct stat attributes;
  if (fstat(file, &attributes) == 0 && S_ISFIFO(attributes.st_mode))
  {
    // Until a writer comes, poll sees nothing on a FIFO opened so; once one
    // came, data or its end. Short waits keep the clock in view.
    pollfd watch{file, POLLIN, 0};
    int ready;
    while ((ready = poll(&watch, 1, 100)) == 0 || (ready < 0 && errno == EINTR))
      if (CheckTimeLimit(&image->exception, filename))
      {
        close(file);
        return nullptr;
      }
  }
  std::FILE *stream = OpenBlockingStream(file, type);
  if (stream == nullptr)
    RecordOpenFailure(image);
  return stream;
}

// Makes room for n bytes at the memory blob's position with a fresh area of
// extent + 1 bytes; a foreign area is copied into one of our own and left to
// its owner. On failure the record is detached and false returned.
bool ResizeBlobArea(BlobInfo *blob, std::size_t extent)
{
  std::size_t bytes;
  if (!CheckedAdd(extent, 1, &bytes))
  {
    DetachBlob(blob);
    return false;
  }
  const std::size_t area_bytes = blob->extent + 1;
  if (blob->owned && bytes >= LargeAreaSize &&
      bytes - std::min(bytes, area_bytes) >= area_bytes / 8)
  {
    // A large area that grows by an eighth or more moves to a new block
    // offered huge pages: a resize would copy it into, or fault in, 4 KB pages
    // one at a time. Smaller growths (a seek a few bytes past the end) resize
    // in place, so that the copies stay in proportion to the area.
    auto *area = static_cast<unsigned char *>(AcquireLargeMemory(bytes));
    if (area == nullptr)
    {
      ReleaseMemory(&blob->data);
      blob->owned = 0;
      DetachBlob(blob);
      return false;
    }
    std::memcpy(area, blob->data, std::min(blob->length, bytes));
    ReleaseMemory(&blob->data);
    blob->data = area;
  }
  else if (blob->owned)
  {
    ResizeMemory(&blob->data, bytes);
    if (blob->data == nullptr)
    {
      blob->owned = 0;
      DetachBlob(blob);
      return false;
    }
  }
  else
  {
    auto *area = static_cast<unsigned char *>(AcquireMemory(bytes));
    if (area == nullptr)
    {
      DetachBlob(blob);
      return false;
    }
    if (blob->data != nullptr)
      std::memcpy(area, blob->data, std::min(blob->length, bytes));
    blob->data = area;
    blob->owned = 1;
  }
  blob->extent = extent;
  return true;
}

// Copies n bytes into a memory blob at its position, growing the area when the
// write reaches its extent; returns n, or 0 when the area cannot take them.
std::size_t WriteBlobMemory(BlobInfo *blob, const unsigned char *data, std::size_t n)
{
  if (IsFileArea(blob))
    return 0;
  const auto offset = static_cast<std::size_t>(blob->offset);
  std::size_t end;
  if (!CheckedAdd(offset, n, &end))
    return 0;
  if (end >= blob->extent)
  {
    std::size_t quantum, extent;
    if (!CheckedMultiply(blob->quantum, 2, &quantum) || !CheckedAdd(blob->extent, n, &extent) ||
        !CheckedAdd(extent, quantum, &extent))
      return 0;
    // A position moved past the end by a seek that did not grow the area.
    if (extent <= end && !CheckedAdd(end, quantum, &extent))
      return 0;
    blob->quantum = quantum;
    if (!ResizeBlobArea(blob, extent))
      return 0;
  }
  if (offset > blob->length)
    std::memset(blob->data + blob->length, 0, offset - blob->length);
  std::memcpy(blob->data + offset, data, n);
  blob->offset = static_cast<SignedSize>(end);
  blob->length = std::max(blob->length, end);
  return n;
}

// Copies up to n bytes from a memory blob; sets eof when fewer remain.
std::size_t ReadBlobMemory(BlobInfo *blob, unsigned char *data, std::size_t n)
{
  const auto offset = static_cast<std::uint64_t>(blob->offset);
  const std::size_t available = offset < blob->length ? blob->length - offset : 0;
  const std::size_t count = std::min(n, available);
  if (count != 0)
    std::memcpy(data, blob->data + offset, count);
  blob->offset += static_cast<SignedSize>(count);
  if (count < n)
    blob->eof = 1;
  return count;
}

// Reads the bytes of an integer: per byte from C and gzip streams, in one call
// from bzip2 and memory. Returns the count read.
std::size_t ReadIntegerBytes(Image *image, unsigned char *bytes, std::size_t width)
{
  BlobInfo *blob = image->blob;
  switch (blob->type)
  {
  case MemoryStream:
    return blob->file_area != nullptr ? ReadFileAreaMemory(image, bytes, width)
                                      : ReadBlobMemory(blob, bytes, width);
  case BzipStream:
  {
    const int n = BZ2_bzread(blob->file.bzip, bytes, static_cast<int>(width));
    const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (count < width)
      blob->eof = 1;
    return count;
  }
  default:
    break;
  }
  std::size_t i = 0;
  for (; i < width; i++)
  {
    const int c = ReadBlobByte(image);
    if (c < 0)
      break;
    bytes[i] = static_cast<unsigned char>(c);
  }
  return i;
}

// Writes the bytes of an integer: per byte to C and gzip streams (stopping at
// the first failure), in one call to everything else.
std::size_t WriteIntegerBytes(Image *image, const unsigned char *bytes, std::size_t width)
{
  BlobInfo *blob = image->blob;
  if (!IsCStream(blob->type) && blob->type != GzipStream)
    return WriteBlob(image, width, bytes);
  std::size_t i = 0;
  while (i < width && WriteBlobByte(image, bytes[i]) == 1)
    i++;
  return i;
}

// Drops an area this layer allocated or filled (a foreign or mapped one is
// left alone).
void ReleaseOwnedArea(BlobInfo *blob)
{
  if (blob->owned && !blob->mapped)
    ReleaseMemory(&blob->data);
  blob->owned = 0;
  ReleaseFileArea(blob);
}

// Keeps the system's error number of the first failed write, taken at the
// call that failed.
void NoteWriteError(BlobInfo *blob, int error_number)
{
  if (blob->error_number == 0)
    blob->error_number = error_number;
  // A write of the C library or a compression library to a reader gone
  // raised SIGPIPE (a guarded stream's writes note their own).
  if (error_number == EPIPE && !WritesNoteBrokenPipe(blob))
    NoteBrokenPipe();
}
} // namespace

void GetBlobInfo(BlobInfo *blob)
{
  *blob = BlobInfo{};
  blob->quantum = BlobQuantum;
  blob->reference_count = 1;
  blob->signature = QuarleSignature;
}

BlobInfo *CloneBlobInfo(const BlobInfo *blob)
{
  BlobInfo *clone = new (std::nothrow) BlobInfo;
  if (clone == nullptr)
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed", "UnableToCloneBlobInfo");
  GetBlobInfo(clone);
  if (blob == nullptr)
    return clone;
  *clone = *blob;
  clone->semaphore = nullptr;
  clone->reference_count = 1;
  // Only one record may free an area of ours, and only one finishes a write.
  clone->owned = 0;
  clone->file_area = nullptr;
  clone->target_path = nullptr;
  clone->temporary_path = nullptr;
  clone->replacement = nullptr;
  clone->copy_back = 0;
  clone->pipe_write = 0;
  clone->stall_guard = nullptr;
  return clone;
}

BlobInfo *ReferenceBlob(BlobInfo *blob)
{
  SemaphoreLock lock(&blob->semaphore);
  blob->reference_count++;
  return blob;
}

void DestroyBlobInfo(Image *image)
{
  BlobInfo *blob = image->blob;
  if (blob == nullptr)
    return;
  {
    SemaphoreLock lock(&blob->semaphore);
    if (--blob->reference_count > 0)
      return;
  }
  CloseBlob(image);
  if (blob->mapped)
    UnmapBlob(blob->data, blob->length);
  ReleaseOwnedArea(blob);
  DestroySemaphoreInfo(&blob->semaphore);
  delete blob;
  image->blob = nullptr;
}

void AttachBlob(BlobInfo *blob, const void *data, std::size_t length)
{
  if (blob->data != data)
    ReleaseOwnedArea(blob);
  blob->owned = 0;
  blob->length = length;
  blob->extent = length;
  blob->quantum = BlobQuantum;
  blob->offset = 0;
  blob->file = BlobFile{};
  blob->type = MemoryStream;
  blob->data = static_cast<unsigned char *>(const_cast<void *>(data));
}

void DetachBlob(BlobInfo *blob)
{
  if (blob->mapped)
    UnmapBlob(blob->data, blob->length);
  ReleaseFileArea(blob);
  blob->offset = 0;
  blob->mapped = 0;
  blob->length = 0;
  blob->eof = 0;
  blob->exempt = 0;
  blob->type = UndefinedStream;
  blob->file = BlobFile{};
  blob->data = nullptr;
  blob->stream = nullptr;
  blob->owned = 0;
  blob->read_only = 0;
}

unsigned char *GetBlobStreamData(const Image *image)
{
  return image->blob->data;
}

StreamType GetBlobStreamType(const Image *image)
{
  return image->blob->type;
}

int GetBlobFileDescriptor(const Image *image)
{
  const BlobInfo *blob = image->blob;
  if (blob->type != FileStream || blob->file.stdio == nullptr)
    return -1;
  return fileno(blob->file.stdio);
}

bool IsCompressedFileName(const char *filename)
{
  return HasSuffix(filename, ".gz", 3) || HasSuffix(filename, ".Z", 3) ||
         HasSuffix(filename, ".bz2", 4);
}

bool CopyDataFileName(char *filename, const char *name, ExceptionInfo *exception)
{
  std::string copy(name);
  // The name proper starts after any run of format prefixes ("tag:"); the
  // dispatch strips them, so "|" and "@" are guarded behind each one.
  std::size_t start = 0;
  bool guarded = false;
  for (;;)
  {
    if (copy[start] == '|' || copy[start] == '@')
    {
      copy.insert(start, "./");
      guarded = true;
      break;
    }
    std::size_t run = start;
    while (std::isalnum(static_cast<unsigned char>(copy[run])))
      run++;
    if (run == start || copy[run] != ':')
      break;
    start = run + 1;
  }
  return CopyFileName(filename, copy, exception) && guarded;
}

bool ApplyScenePattern(std::string *name, unsigned long scene)
{
  for (std::size_t p = name->find('%'); p != std::string::npos; p = name->find('%', p + 1))
  {
    std::size_t q = p + 1;
    std::size_t width = 0;
    bool too_wide = false;
    if (q < name->size() && (*name)[q] == '0')
      for (; q < name->size() && std::isdigit(static_cast<unsigned char>((*name)[q])); q++)
      {
        width = 10 * width + static_cast<std::size_t>((*name)[q] - '0');
        too_wide = too_wide || width > MaxSceneWidth;
      }
    if (q >= name->size() || (*name)[q] != 'd' || too_wide)
      continue;
    char number[MaxSceneWidth + 24];
    std::snprintf(number, sizeof(number), "%0*lu", static_cast<int>(width), scene);
    name->replace(p, q + 1 - p, number);
    return true;
  }
  return false;
}

bool ApplyScenePattern(char *name, unsigned long scene, ExceptionInfo *exception)
{
  std::string rewritten(name);
  if (!ApplyScenePattern(&rewritten, scene))
    return false;
  (void)CopyFileName(name, rewritten, exception);
  return true;
}

bool FormatFrameFileName(const Image *image, bool separate, char *filename,
                         ExceptionInfo *exception)
{
  std::strcpy(filename, image->filename);
  // A stream already open ("-", "/dev/stdout", ...) is no file: the frames
  // follow one another in it, and no file is ever named after it. Nor is a
  // device, which a list's frames are sent to in turn (looked at only for a
  // frame whose name would take a number).
  if (StreamNameDescriptor(filename) != -1 ||
      (separate && (image->previous != nullptr || image->next != nullptr) &&
       IsStreamName(filename)))
    return false;
  const auto index = static_cast<unsigned long>(GetImageIndexInList(image));
  if (ApplyScenePattern(filename, index, exception) &&
      LocaleCompare(filename, image->filename) != 0)
    return false;
  if (!separate || (image->previous == nullptr && image->next == nullptr))
    return false;
  return CopyFileName(filename, std::string(image->filename) + "." + std::to_string(index),
                      exception);
}

BlobSupportQuery SetBlobSupportQuery(BlobSupportQuery query)
{
  BlobSupportQuery previous = blob_support_query;
  blob_support_query = query;
  return previous;
}

bool OpenBlob(const ImageInfo *image_info, Image *image, BlobMode mode)
{
  BlobInfo *blob = image->blob;
  const char *type = BlobModeText(mode);
  const bool reading = type[0] == 'r';
  blob->timed_out = 0;
  if (image_info->blob != nullptr)
  {
    if (image_info->stream != nullptr)
      blob->stream = image_info->stream;
    AttachBlob(blob, image_info->blob, image_info->length);
    blob->read_only = reading;
    return true;
  }
  // An area of ours still attached here is reachable from nowhere else.
  ReleaseOwnedArea(blob);
  DetachBlob(blob);
  blob->read_only = reading;
  if (image_info->stream != nullptr)
  {
    blob->stream = image_info->stream;
    // A reader's handler takes the rows it decodes; the bytes still come
    // from the file opened below, and a file that cannot be opened fails
    // the open as it does without a handler.
    if (!reading)
    {
      blob->type = HandlerStream;
      return true;
    }
  }
  // A write the dispatch sent into a file of its own (BlobWriteScope).
  int redirected = -1;
  if (!reading && BlobWriteScope::Take(blob, &redirected))
  {
    if (redirected != -1 && (blob->file.stdio = fdopen(redirected, type)) != nullptr)
      blob->type = FileStream;
    else
    {
      const int error = errno;
      if (redirected != -1)
        close(redirected);
      errno = error;
      RecordOpenFailure(image);
    }
  }
  else if (LocaleCompare(image->filename, "-") == 0 && !reading &&
           !IsWritableDescriptor(STDOUT_FILENO))
    RecordOpenFailure(image);
  else if (LocaleCompare(image->filename, "-") == 0)
  {
    // Binary and text modes are the same here.
    blob->file.stdio = reading ? stdin : stdout;
    blob->type = StandardStream;
    blob->exempt = 1;
    if (!reading && !GuardStalledStream(blob, type, stdout))
    {
      DetachBlob(blob);
      RecordOpenFailure(image);
    }
  }
  else if (image->filename[0] == '|')
  {
    // Under a time limit the command's group is its own, which the close can end.
    const char pipe_mode[2] = {type[0], '\0'};
    std::FILE *file = OpenCommandStream(image->filename + 1, pipe_mode, TimeLimitDeadline() != 0);
    if (file != nullptr)
    {
      blob->file.stdio = file;
      blob->type = PipeStream;
      // The command is the pipe's reader: one that stops reading, or ends
      // before it read everything, fails the write as any reader does.
      if (!reading)
        GuardStalledStream(blob, type, nullptr);
    }
    else
      RecordOpenFailure(image);
  }
  else
  {
    if (!reading)
    {
      char filename[MaxTextSize];
      const bool numbered =
          FormatFrameFileName(image, !image_info->adjoin, filename, &image->exception);
      // A name grown past the field was refused (FileNameTooLong): nothing is
      // opened under it, and never under a cut of it.
      if (filename[0] == '\0' && image->filename[0] != '\0')
        return false;
      if (numbered && image->next != nullptr)
        std::strcpy(image->next->format, image->format);
      std::strcpy(image->filename, filename);
    }
    const char *filename = image->filename;
    // The regular file's attributes, once taken (measured).
    struct stat attributes;
    bool measured = false;
    // A regular file is written beside its name and renamed over it after a
    // successful write (CloseBlob): a failed write leaves the old file as it
    // was and no partial file behind.
    bool direct = true;
    // A name of a stream already open is written in place, at the stream's
    // position, as a pipe is: it names no file to replace.
    const int stream = !reading && image_info->file == nullptr ? OpenStreamName(filename) : -2;
    const int replacement = !reading && image_info->file == nullptr && stream == -2
                                ? OpenReplacementFile(image, filename, &direct)
                                : -1;
    if (stream != -2)
    {
      if (stream != -1 && (blob->file.stdio = fdopen(stream, type)) != nullptr)
      {
        blob->type = FileStream;
        // Standard output or error by another name takes the bytes the
        // caller left in its C stream first, as "-" does.
        const int number = StreamNameDescriptor(filename);
        GuardStalledStream(blob, type,
                           number == fileno(stdout)   ? stdout
                           : number == fileno(stderr) ? stderr
                                                      : nullptr);
      }
      else
      {
        if (stream != -1)
          close(stream);
        RecordOpenFailure(image);
      }
    }
    else if (replacement == -1 && !direct)
    {
      // OpenReplacementFile recorded why.
    }
    else if (replacement != -1)
    {
      blob->write_severity = image->exception.severity;
      if (HasSuffix(filename, ".gz", 3) || HasSuffix(filename, ".Z", 3))
      {
        if ((blob->file.gzip = gzdopen(replacement, type)) != nullptr)
          blob->type = GzipStream;
      }
      else if (HasSuffix(filename, ".bz2", 4))
      {
        if ((blob->file.bzip = BZ2_bzdopen(replacement, type)) != nullptr)
          blob->type = BzipStream;
      }
      else if ((blob->file.stdio = fdopen(replacement, type)) != nullptr)
        blob->type = FileStream;
      if (blob->type == UndefinedStream)
      {
        close(replacement);
        (void)FinishReplacementFile(image, false);
        RecordOpenFailure(image);
      }
    }
    else if (IsCompressedFileName(filename))
    {
      // A write opens the name itself, so that a pipe, FIFO or socket it
      // leads to is written as one (OpenWriteFile).
      const bool bzip = HasSuffix(filename, ".bz2", 4);
      const int file = reading ? -1 : OpenWriteFile(blob, filename, type);
      // A pipe, FIFO or socket gets the compressed bytes through the blob's
      // guarded C stream, held to the time limit as any write to one is.
      const int compressing = file != -1 ? OpenCompressingStream(blob, file, type, bzip) : 0;
      const bool plain = compressing == 0 && (reading || file != -1);
      if (plain && bzip)
        blob->file.bzip = reading ? BZ2_bzopen(filename, type) : BZ2_bzdopen(file, type);
      else if (plain)
        blob->file.gzip = reading ? gzopen(filename, type) : gzdopen(file, type);
      if (compressing == 1 ||
          (plain && (bzip ? blob->file.bzip != nullptr : blob->file.gzip != nullptr)))
        blob->type = compressing == 1 ? FileStream : bzip ? BzipStream : GzipStream;
      else
      {
        // OpenCompressingStream closed the descriptor it failed on.
        const int error = errno;
        if (file != -1 && compressing == 0)
          close(file);
        EndBlobPipeWrite(blob);
        errno = error;
        if (blob->timed_out)
          ThrowException(&image->exception, ResourceLimitError, "TimeLimitExceeded", filename);
        else
          RecordOpenFailure(image);
      }
    }
    else if (image_info->file != nullptr)
    {
      blob->file.stdio = image_info->file;
      blob->type = FileStream;
      blob->exempt = 1;
      if (!reading && !GuardStalledStream(blob, type, image_info->file))
      {
        DetachBlob(blob);
        RecordOpenFailure(image);
      }
    }
    else
    {
      // The file format detection opened for this read, else the name.
      const int scoped = reading ? FileReadScope::Take(image_info, filename) : -1;
      std::FILE *file = scoped != -1 ? fdopen(scoped, type)
                        : reading    ? OpenReadStream(image, filename, type)
                                     : OpenWriteStream(blob, filename, type);
      // OpenReadStream recorded why it failed; a FIFO that no reader opened
      // within the time limit fails with that reason.
      const bool recorded = file == nullptr && scoped == -1 && (reading || blob->timed_out);
      if (file == nullptr && blob->timed_out)
        ThrowException(&image->exception, ResourceLimitError, "TimeLimitExceeded", filename);
      if (file == nullptr && scoped != -1)
        close(scoped);
      // A folder opens for reading but holds no bytes: it fails here, with
      // the system's reason, as a write to it does.
      const bool stated = file != nullptr && reading && fstat(fileno(file), &attributes) == 0;
      if (stated && S_ISDIR(attributes.st_mode))
      {
        std::fclose(file);
        file = nullptr;
        errno = EISDIR;
      }
      if (file == nullptr)
      {
        if (!recorded)
          RecordOpenFailure(image);
      }
      else
      {
        blob->file.stdio = file;
        blob->type = FileStream;
        if (!reading)
          GuardStalledStream(blob, type, nullptr);
        // Only a regular file can be looked at before the decoder reads it.
        if (stated && S_ISREG(attributes.st_mode))
        {
          measured = true;
          unsigned char magic[3] = {0, 0, 0};
          const ssize_t n = pread(fileno(file), magic, sizeof(magic), 0);
          const bool gzip = n == 3 && magic[0] == 0x1f && magic[1] == 0x8b && magic[2] == 0x08;
          const bool bzip = n == 3 && std::memcmp(magic, "BZh", 3) == 0;
          if (gzip || bzip)
          {
            std::fclose(file);
            blob->file = BlobFile{};
            blob->type = UndefinedStream;
            if (gzip && (blob->file.gzip = gzopen(filename, type)) != nullptr)
              blob->type = GzipStream;
            if (bzip && (blob->file.bzip = BZ2_bzopen(filename, type)) != nullptr)
              blob->type = BzipStream;
            if (blob->type == UndefinedStream)
              RecordOpenFailure(image);
          }
        }
      }
    }
    BlobSupport support;
    if (blob->type == FileStream && reading &&
        (support = FormatBlobSupport(image_info, image)).from_memory &&
        (measured || fstat(fileno(blob->file.stdio), &attributes) == 0) &&
        S_ISREG(attributes.st_mode) && (!blob->exempt || attributes.st_size >= MinimumMapSize))
    {
      std::FILE *file = blob->file.stdio;
      const bool exempt = blob->exempt;
      const auto size = static_cast<std::size_t>(attributes.st_size);
      const bool held =
          static_cast<SignedSize>(size) < MinimumMapSize
              ? !image_info->ping && support.sequential && size != 0 &&
                    ReadSmallFile(blob, fileno(file), size)
              : OpenFileArea(image_info, blob, fileno(file), size, support.sequential);
      if (held)
      {
        if (!exempt)
          std::fclose(file);
        blob->exempt = 0;
      }
    }
  }
  blob->status = 0;
  blob->error_number = 0;
  blob->write_failed = 0;
  blob->write_stops = CountProgressStops();
  if (blob->type != UndefinedStream)
    blob->size = GetBlobSize(image);
  if (reading)
  {
    image->previous = nullptr;
    image->next = nullptr;
  }
  if (IsEventLogged(BlobEvent))
    LogEvent(BlobEvent, __FILE__, "unknown", __LINE__, "open %s (type %d, mode %s)",
             image->filename, static_cast<int>(blob->type), type);
  return blob->type != UndefinedStream;
}

void CloseBlob(Image *image)
{
  BlobInfo *blob = image->blob;
  // A second close keeps the status of the first.
  if (blob == nullptr || blob->type == UndefinedStream)
    return;
  int error = 0;
  // A write guarded against a stalled reader passes its last bytes on, and
  // the blob gets the stream it opened back.
  const bool guard_failed = !EndStallGuard(blob);
  if (guard_failed)
    NoteWriteError(blob, errno);
  switch (blob->type)
  {
  case FileStream:
  case StandardStream:
  case PipeStream:
    // Bytes still buffered for a stream we keep open, or for a command whose
    // end would hide a failed write, go out now (unless the reader took
    // nothing within the time limit: the caller's bytes then stay buffered).
    if ((blob->exempt || blob->type == PipeStream) && !blob->read_only && !blob->timed_out &&
        std::fflush(blob->file.stdio) != 0)
      NoteWriteError(blob, errno);
    error = std::ferror(blob->file.stdio) != 0 || guard_failed;
    break;
  case GzipStream:
    gzerror(blob->file.gzip, &error);
    break;
  case BzipStream:
    BZ2_bzerror(blob->file.bzip, &error);
    break;
  default:
    break;
  }
  errno = 0;
  image->taint = 0;
  blob->size = GetBlobSize(image);
  blob->eof = 0;
  const bool failed = IsCStream(blob->type) ? error != 0 : error < 0;
  if (failed)
    blob->status = 1;
  if (blob->exempt)
  {
    EndBlobPipeWrite(blob);
    // The caller's stream stays open, flushed above, and the blob lets go of
    // it: nothing touches it once the read or write returns, so its owner
    // may close it at once. Standard input and output stay, as does a memory
    // area not ours for the one who lent it.
    if (blob->type == FileStream)
      DetachBlob(blob);
    return;
  }
  int closed = 0;
  switch (blob->type)
  {
  case FileStream:
  case StandardStream:
    closed = std::fclose(blob->file.stdio);
    // Bytes buffered until now meet a full disk here.
    if (closed != 0 && !blob->read_only)
      NoteWriteError(blob, errno);
    break;
  case PipeStream:
  {
    // The command's end is waited for as a stalled reader is: the time limit
    // from now, none once the write met it; then it is ended. One that failed,
    // ended before it read all, or was ended did not take the image.
    bool in_time = true;
    closed = CloseCommandStream(blob->file.stdio,
                                blob->timed_out ? TimeLimitClock() : TimeLimitDeadline(), &in_time);
    if (!blob->read_only &&
        (failed || closed == -1 || !WIFEXITED(closed) || WEXITSTATUS(closed) != 0))
    {
      blob->timed_out = blob->timed_out || !in_time;
      if (in_time)
        ThrowSystemException(&image->exception, BlobError, "UnableToWriteBlob", image->filename,
                             failed ? EPIPE : 0);
      else
        ThrowException(&image->exception, ResourceLimitError, "TimeLimitExceeded", image->filename);
      closed = -1;
    }
    break;
  }
  case GzipStream:
    closed = gzclose(blob->file.gzip);
    break;
  case BzipStream:
    BZ2_bzclose(blob->file.bzip);
    break;
  case MemoryStream:
    ReleaseOwnedArea(blob);
    break;
  default:
    break;
  }
  // The last bytes a compression library passed on met a reader gone.
  if (errno == EPIPE && !blob->read_only)
    NoteWriteError(blob, EPIPE);
  EndBlobPipeWrite(blob);
  const StreamType closed_type = blob->type;
  const bool written = !blob->read_only;
  DetachBlob(blob);
  // An error met while the stream was open stays reported even when the close
  // itself succeeds.
  blob->status = failed || closed < 0;
  if (blob->replacement != nullptr)
  {
    // The write succeeded when every byte reached the file, and the encoder
    // neither marked its write failed nor recorded an error since it opened
    // the blob, and the progress hook asked for no stop meanwhile (an
    // operation the encoder called may end early and still answer success).
    const bool failed_write = blob->write_failed || CountProgressStops() != blob->write_stops ||
                              (image->exception.severity >= ErrorException &&
                               image->exception.severity > blob->write_severity);
    if (!FinishReplacementFile(image, blob->status == 0 && !failed_write))
      blob->status = blob->status || !failed_write;
    // Kept for the dispatch: the file was not written, whatever the encoder
    // answers.
    blob->write_failed = failed_write;
  }
  // Written bytes still buffered above were not in the size taken before the
  // close: take it again from the file as it now stands.
  struct stat attributes;
  if (written &&
      (closed_type == FileStream || closed_type == GzipStream || closed_type == BzipStream) &&
      stat(image->filename, &attributes) == 0)
    blob->size = attributes.st_size;
  // The error an encoder recorded about a failed write keeps the system's
  // reason for it ("No space left on device").
  if (written && blob->error_number != 0 && image->exception.severity >= ErrorException &&
      image->exception.error_number == 0)
    image->exception.error_number = blob->error_number;
  if (IsEventLogged(BlobEvent))
    LogEvent(BlobEvent, __FILE__, "unknown", __LINE__, "close %s (status %u)", image->filename,
             blob->status);
}

void MarkBlobWriteFailed(Image *image)
{
  if (image->blob != nullptr && image->blob->type != UndefinedStream && !image->blob->read_only)
    image->blob->write_failed = 1;
}

std::size_t ReadBlob(Image *image, std::size_t count, void *data)
{
  BlobInfo *blob = image->blob;
  auto *bytes = static_cast<unsigned char *>(data);
  if (count == 0)
    return 0;
  switch (blob->type)
  {
  case FileStream:
  case StandardStream:
  case PipeStream:
  {
    // A slow stream (a pipe fed by a slow program) gives its data only while
    // the read has time left: the decoder meets an end, and the reason is the
    // limit's. Every read of more than a few bytes looks at the clock.
    if (count > 4 && CheckTimeLimit(&image->exception, image->filename))
      return 0;
    if (count > 4)
    {
      // A long read of a stream (a decoder's batch of rows, all of a small
      // picture) goes in pieces, each of which a pipe fills in one go, the
      // clock looked at between them: one read waiting for the whole of a
      // slow stream would pass the limit unseen. A file with a size does not
      // keep a read waiting.
      const std::size_t most = blob->type == FileStream && blob->size > 0 ? count : StreamReadPiece;
      std::size_t done = 0;
      while (done < count)
      {
        // Each piece is what the stream holds by then: a stream that stalls
        // keeps the read waiting only until the time limit.
        const std::size_t piece = StreamBytesReady(image, std::min(count - done, most));
        if (piece == 0)
          break;
        const std::size_t n = std::fread(bytes + done, 1, piece, blob->file.stdio);
        done += n;
        if (n < piece || done == count || CheckTimeLimit(&image->exception, image->filename))
          break;
      }
      return done;
    }
    std::size_t i = 0;
    for (int c; i < count && (c = ReadBlobByte(image)) != EOF; i++)
      bytes[i] = static_cast<unsigned char>(c);
    return i;
  }
  case GzipStream:
  {
    std::size_t total = 0;
    if (count > 4)
      while (total < count)
      {
        // gzread takes an unsigned count and answers an int.
        const auto chunk = static_cast<unsigned>(std::min<std::size_t>(count - total, INT_MAX));
        const int n = gzread(blob->file.gzip, bytes + total, chunk);
        if (n <= 0)
          break;
        total += static_cast<std::size_t>(n);
      }
    else
      for (int c; total < count && (c = gzgetc(blob->file.gzip)) != -1; total++)
        bytes[total] = static_cast<unsigned char>(c);
    return total;
  }
  case BzipStream:
  {
    std::size_t total = 0;
    while (total < count)
    {
      const auto chunk = static_cast<int>(std::min<std::size_t>(count - total, INT_MAX));
      const int n = BZ2_bzread(blob->file.bzip, bytes + total, chunk);
      if (n <= 0)
        break;
      total += static_cast<std::size_t>(n);
    }
    if (total < count)
      blob->eof = 1;
    return total;
  }
  case MemoryStream:
    return blob->file_area != nullptr ? ReadFileAreaMemory(image, bytes, count)
                                      : ReadBlobMemory(blob, bytes, count);
  default:
    return 0;
  }
}

int detail::ReadBlobByteFromStream(Image *image)
{
  BlobInfo *blob = image->blob;
  switch (blob->type)
  {
  case GzipStream:
    return gzgetc(blob->file.gzip);
  case BzipStream:
  {
    unsigned char c;
    if (BZ2_bzread(blob->file.bzip, &c, 1) == 1)
      return c;
    blob->eof = 1;
    return -1;
  }
  case MemoryStream:
  {
    // The end of what a file area holds: the next block comes in.
    const auto offset = static_cast<std::size_t>(std::max<SignedSize>(blob->offset, 0));
    if (blob->file_area != nullptr && offset >= blob->length)
      (void)LoadBlobBytes(image, offset, offset + 1);
    if (static_cast<std::uint64_t>(blob->offset) < blob->length)
      return blob->data[blob->offset++];
    blob->eof = 1;
    return -1;
  }
  default:
    // C streams are served inline while their buffer holds bytes; the rest
    // read nothing.
    if (!IsCStream(blob->type) || StreamBytesReady(image, 1) == 0)
      return -1;
    return getc_unlocked(blob->file.stdio);
  }
}

std::uint16_t ReadBlobLSBShort(Image *image)
{
  unsigned char b[2] = {0, 0};
  if (ReadIntegerBytes(image, b, 2) == 0)
    return 0xffff;
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint16_t ReadBlobMSBShort(Image *image)
{
  unsigned char b[2] = {0, 0};
  if (ReadIntegerBytes(image, b, 2) == 0)
    return 0xffff;
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::uint32_t ReadBlobLSBLong(Image *image)
{
  unsigned char b[4] = {0, 0, 0, 0};
  if (ReadIntegerBytes(image, b, 4) == 0)
    return 0xffffffffU;
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::uint32_t ReadBlobMSBLong(Image *image)
{
  unsigned char b[4] = {0, 0, 0, 0};
  if (ReadIntegerBytes(image, b, 4) == 0)
    return 0xffffffffU;
  return (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
         (static_cast<std::uint32_t>(b[2]) << 8) | static_cast<std::uint32_t>(b[3]);
}

char *ReadBlobString(Image *image, char *string)
{
  std::size_t i = 0;
  for (; i < MaxTextSize - 1; i++)
  {
    const int c = ReadBlobByte(image);
    if (c < 0)
    {
      if (i == 0)
        return nullptr;
      break;
    }
    if (c == '\n' || c == '\r')
      break;
    string[i] = static_cast<char>(c);
  }
  string[i] = '\0';
  return string;
}

std::size_t WriteBlob(Image *image, std::size_t count, const void *data)
{
  BlobInfo *blob = image->blob;
  const auto *bytes = static_cast<const unsigned char *>(data);
  if (count == 0)
    return 0;
  switch (blob->type)
  {
  case FileStream:
  case StandardStream:
  case PipeStream:
  {
    std::size_t i = 0;
    if (count > 4)
      i = std::fwrite(bytes, 1, count, blob->file.stdio);
    else
      while (i < count && putc_unlocked(bytes[i], blob->file.stdio) != EOF)
        i++;
    if (i < count)
      NoteWriteError(blob, errno);
    return i;
  }
  case GzipStream:
  {
    std::size_t total = 0;
    if (count > 4)
      while (total < count)
      {
        const auto chunk = static_cast<unsigned>(std::min<std::size_t>(count - total, INT_MAX));
        const int n = gzwrite(blob->file.gzip, bytes + total, chunk);
        if (n <= 0)
          break;
        total += static_cast<std::size_t>(n);
      }
    else
      while (total < count && gzputc(blob->file.gzip, bytes[total]) != -1)
        total++;
    if (total < count)
      NoteWriteError(blob, errno);
    return total;
  }
  case BzipStream:
  {
    std::size_t total = 0;
    while (total < count)
    {
      const auto chunk = static_cast<int>(std::min<std::size_t>(count - total, INT_MAX));
      const int n = BZ2_bzwrite(blob->file.bzip, const_cast<unsigned char *>(bytes + total), chunk);
      if (n <= 0)
        break;
      total += static_cast<std::size_t>(n);
    }
    if (total < count)
      NoteWriteError(blob, errno);
    return total;
  }
  case HandlerStream:
    return blob->stream(image, bytes, count);
  case MemoryStream:
    return WriteBlobMemory(blob, bytes, count);
  default:
    return 0;
  }
}

std::size_t detail::WriteBlobByteToStream(Image *image, unsigned char value)
{
  BlobInfo *blob = image->blob;
  switch (blob->type)
  {
  case FileStream:
  case StandardStream:
  case PipeStream:
    if (putc_unlocked(value, blob->file.stdio) != EOF)
      return 1;
    NoteWriteError(blob, errno);
    return 0;
  case GzipStream:
    if (gzputc(blob->file.gzip, value) != -1)
      return 1;
    NoteWriteError(blob, errno);
    return 0;
  default:
    return WriteBlob(image, 1, &value);
  }
}

std::size_t WriteBlobLSBShort(Image *image, unsigned long value)
{
  const unsigned char b[2] = {static_cast<unsigned char>(value),
                              static_cast<unsigned char>(value >> 8)};
  return WriteIntegerBytes(image, b, 2);
}

std::size_t WriteBlobMSBShort(Image *image, unsigned long value)
{
  const unsigned char b[2] = {static_cast<unsigned char>(value >> 8),
                              static_cast<unsigned char>(value)};
  return WriteIntegerBytes(image, b, 2);
}

std::size_t WriteBlobLSBLong(Image *image, unsigned long value)
{
  const unsigned char b[4] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  return WriteIntegerBytes(image, b, 4);
}

std::size_t WriteBlobMSBLong(Image *image, unsigned long value)
{
  const unsigned char b[4] = {
      static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
      static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  return WriteIntegerBytes(image, b, 4);
}

std::size_t WriteBlobString(Image *image, const char *string)
{
  return WriteBlob(image, std::strlen(string), string);
}

bool IsBlobFileView(const Image *image)
{
  return IsFileArea(image->blob);
}

bool IsBlobRewindable(const Image *image)
{
  const BlobInfo *blob = image->blob;
  if (blob->type == MemoryStream)
    return true;
  if (!IsCStream(blob->type))
    return false;
  // Pipes, FIFOs, sockets and terminals refuse to seek; devices that give
  // the same bytes again (/dev/zero) do not.
  const int file = fileno(blob->file.stdio);
  return file != -1 && lseek(file, 0, SEEK_CUR) != -1;
}

SignedSize SeekBlob(Image *image, SignedSize offset, int whence)
{
  BlobInfo *blob = image->blob;
  switch (blob->type)
  {
  case UndefinedStream:
    return blob->offset;
  case FileStream:
  case StandardStream:
  case PipeStream:
    if (fseeko(blob->file.stdio, static_cast<off_t>(offset), whence) != 0)
      return -1;
    blob->offset = TellBlob(image);
    return blob->offset;
  case GzipStream:
    if (gzseek(blob->file.gzip, static_cast<z_off_t>(offset), whence) < 0)
      return -1;
    blob->offset = TellBlob(image);
    return blob->offset;
  case MemoryStream:
    break;
  default:
    return -1;
  }
  SignedSize position = offset;
  const std::size_t data_end = GetBlobExtent(blob);
  if ((whence == SEEK_CUR && __builtin_add_overflow(blob->offset, offset, &position)) ||
      (whence == SEEK_END &&
       __builtin_add_overflow(static_cast<SignedSize>(data_end), offset, &position)))
    return -1;
  if (position < 0)
    return -1;
  blob->offset = position;
  if (blob->file_area != nullptr)
    UpdateHeldLength(blob);
  if (static_cast<std::uint64_t>(position) <= data_end)
  {
    blob->eof = 0;
    return position;
  }
  if (IsFileArea(blob))
    return -1;
  // A blob being read is never grown: the position alone moves, and reads
  // there find the end of data.
  if (blob->read_only)
    return position;
  std::size_t extent;
  if (!CheckedAdd(blob->quantum, static_cast<std::size_t>(position), &extent) ||
      !ResizeBlobArea(blob, extent))
  {
    DetachBlob(blob);
    return -1;
  }
  return position;
}

SignedSize TellBlob(const Image *image)
{
  const BlobInfo *blob = image->blob;
  switch (blob->type)
  {
  case FileStream:
  case StandardStream:
  case PipeStream:
    return static_cast<SignedSize>(ftello(blob->file.stdio));
  case GzipStream:
    return static_cast<SignedSize>(gztell(blob->file.gzip));
  case MemoryStream:
    return blob->offset;
  default:
    return -1;
  }
}

bool EOFBlob(Image *image)
{
  BlobInfo *blob = image->blob;
  switch (blob->type)
  {
  case FileStream:
  case StandardStream:
  case PipeStream:
    blob->eof = std::feof(blob->file.stdio) != 0;
    break;
  case GzipStream:
    blob->eof = gzeof(blob->file.gzip) != 0;
    break;
  case BzipStream:
  {
    // bzlib answers 0 for a clean end of stream, so the reads above mark that
    // end themselves; a truncated stream is reported here.
    int error = BZ_OK;
    BZ2_bzerror(blob->file.bzip, &error);
    if (error == BzipUnexpectedEOF)
      blob->eof = 1;
    break;
  }
  case HandlerStream:
    blob->eof = 0;
    break;
  default:
    break;
  }
  return blob->eof != 0;
}

SignedSize GetBlobSize(const Image *image)
{
  const BlobInfo *blob = image->blob;
  struct stat attributes;
  switch (blob->type)
  {
  case UndefinedStream:
    return blob->size;
  case FileStream:
    return fstat(fileno(blob->file.stdio), &attributes) == 0 ? attributes.st_size : 0;
  case GzipStream:
  case BzipStream:
    return stat(image->filename, &attributes) == 0 ? attributes.st_size : 0;
  case MemoryStream:
    return static_cast<SignedSize>(GetBlobExtent(blob));
  default:
    return 0;
  }
}

int SyncBlob(Image *image)
{
  BlobInfo *blob = image->blob;
  int result = 0;
  switch (blob->type)
  {
  case FileStream:
  case StandardStream:
  case PipeStream:
    result = std::fflush(blob->file.stdio);
    break;
  case GzipStream:
    result = gzflush(blob->file.gzip, Z_SYNC_FLUSH);
    break;
  case BzipStream:
    result = BZ2_bzflush(blob->file.bzip);
    break;
  default:
    break;
  }
  if (result != 0 && errno == EPIPE)
    NoteWriteError(blob, EPIPE);
  return result;
}

void SwapLongBytes(void *data, std::size_t length)
{
  auto *p = static_cast<unsigned char *>(data);
  for (std::size_t i = 0; i + 4 <= length; i += 4)
  {
    std::swap(p[i], p[i + 3]);
    std::swap(p[i + 1], p[i + 2]);
  }
}

void SwapShortBytes(void *data, std::size_t length)
{
  auto *p = static_cast<unsigned char *>(data);
  for (std::size_t i = 0; i + 2 <= length; i += 2)
    std::swap(p[i], p[i + 1]);
}
