// Writes to streams that may stall, or whose reader may go away (pipes,
// FIFOs, sockets): where such a write begins and where it ends.
//
// A reader that goes away makes the system raise SIGPIPE in the writing
// thread, which would end the process. While a thread writes to such a stream
// the signal is held back in it, and the one a failed write raised is taken
// before the signal is let through again; one that was pending before stays.
//
// A write to such a stream blocks in the system for as long as the reader
// takes nothing; stdio gives no way to bound that wait. The blob's writes
// therefore go through a C stream of its own over the stream's descriptor,
// whose writes give the stream as much as it has room for without waiting
// and wait for room otherwise. A wait ends at the time limit counted from the
// reader's last progress (what the stream holds is looked at while waiting),
// not from when a page of the pipe is free, so a reader that takes bytes,
// however slowly, is never failed. The stream's own open file description,
// which other processes may share, is never made non-blocking. Without a
// time limit the writes wait as a plain write does. A socket shows its
// reader's progress only a whole queued buffer at a time (each send makes
// its own), so while the reader is slow a socket is sent small pieces; while
// it drains them at once, the pieces grow. A Unix socket's reader is counted
// to the byte while a write waits, where the system's socket diagnostics
// answer, so one that slows with large pieces queued is not failed. A compressed name that leads to
// such a stream compresses into the blob's C stream, so its writes are held
// to the limit too. A sequenced-packet or datagram socket, each of whose
// sends is a message that must fit its buffer, is sent messages of the size
// a C stream's buffer gives it.
//
// A write through the caller's C stream that is wide-oriented (standard
// output after fputwc) goes through a byte stream of the blob's own over its
// descriptor, after the caller's characters.
#include "quarle/blob.h"
#include "quarle/blob_private.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <new>
#include <string>

#include <bzlib.h>
#include <zlib.h>

#include "quarle/resource.h"

// A write to a stream that may stall, under way (GuardStalledStream).
struct StallGuard
{
  // The stream the blob opened, which it gets back at the close, and its
  // descriptor.
  std::FILE *stream;
  int file;
  bool socket;
  // The file the descriptor is open on (StalledStreamScope).
  dev_t device;
  ino_t inode;
  // How long a wait lasts past the reader's last progress (nanoseconds), 0
  // without a time limit; the pause between two looks at that progress.
  std::int64_t limit;
  std::int64_t look;
  // When the stream last took bytes (or began to be waited for).
  std::int64_t progress;
  // The system takes no write that does not wait here: bytes go PIPE_BUF at
  // a time once poll says the pipe has room (a free page, which takes them
  // at once).
  bool paged;
  // poll said the stream has room, and no write has been tried since.
  bool room;
  // Writes in a row that found no room after poll said there was some.
  int misses;
  // A wait passed the time limit: every later write fails at once.
  bool timed_out;
  // The most bytes a socket is sent at once (SmallestPiece..LargestPiece),
  // and whether it was sent any yet; a socket of messages is sent
  // MessagePiece at most, always.
  std::size_t piece;
  bool gave;
  bool messages;
  // The blob's stream is a byte stream over a copy of the descriptor of the
  // caller's wide-oriented one, not a guard against a stall.
  bool plain;
  // For a compressed name, the guarded stream, which the blob's stream
  // compresses into; null for every other write.
  std::FILE *compressing;
  // For a Unix socket, the socket of the system's socket diagnostics that
  // counts what its reader has not taken (-1 before the first wait, -2 where
  // none can be had), and the reader's socket (its inode, 0 until known).
  int diagnostics;
  std::uint32_t peer;
};

// A compressed name's C stream over the guarded one: gzip (deflate with its
// wrapper, as gzdopen writes) or bzip2 (as BZ2_bzdopen writes).
struct Compressor
{
  std::FILE *into;
  bool bzip;
  // A write failed (errno error): the compressed stream is cut, and every
  // later write and its end fail at once, with that errno.
  bool failed;
  int error;
  z_stream gzip;
  bz_stream bzip_stream;
  unsigned char out[16384];
};

namespace
{
// A FIFO nobody opened for reading yet is asked again after this pause at
// first, doubled up to the longer one.
constexpr long FirstOpenPause = 1000000L, LongestOpenPause = 50000000L;

// While a write waits for room, the reader's progress is looked at this
// often: a sixteenth of the limit, within these bounds (nanoseconds).
constexpr std::int64_t ShortestLook = 10000000, LongestLook = 250000000;

// Writes in a row that find no room where poll said there was some (the
// system may refuse a write that does not wait for reasons of its own) after
// which a pipe is written a page at a time, and a socket is paused for a
// moment (nanoseconds) before each wait.
constexpr int MostMisses = 8;
constexpr long MissPause = 1000000L;

// A socket's send makes queued buffers of its own (tens of KB each for a
// large one), which the reader frees, and so shows progress, only whole: a
// slow reader (512 bytes a second under the default limit, 8 KB every half
// second under one second) is sent pieces of a few KB, and one that drains
// the socket at once gets pieces up to the largest a single send hands over.
constexpr std::size_t SmallestPiece = 4096, LargestPiece = 262144;
// The messages a sequenced-packet or datagram socket is sent: the size of a C
// stream's buffer on one, which fits the smallest buffer a socket has.
constexpr std::size_t MessagePiece = 4096;

// The SIGPIPE held back in this thread while it writes to a pipe: how many
// writes nest, whether the signal was blocked (and one pending) before the
// outermost began, and whether a write met a reader gone, which raised one.
struct PipeSignal
{
  int writes = 0;
  bool was_blocked = false;
  bool was_pending = false;
  bool raised = false;
};
thread_local PipeSignal pipe_signal;

sigset_t PipeSignalSet()
{
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

// A list's streams that took nothing within the time limit
// (StalledStreamScope), innermost first; each thread has its own.
thread_local StalledStreamScope *innermost_stalled_scope = nullptr;

// A pause of at most the given nanoseconds.
void Pause(std::int64_t nanoseconds)
{
  const timespec wait = {static_cast<time_t>(nanoseconds / 1000000000),
                         static_cast<long>(nanoseconds % 1000000000)};
  nanosleep(&wait, nullptr);
}

// Gives the stream what it has room for without waiting: the count of bytes
// it took, or -1 with errno (EAGAIN when it has no room).
ssize_t WriteWithoutWaiting(StallGuard *guard, const char *data, std::size_t size)
{
  if (guard->socket)
  {
    // A reader that took everything sent so far keeps up: larger pieces.
    int held = 0;
    if (guard->piece < LargestPiece && !guard->messages && guard->gave &&
        ioctl(guard->file, SIOCOUTQ, &held) == 0 && held == 0)
      guard->piece = std::min(guard->piece * 2, LargestPiece);
    guard->gave = true;
    return send(guard->file, data, std::min(size, guard->piece), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  if (!guard->paged)
  {
    iovec piece{const_cast<char *>(data), size};
    const ssize_t n = pwritev2(guard->file, &piece, 1, -1, RWF_NOWAIT);
    // Any other refusal (a kernel without the call or the flag, a sandbox
    // that answers EPERM for calls it does not list) is the write's that
    // waits to give, a page at a time: a real fault fails that write too.
    if (n >= 0 || errno == EAGAIN || errno == EINTR)
      return n;
    guard->paged = true;
  }
  if (!guard->room)
  {
    pollfd watch{guard->file, POLLOUT, 0};
    const int ready = poll(&watch, 1, 0);
    if (ready == 0 || (ready < 0 && errno == EINTR))
    {
      errno = EAGAIN;
      return -1;
    }
  }
  // A free page (or a stream that cannot be watched, left to the write).
  return write(guard->file, data, std::min<std::size_t>(size, PIPE_BUF));
}

// Asks the system's socket diagnostics (a netlink socket, family) about the
// Unix socket of inode, showing show: its reply's attribute of type wanted
// copied into value (size bytes); false when there is none.
bool AskSocketDiagnostics(int diagnostics, std::uint32_t inode, std::uint32_t show,
                          unsigned short wanted, void *value, std::size_t size)
{
  struct
  {
    nlmsghdr header;
    unix_diag_req request;
  } asked{};
  asked.header.nlmsg_len = sizeof(asked);
  asked.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  asked.header.nlmsg_flags = NLM_F_REQUEST;
  asked.request.sdiag_family = AF_UNIX;
  asked.request.udiag_ino = inode;
  asked.request.udiag_show = show;
  asked.request.udiag_cookie[0] = asked.request.udiag_cookie[1] = ~0U;
  if (send(diagnostics, &asked, sizeof(asked), MSG_NOSIGNAL) != sizeof(asked))
    return false;
  alignas(nlmsghdr) char reply[1024];
  const ssize_t got = recv(diagnostics, reply, sizeof(reply), MSG_DONTWAIT);
  if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(unix_diag_msg))))
    return false;
  const auto *header = reinterpret_cast<const nlmsghdr *>(reply);
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len > static_cast<unsigned>(got))
    return false;
  int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
  const auto *attribute = reinterpret_cast<const rtattr *>(
      static_cast<const char *>(NLMSG_DATA(header)) + NLMSG_ALIGN(sizeof(unix_diag_msg)));
  for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left))
    if (attribute->rta_type == wanted && RTA_PAYLOAD(attribute) >= size)
    {
      std::memcpy(value, RTA_DATA(attribute), size);
      return true;
    }
  return false;
}

// The bytes the reader of a Unix socket has not taken yet, to the byte (a
// socket's SIOCOUTQ falls only once a whole queued buffer, up to tens of KB,
// is taken, which a slow reader may take longer than the limit to do); -1
// for any other stream, or where the system does not tell.
long UnreadBytes(StallGuard *guard)
{
  if (!guard->socket || guard->messages || guard->diagnostics == -2)
    return -1;
  if (guard->diagnostics == -1)
  {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    struct stat attributes;
    std::uint32_t peer = 0;
    const int diagnostics =
        getsockname(guard->file, reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
                address.ss_family == AF_UNIX && fstat(guard->file, &attributes) == 0
            ? socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)
            : -1;
    if (diagnostics != -1 &&
        AskSocketDiagnostics(diagnostics, static_cast<std::uint32_t>(attributes.st_ino),
                             UDIAG_SHOW_PEER, UNIX_DIAG_PEER, &peer, sizeof(peer)) &&
        peer != 0)
    {
      guard->diagnostics = diagnostics;
      guard->peer = peer;
    }
    else
    {
      if (diagnostics != -1)
        close(diagnostics);
      guard->diagnostics = -2;
      return -1;
    }
  }
  unix_diag_rqlen queued{};
  if (!AskSocketDiagnostics(guard->diagnostics, guard->peer, UDIAG_SHOW_RQLEN, UNIX_DIAG_RQLEN,
                            &queued, sizeof(queued)))
    return -1;
  return static_cast<long>(queued.udiag_rqueue);
}

// Waits until the guarded stream has room, while its reader makes progress
// within the time limit; the limit of a scope the write runs in holds too.
// False with errno ETIME once the limit has passed (recorded for the list's
// scope). A stream that cannot be watched is looked at again after a pause.
bool AwaitRoom(StallGuard *guard)
{
  if (guard->misses >= MostMisses)
    Pause(MissPause);
  pollfd watch{guard->file, POLLOUT, 0};
  int held_before = -1;
  const std::int64_t began = TimeLimitClock();
  for (;;)
  {
    const std::int64_t now = TimeLimitClock();
    // Bytes the stream holds that its reader has not taken: fewer than at
    // the last look is the reader's progress.
    // A Unix socket's reader is counted to the byte where the system tells
    // (a look it does not answer is skipped, never mixed with the queue's).
    const long unread = UnreadBytes(guard);
    int held = static_cast<int>(std::min<long>(unread, INT_MAX));
    if (unread >= 0 || (guard->diagnostics < 0 &&
                        ioctl(guard->file, guard->socket ? SIOCOUTQ : FIONREAD, &held) == 0))
    {
      if (held_before != -1 && held < held_before)
        guard->progress = now;
      held_before = held;
    }
    std::int64_t deadline = guard->progress + guard->limit;
    const std::int64_t scope = TimeLimitDeadline();
    if (scope != 0)
      deadline = std::min(deadline, scope);
    const std::int64_t left = deadline - now;
    if (left <= 0)
    {
      guard->timed_out = true;
      StalledStreamScope::Note(guard->device, guard->inode);
      errno = ETIME;
      return false;
    }
    const std::int64_t wait = std::min(left, guard->look);
    // Rounded up: the wait ends at the deadline, not a little before it.
    const int ready = poll(&watch, 1, static_cast<int>(wait / 1000000 + 1));
    if (ready > 0)
    {
      guard->room = true;
      // Room that came back within a look was made by a reader that drains
      // the socket: larger pieces; a longer wait, by a slow one: small
      // pieces, whose progress shows.
      if (guard->socket && !guard->messages)
        guard->piece = TimeLimitClock() - began < guard->look
                           ? std::min(guard->piece * 2, LargestPiece)
                           : SmallestPiece;
      return true;
    }
    if (ready < 0 && errno != EINTR)
      Pause(wait);
  }
}

// Writes every byte, waiting as a plain write does (without a time limit):
// the count written, fewer when a write failed (errno says why).
std::size_t WriteWaiting(StallGuard *guard, const char *data, std::size_t size)
{
  std::size_t done = 0;
  while (done < size)
  {
    const std::size_t piece = guard->messages ? std::min(size - done, MessagePiece) : size - done;
    const ssize_t n = guard->socket ? send(guard->file, data + done, piece, MSG_NOSIGNAL)
                                    : write(guard->file, data + done, piece);
    if (n > 0)
    {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    // A descriptor its owner made non-blocking.
    if (n < 0 && errno == EAGAIN)
    {
      pollfd watch{guard->file, POLLOUT, 0};
      (void)poll(&watch, 1, -1);
      continue;
    }
    if (n == 0)
      errno = EIO;
    else if (errno == EPIPE && !guard->socket)
      NoteBrokenPipe();
    break;
  }
  return done;
}

// Writes every byte as the stream takes them, waiting for room while the
// reader makes progress within the time limit: the count written, fewer when
// the limit passed (errno ETIME) or a write failed (errno says why).
std::size_t WriteGuarded(StallGuard *guard, const char *data, std::size_t size)
{
  if (guard->timed_out)
  {
    errno = ETIME;
    return 0;
  }
  if (guard->limit == 0)
    return WriteWaiting(guard, data, size);
  std::size_t done = 0;
  bool waiting = false;
  while (done < size)
  {
    const bool room = guard->room;
    const ssize_t n = WriteWithoutWaiting(guard, data + done, size - done);
    guard->room = false;
    if (n > 0)
    {
      done += static_cast<std::size_t>(n);
      guard->misses = 0;
      waiting = false;
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EAGAIN)
    {
      if (room && ++guard->misses >= MostMisses && !guard->socket)
        guard->paged = true;
      // A wait counts from the stream's last progress, or from when it
      // began: the time the encoder took before it is not the reader's.
      if (!waiting)
        guard->progress = TimeLimitClock();
      waiting = true;
      if (!AwaitRoom(guard))
        break;
      continue;
    }
    if (n == 0)
      errno = EIO;
    else if (errno == EPIPE && !guard->socket)
      NoteBrokenPipe();
    break;
  }
  return done;
}

// The guarded C stream's write: every byte, or fewer when the time limit
// passed or a write failed (errno says why), as stdio takes it.
ssize_t WriteGuardedStream(void *cookie, const char *data, std::size_t size)
{
  return static_cast<ssize_t>(WriteGuarded(static_cast<StallGuard *>(cookie), data, size));
}

// Runs the compressor over what its input holds (finishing the compressed
// stream when finish is set) and writes what it makes into the guarded
// stream: false when the compressor or that write failed.
bool Compress(Compressor *c, bool finish)
{
  for (;;)
  {
    int status;
    std::size_t made;
    bool done;
    if (c->bzip)
    {
      c->bzip_stream.next_out = reinterpret_cast<char *>(c->out);
      c->bzip_stream.avail_out = sizeof(c->out);
      status = BZ2_bzCompress(&c->bzip_stream, finish ? BZ_FINISH : BZ_RUN);
      if (status < 0)
        return false;
      made = sizeof(c->out) - c->bzip_stream.avail_out;
      done = finish ? status == BZ_STREAM_END : c->bzip_stream.avail_in == 0;
    }
    else
    {
      c->gzip.next_out = c->out;
      c->gzip.avail_out = sizeof(c->out);
      status = deflate(&c->gzip, finish ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_ERROR)
        return false;
      made = sizeof(c->out) - c->gzip.avail_out;
      done = finish ? status == Z_STREAM_END : c->gzip.avail_in == 0 && made < sizeof(c->out);
    }
    if (made != 0 && std::fwrite(c->out, 1, made, c->into) != made)
      return false;
    if (done)
      return true;
  }
}

// The compressing C stream's write: every byte, or none when compressing or
// writing into the guarded stream failed (errno says why).
ssize_t WriteCompressedStream(void *cookie, const char *data, std::size_t size)
{
  auto *c = static_cast<Compressor *>(cookie);
  // Both libraries count their input in 32 bits.
  for (std::size_t done = 0; done < size && !c->failed;)
  {
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(size - done, 1U << 30));
    if (c->bzip)
    {
      c->bzip_stream.next_in = const_cast<char *>(data + done);
      c->bzip_stream.avail_in = chunk;
    }
    else
    {
      c->gzip.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data + done));
      c->gzip.avail_in = chunk;
    }
    if (!Compress(c, false))
    {
      c->failed = true;
      c->error = errno;
    }
    // The input is the caller's only for this call.
    c->gzip.avail_in = 0;
    c->bzip_stream.avail_in = 0;
    done += chunk;
  }
  if (!c->failed)
    return static_cast<ssize_t>(size);
  errno = c->error;
  return 0;
}

// The compressing C stream's close: the compressed stream's end goes into
// the guarded stream (which stays open); 0, or -1 when that failed.
int CloseCompressedStream(void *cookie)
{
  auto *c = static_cast<Compressor *>(cookie);
  const bool finished = !c->failed && Compress(c, true);
  const int error = c->failed ? c->error : errno;
  if (c->bzip)
    BZ2_bzCompressEnd(&c->bzip_stream);
  else
    deflateEnd(&c->gzip);
  delete c;
  errno = error;
  return finished ? 0 : -1;
}

// A C stream that compresses what it is given (bzip2, else gzip) into the
// stream into; null when the compressor cannot be made.
std::FILE *OpenCompressor(std::FILE *into, bool bzip)
{
  auto *c = new (std::nothrow) Compressor{};
  if (c == nullptr)
    return nullptr;
  c->into = into;
  c->bzip = bzip;
  // The settings the compression libraries' own file writes use: a
  // 900 KB block, the default work factor; the default level and memory of
  // zlib with the gzip wrapper (window bits 15 + 16).
  const bool made = bzip ? BZ2_bzCompressInit(&c->bzip_stream, 9, 0, 30) == BZ_OK
                         : deflateInit2(&c->gzip, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                                        Z_DEFAULT_STRATEGY) == Z_OK;
  if (!made)
  {
    delete c;
    errno = ENOMEM;
    return nullptr;
  }
  static const cookie_io_functions_t calls = {nullptr, WriteCompressedStream, nullptr,
                                              CloseCompressedStream};
  std::FILE *stream = fopencookie(c, "w", calls);
  if (stream == nullptr)
    (void)CloseCompressedStream(c);
  return stream;
}

// Whether the socket open on descriptor file is a stream socket, whose bytes
// are a stream (not messages of the sizes they were sent in).
bool IsStreamSocket(int file)
{
  int type = 0;
  socklen_t length = sizeof(type);
  return getsockopt(file, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

// The bytes the caller's C stream holds and has not written yet go out
// before the write's, through the guard (within the time limit); those the
// stream did not take stay in the caller's buffer, in order.
void SendCallersBytes(StallGuard *guard, std::FILE *callers)
{
#ifdef __GLIBC__
  if (fwide(callers, 0) <= 0)
  {
    flockfile(callers);
    char *const start = callers->_IO_write_base;
    const std::size_t pending = callers->_IO_write_ptr > start
                                    ? static_cast<std::size_t>(callers->_IO_write_ptr - start)
                                    : 0;
    const std::size_t sent = pending != 0 ? WriteGuarded(guard, start, pending) : 0;
    if (sent != 0)
    {
      std::memmove(start, start + sent, pending - sent);
      callers->_IO_write_ptr -= sent;
    }
    funlockfile(callers);
    return;
  }
#endif
  // Where the C library does not show its buffer, it writes it itself.
  if (__fpending(callers) > 0 && std::fflush(callers) != 0 && errno == EPIPE)
    NoteBrokenPipe();
}

// Opens filename for writing as open does for the mode type; under a time
// limit a FIFO nobody reads is waited for only until the limit (-1 then, with
// blob->timed_out set). The descriptor waits in its reads and writes.
int OpenWriteDescriptor(BlobInfo *blob, const char *filename, const char *type)
{
  // As fopen opens for its mode.
  const int access = std::strchr(type, '+') != nullptr ? O_RDWR : O_WRONLY;
  const std::int64_t deadline = TimeLimitDeadline();
  if (deadline == 0)
  {
    // A FIFO's reader is waited for as long as it takes: a signal the caller
    // handles meanwhile does not end the wait.
    int file;
    while ((file = open(filename, access | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) == -1 &&
           errno == EINTR)
    {
    }
    return file;
  }
  // Without waiting for a FIFO's reader.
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
      return -1;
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
      Pause(pause);
      pause = std::min(pause * 2, LongestOpenPause);
    }
    const int error = errno;
    close(found);
    errno = error;
  }
  if (file == -1)
    return -1;
  const int flags = fcntl(file, F_GETFL);
  if (flags == -1 || fcntl(file, F_SETFL, flags & ~O_NONBLOCK) != 0)
  {
    const int error = errno;
    close(file);
    errno = error;
    return -1;
  }
  return file;
}

// Whether descriptor file is open on a pipe, a FIFO or a socket (its
// attributes in *attributes).
bool IsPipeOrSocket(int file, struct stat *attributes)
{
  return file != -1 && fstat(file, attributes) == 0 &&
         (S_ISFIFO(attributes->st_mode) || S_ISSOCK(attributes->st_mode));
}
} // namespace

void BeginPipeWrite()
{
  if (pipe_signal.writes++ != 0)
    return;
  const int error = errno;
  const sigset_t set = PipeSignalSet();
  sigset_t previous, pending;
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  pipe_signal.was_blocked = sigismember(&previous, SIGPIPE) == 1;
  // One the caller held back before stays its own.
  pipe_signal.was_pending =
      pipe_signal.was_blocked && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  pipe_signal.raised = false;
  errno = error;
}

void NoteBrokenPipe()
{
  if (pipe_signal.writes > 0)
    pipe_signal.raised = true;
}

void EndPipeWrite()
{
  if (pipe_signal.writes == 0 || --pipe_signal.writes != 0)
    return;
  const int error = errno;
  const sigset_t set = PipeSignalSet();
  // The signal the writes raised (they raise it in this thread, which takes
  // its own before those sent to the process): one, however many writes
  // failed, as the signal does not queue.
  if (pipe_signal.raised && !pipe_signal.was_pending)
  {
    const timespec now = {0, 0};
    while (sigtimedwait(&set, nullptr, &now) == -1 && errno == EINTR)
    {
    }
  }
  if (!pipe_signal.was_blocked)
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  errno = error;
}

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
  if (TimeLimitDeadline() == 0)
  {
    // As OpenWriteDescriptor: a handled signal does not end a FIFO's wait.
    std::FILE *stream;
    while ((stream = std::fopen(filename, type)) == nullptr && errno == EINTR)
    {
    }
    return stream;
  }
  const int file = OpenWriteDescriptor(blob, filename, type);
  std::FILE *stream = file != -1 ? fdopen(file, type) : nullptr;
  if (stream == nullptr && file != -1)
  {
    const int error = errno;
    close(file);
    errno = error;
  }
  return stream;
}

int OpenWriteFile(BlobInfo *blob, const char *filename, const char *type)
{
  const int file = OpenWriteDescriptor(blob, filename, type);
  struct stat attributes;
  if (IsPipeOrSocket(file, &attributes) && !blob->pipe_write)
  {
    BeginPipeWrite();
    blob->pipe_write = 1;
  }
  return file;
}

bool GuardStalledStream(BlobInfo *blob, const char *type, std::FILE *callers)
{
  if (blob->stall_guard != nullptr || blob->file.stdio == nullptr || type[0] != 'w' ||
      std::strchr(type, '+') != nullptr)
    return true;
  // Where the blob's own C stream writes: the caller's bytes go first as the
  // C library writes them (on a stream that cannot stall, a file, a
  // terminal, a device, or one no guard could be made for).
  const auto flush_callers = [&]
  {
    if (callers != nullptr && callers != blob->file.stdio && __fpending(callers) > 0 &&
        std::fflush(callers) != 0 && errno == EPIPE)
      NoteBrokenPipe();
  };
  const int file = fileno(blob->file.stdio);
  struct stat attributes;
  const bool stalls = IsPipeOrSocket(file, &attributes);
  if (stalls && !blob->pipe_write)
  {
    BeginPipeWrite();
    blob->pipe_write = 1;
  }
  const std::int64_t deadline = TimeLimitDeadline();
  const std::int64_t limit =
      deadline == 0 ? 0
                    : static_cast<std::int64_t>(GetQuarleResourceLimit(TimeResource)) * 1000000000;
  const bool socket = stalls && S_ISSOCK(attributes.st_mode);
  const bool messages = socket && !IsStreamSocket(file);
  // The blob's own C stream, when the caller's is wide-oriented and would
  // take no bytes: a byte stream over a copy of its descriptor, at its
  // position, after the caller's characters.
  const bool wide = !stalls && callers == blob->file.stdio && fwide(callers, 0) > 0;
  if (!stalls && !wide)
  {
    flush_callers();
    return true;
  }
  auto *guard = new (std::nothrow) StallGuard{blob->file.stdio,
                                              file,
                                              socket,
                                              stalls ? attributes.st_dev : 0,
                                              stalls ? attributes.st_ino : 0,
                                              limit,
                                              std::clamp(limit / 16, ShortestLook, LongestLook),
                                              TimeLimitClock(),
                                              false,
                                              false,
                                              0,
                                              false,
                                              messages ? MessagePiece : SmallestPiece,
                                              false,
                                              messages,
                                              wide,
                                              nullptr,
                                              -1,
                                              0};
  std::FILE *own = nullptr;
  if (guard != nullptr && wide)
  {
    const int copy = std::fflush(callers) == 0 ? fcntl(file, F_DUPFD_CLOEXEC, 0) : -1;
    own = copy != -1 ? fdopen(copy, type) : nullptr;
    if (own == nullptr && copy != -1)
      close(copy);
  }
  else if (guard != nullptr)
  {
    static const cookie_io_functions_t calls = {nullptr, WriteGuardedStream, nullptr, nullptr};
    own = fopencookie(guard, "w", calls);
  }
  if (own == nullptr)
  {
    const int error = guard != nullptr ? errno : ENOMEM;
    delete guard;
    // A wide stream takes no bytes: the write fails.
    if (wide)
    {
      errno = error;
      return false;
    }
    flush_callers();
    return true;
  }
  // A stream that took nothing within the limit for an earlier frame of the
  // list fails this one at once.
  guard->timed_out = !wide && limit != 0 && StalledStreamScope::Holds(guard->device, guard->inode);
  if (callers != nullptr && !wide)
    SendCallersBytes(guard, callers);
  blob->file.stdio = own;
  blob->stall_guard = guard;
  return true;
}

int OpenCompressingStream(BlobInfo *blob, int file, const char *type, bool bzip)
{
  struct stat attributes;
  if (!IsPipeOrSocket(file, &attributes))
    return 0;
  if ((blob->file.stdio = fdopen(file, type)) == nullptr)
  {
    const int error = errno;
    close(file);
    errno = error;
    return -1;
  }
  blob->type = FileStream;
  (void)GuardStalledStream(blob, type, nullptr);
  StallGuard *guard = blob->stall_guard;
  std::FILE *compressing = guard != nullptr ? OpenCompressor(blob->file.stdio, bzip) : nullptr;
  if (compressing == nullptr)
  {
    const int error = guard != nullptr ? errno : ENOMEM;
    (void)EndStallGuard(blob);
    std::fclose(blob->file.stdio);
    blob->file = BlobFile{};
    blob->type = UndefinedStream;
    errno = error;
    return -1;
  }
  guard->compressing = blob->file.stdio;
  blob->file.stdio = compressing;
  return 1;
}

bool WritesNoteBrokenPipe(const BlobInfo *blob)
{
  return blob->stall_guard != nullptr && !blob->stall_guard->plain;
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
  // A compressed name's stream ends its compressed stream into the guarded
  // one first.
  bool failed = false;
  int error = 0;
  if (guard->compressing != nullptr)
  {
    std::FILE *const compressing = blob->file.stdio;
    failed = std::ferror(compressing) != 0;
    failed = std::fclose(compressing) != 0 || failed;
    if (failed)
      error = errno;
    blob->file.stdio = guard->compressing;
  }
  std::FILE *guarded = blob->file.stdio;
  failed = std::ferror(guarded) != 0 || failed;
  const int closed = std::fclose(guarded);
  if (error == 0)
    error = errno;
  if (guard->timed_out)
    blob->timed_out = 1;
  blob->file.stdio = guard->stream;
  blob->stall_guard = nullptr;
  if (guard->diagnostics >= 0)
    close(guard->diagnostics);
  delete guard;
  errno = error;
  return !failed && closed == 0;
}

void EndBlobPipeWrite(BlobInfo *blob)
{
  if (!blob->pipe_write)
    return;
  EndPipeWrite();
  blob->pipe_write = 0;
}

StalledStreamScope::StalledStreamScope() : outer_(innermost_stalled_scope)
{
  innermost_stalled_scope = this;
}

StalledStreamScope::~StalledStreamScope()
{
  innermost_stalled_scope = outer_;
}

void StalledStreamScope::Note(std::uint64_t device, std::uint64_t inode)
{
  StalledStreamScope *scope = innermost_stalled_scope;
  if (scope == nullptr)
    return;
  scope->stalled_ = true;
  scope->device_ = device;
  scope->inode_ = inode;
}

bool StalledStreamScope::Holds(std::uint64_t device, std::uint64_t inode)
{
  const StalledStreamScope *scope = innermost_stalled_scope;
  return scope != nullptr && scope->stalled_ && scope->device_ == device && scope->inode_ == inode;
}
