// Writes to streams that may stall (pipes, FIFOs, sockets) under a time limit:
// a FIFO nobody reads is waited for only until the limit, and a reader that
// takes nothing holds the write only until the limit.
//
// A write to such a stream blocks in the system for as long as the reader
// takes nothing; stdio gives no way to bound that wait. The blob's writes
// therefore go through a C stream of its own over the stream's descriptor,
// which writes at most PIPE_BUF bytes at a time, each once poll says the
// stream has room: a pipe with room for any bytes has a free page, which
// takes them at once. The stream's own open file description, which other
// processes may share, is never made non-blocking.
#include "quarle/blob.h"
#include "quarle/blob_private.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "quarle/resource.h"

// A write to a stream that may stall, under way (GuardStalledStream).
struct StallGuard
{
  // The stream the blob opened, which it gets back at the close, and its
  // descriptor.
  std::FILE *stream;
  int file;
  // A wait for room passed the time limit: every later write fails at once.
  bool timed_out;
};

namespace
{
// A FIFO nobody opened for reading yet is asked again after this pause at
// first, doubled up to the longer one.
constexpr long FirstOpenPause = 1000000L, LongestOpenPause = 50000000L;

// Waits until the guarded stream has room, for at most the time limit (from
// when the wait begins; the whole limit of a scope the write runs in). False
// with errno ETIME once the limit has passed, now or before. A stream that
// cannot be watched, or whose reader is gone, is left to the write to report.
bool AwaitRoom(StallGuard *guard)
{
  if (guard->timed_out)
  {
    errno = ETIME;
    return false;
  }
  pollfd watch{guard->file, POLLOUT, 0};
  int ready = poll(&watch, 1, 0);
  std::int64_t deadline = -1;
  while (ready == 0 || (ready < 0 && errno == EINTR))
  {
    if (deadline == -1)
      deadline = TimeLimitDeadline();
    int wait = -1;
    if (deadline != 0)
    {
      const std::int64_t left = deadline - TimeLimitClock();
      if (left <= 0)
      {
        guard->timed_out = true;
        errno = ETIME;
        return false;
      }
      // Rounded up: the wait ends at the deadline, not a little before it.
      wait = static_cast<int>(std::min<std::int64_t>(left / 1000000 + 1, INT_MAX));
    }
    ready = poll(&watch, 1, wait);
  }
  return true;
}

// The guarded C stream's write: every byte, PIPE_BUF at a time once the
// stream has room; fewer when the time limit passed or a write failed (errno
// says why), as stdio takes it.
ssize_t WriteGuardedStream(void *cookie, const char *data, std::size_t size)
{
  auto *guard = static_cast<StallGuard *>(cookie);
  std::size_t done = 0;
  while (done < size)
  {
    if (!AwaitRoom(guard))
      break;
    const ssize_t n = write(guard->file, data + done, std::min<std::size_t>(size - done, PIPE_BUF));
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n <= 0)
    {
      if (n == 0)
        errno = EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}
} // namespace

std::FILE *OpenBlockingStream(int file, const char *type)
{
  const int flags = fcntl(file, F_GETFL);
  std::FILE *stream =
      flags != -1 && fcntl(file, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(file, type) : nullptr;
  if (stream == nullptr)
  {
    const int error = errno;
    close(file);
    errno = error;
  }
  return stream;
}

std::FILE *OpenWriteStream(BlobInfo *blob, const char *filename, const char *type)
{
  const std::int64_t deadline = TimeLimitDeadline();
  if (deadline == 0)
    return std::fopen(filename, type);
  // As fopen opens for its mode, without waiting for a FIFO's reader.
  const int access = std::strchr(type, '+') != nullptr ? O_RDWR : O_WRONLY;
  int file = open(filename, access | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (file == -1 && errno == ENXIO)
  {
    // No reader on a FIFO, or a socket or a device without its driver: the
    // kernel resolves the name once more, to something that is opened only to
    // be looked at, and a FIFO found is opened again through it until a
    // reader comes or the time limit passes.
    const int found = open(filename, O_PATH | O_CLOEXEC);
    struct stat attributes;
    if (found == -1 || fstat(found, &attributes) != 0 || !S_ISFIFO(attributes.st_mode))
    {
      if (found != -1)
        close(found);
      errno = ENXIO;
      return nullptr;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(found);
    long pause = FirstOpenPause;
    while ((file = open(path.c_str(), access | O_CLOEXEC | O_NONBLOCK)) == -1 && errno == ENXIO)
    {
      if (TimeLimitClock() >= deadline)
      {
        blob->timed_out = 1;
        break;
      }
      const timespec wait = {0, pause};
      nanosleep(&wait, nullptr);
      pause = std::min(pause * 2, LongestOpenPause);
    }
    const int error = errno;
    close(found);
    errno = error;
    if (file == -1)
      return nullptr;
  }
  if (file == -1)
    return nullptr;
  return OpenBlockingStream(file, type);
}

void GuardStalledStream(BlobInfo *blob, const char *type)
{
  if (blob->stall_guard != nullptr || blob->file.stdio == nullptr || type[0] != 'w' ||
      std::strchr(type, '+') != nullptr || TimeLimitDeadline() == 0)
    return;
  const int file = fileno(blob->file.stdio);
  struct stat attributes;
  if (file == -1 || fstat(file, &attributes) != 0 ||
      (!S_ISFIFO(attributes.st_mode) && !S_ISSOCK(attributes.st_mode)))
    return;
  auto *guard = new (std::nothrow) StallGuard{blob->file.stdio, file, false};
  if (guard == nullptr)
    return;
  static const cookie_io_functions_t calls = {nullptr, WriteGuardedStream, nullptr, nullptr};
  std::FILE *guarded = fopencookie(guard, "w", calls);
  if (guarded == nullptr)
  {
    delete guard;
    return;
  }
  // Bytes the stream holds already (a caller's, on standard output) go out
  // before the write's: no more than its buffer, which is a page (its block
  // size) on a pipe, and a pipe with room has a free page. A stream that has
  // no room within the time limit keeps them, and the write fails.
  if (__fpending(guard->stream) > 0 && AwaitRoom(guard))
    (void)std::fflush(guard->stream);
  blob->file.stdio = guarded;
  blob->stall_guard = guard;
}

bool IsBlobOnStream(const Image *image, std::FILE *file)
{
  const BlobInfo *blob = image->blob;
  if (blob->stall_guard != nullptr)
    return blob->stall_guard->stream == file;
  return (blob->type == FileStream || blob->type == StandardStream || blob->type == PipeStream) &&
         blob->file.stdio == file;
}

bool EndStallGuard(BlobInfo *blob)
{
  StallGuard *guard = blob->stall_guard;
  if (guard == nullptr)
    return true;
  std::FILE *guarded = blob->file.stdio;
  const bool failed = std::ferror(guarded) != 0;
  const int closed = std::fclose(guarded);
  const int error = errno;
  if (guard->timed_out)
    blob->timed_out = 1;
  blob->file.stdio = guard->stream;
  blob->stall_guard = nullptr;
  delete guard;
  errno = error;
  return !failed && closed == 0;
}
