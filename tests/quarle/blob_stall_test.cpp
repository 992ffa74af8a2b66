// Writes to streams that may stall: a FIFO nobody reads and a reader that
// takes nothing hold a write only until the time limit; a reader that comes,
// or goes on, within it gets every byte; a reader that goes away fails the
// write, never the caller.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quarle/quarle.h"
#include "tests/common/child_process.h"
#include "tests/common/coder_fixtures.h"
#include "tests/common/scoped_env.h"

namespace
{
using Clock = std::chrono::steady_clock;

// The time limit of the writes, in seconds, and a stall many times as long.
constexpr unsigned long LimitSeconds = 1;
constexpr auto LongStall = std::chrono::seconds(LimitSeconds * 8);
// A stall well within the limit.
constexpr auto ShortStall = std::chrono::milliseconds(LimitSeconds * 200);

// What a write in a child process did: how the child ended (0 when the write
// answered success, 1 when it failed, 128 and the signal when the watchdog
// ended a write that waited), the reason and description of a failure, the
// bytes its reader got, and how long the child took.
struct ChildWrite
{
  int ended = -1;
  std::string reason;
  std::string bytes;
  Clock::duration took{};
};

// Where the write's reader reads, and when.
enum class Reader
{
  None,         // nobody opens the FIFO
  Late,         // opens it after the short stall, then reads
  Stalled,      // has it open from the start, and reads after the long stall
  StalledShort, // has it open from the start, and reads after the short stall
  Leaves,       // has it open from the start, reads 1,000 bytes and closes it
  Crawls,       // has it open from the start, holding one page, and reads 1 KB every half second
  Trickles,     // has it open from the start and reads 8 KB every half second; a socket's
                // writer holds 64 KB in it at most
  Slows         // as Trickles, once it has read the first 128 KB as fast as they come
};

// The name of a write to the caller's stream (ImageInfo::file).
const std::string CallersStream = "ppm:stream";

// A write in a child process: the picture (or list) written under name;
// fifo (when given) is the FIFO the name leads to. The child prints printed
// bytes of its own on standard output first (its line when 0), left in a
// 1 MB buffer, and writes under a time limit of limit seconds (none when 0).
// Standard output is a pipe, or a socket of the type socket names. With
// refused set, the child's system refuses a write that does not wait
// (RWF_NOWAIT) with that errno, as older kernels (EOPNOTSUPP) and some
// sandboxes (EPERM) do. With interrupted set, a signal the child handles (without restarting
// what it interrupts) comes every 20 ms.
struct Writing
{
  Image *image;
  std::string name;
  std::string fifo;
  Reader reader;
  unsigned long limit = LimitSeconds;
  std::size_t printed = 0;
  int socket = 0;
  int refused = 0;
  bool interrupted = false;
};

// In a child: SIGUSR1, handled and interrupting the call it comes in, every
// 20 ms from now on; false when that cannot be set up here.
bool InterruptEvery20Milliseconds()
{
  struct sigaction action = {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  sigevent event = {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGUSR1;
  timer_t timer;
  const itimerspec every = {{0, 20000000}, {0, 20000000}};
  return sigaction(SIGUSR1, &action, nullptr) == 0 &&
         timer_create(CLOCK_MONOTONIC, &event, &timer) == 0 &&
         timer_settime(timer, 0, &every, nullptr) == 0;
}

// In a child: every pwritev2 fails with errno refused from now on; false
// when that cannot be set up here.
bool RefuseWritesWithoutWaiting(int refused)
{
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pwritev2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(refused) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter = {static_cast<unsigned short>(std::size(program)), program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// What the child prints before the write: its line, or printed bytes.
std::string Printed(std::size_t printed)
{
  return printed == 0 ? std::string("caller's line\n") : std::string(printed, 'c');
}

// Waits until descriptor has bytes (or its end) for the long stall at most.
bool AwaitBytes(int descriptor)
{
  pollfd watch{descriptor, POLLIN, 0};
  int ready;
  while ((ready = poll(&watch, 1, static_cast<int>(LongStall / std::chrono::milliseconds(1)))) <
             0 &&
         errno == EINTR)
  {
  }
  return ready > 0;
}

// Reads descriptor to its end, most piece bytes at a time, pausing pause
// after each: for a FIFO, the end of the writer that opens it, not the lack
// of one. With limit set, stops (and answers) once limit bytes are read.
std::string ReadToEnd(int descriptor, std::size_t piece = 65536,
                      std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                      std::size_t limit = 0)
{
  std::string text;
  std::vector<char> buffer(piece);
  while (AwaitBytes(descriptor))
  {
    const std::size_t wanted = limit != 0 ? std::min(piece, limit - text.size()) : piece;
    const ssize_t n = read(descriptor, buffer.data(), wanted);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n <= 0)
      return text;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (limit != 0 && text.size() >= limit)
      return text;
    std::this_thread::sleep_for(pause);
  }
  return text;
}

// Waits until the child has ended or wait has passed; whether it ended (its
// status in *status).
bool AwaitChild(pid_t child, Clock::duration wait, int *status)
{
  const Clock::time_point end = Clock::now() + wait;
  do
  {
    if (waitpid(child, status, WNOHANG) == child)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (Clock::now() < end);
  return false;
}

// The child's side of a write: false with the reason (and the system's, if
// any) in *text when the write failed.
bool WriteAsChild(const Writing &w, std::string *text)
{
  SetQuarleResourceLimit(TimeResource, w.limit != 0 ? w.limit : ResourceInfinity);
  // A socket of messages keeps the C library's buffer: each of its writes is
  // a message, which a buffer of 1 MB would make too long.
  static char buffer[1 << 20];
  if (w.socket != SOCK_SEQPACKET)
    std::setvbuf(stdout, buffer, _IOFBF, sizeof(buffer));
  std::fputs(Printed(w.printed).c_str(), stdout);
  ImageInfoPtr info(CloneImageInfo(nullptr));
  // The caller's own stream, standard output's C stream.
  if (w.name == CallersStream)
    info->file = stdout;
  ScopedException exception;
  const bool written = WriteImages(info.get(), w.image, w.name.c_str(), exception.get());
  *text = exception.reason() + ": " + exception.description();
  if (exception.record.error_number != 0)
    *text += std::string(" [") + std::strerror(exception.record.error_number) + "]";
  return written;
}

// Writes w in a child process whose standard output is a pipe (or a socket);
// SIGPIPE has its default action there, which ends the child. The reader in
// this process reads standard output, or the FIFO, as w.reader says. A write
// that waits for ever is ended by a watchdog, past the long stall.
ChildWrite WriteInChild(const Writing &w)
{
  ChildWrite result;
  int output[2], reason[2];
  if ((w.socket != 0 ? socketpair(AF_UNIX, w.socket, 0, output) : pipe(output)) != 0)
    return result;
  // The system doubles what it is asked for.
  const int held = 32768;
  if ((w.reader == Reader::Trickles || w.reader == Reader::Slows) && w.socket != 0 &&
      setsockopt(output[1], SOL_SOCKET, SO_SNDBUF, &held, sizeof(held)) != 0)
    return result;
  if (pipe(reason) != 0)
  {
    close(output[0]);
    close(output[1]);
    return result;
  }
  const bool on_fifo = !w.fifo.empty();
  int source = on_fifo ? -1 : output[0];
  if (on_fifo && w.reader != Reader::None && w.reader != Reader::Late)
    source = open(w.fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A reader that crawls holds one page at a time.
  if (w.reader == Reader::Crawls && source != -1)
    (void)fcntl(source, F_SETPIPE_SZ, 4096);
  std::fflush(nullptr);
  const Clock::time_point start = Clock::now();
  const pid_t child = fork();
  if (child == 0)
  {
    alarm(static_cast<unsigned>(LimitSeconds * 12));
    close(output[0]);
    close(reason[0]);
    if (on_fifo && source != -1)
      close(source);
    if (dup2(output[1], STDOUT_FILENO) != STDOUT_FILENO ||
        (w.refused != 0 && !RefuseWritesWithoutWaiting(w.refused)) ||
        (w.interrupted && !InterruptEvery20Milliseconds()))
      _exit(2);
    std::string text;
    if (WriteAsChild(w, &text))
      _exit(0);
    (void)!write(reason[1], text.data(), text.size());
    // Standard output may hold the caller's bytes still: not flushed, also
    // where the runtime's _exit flushes the C streams (ThreadSanitizer's).
    close(STDOUT_FILENO);
    _exit(1);
  }
  close(output[1]);
  close(reason[1]);
  int status = 0;
  bool ended = false;
  switch (w.reader)
  {
  case Reader::None:
    break;
  case Reader::Leaves:
    result.bytes = ReadToEnd(source, 1000, std::chrono::milliseconds(0), 1000);
    close(source);
    if (!on_fifo)
      output[0] = -1;
    source = -1;
    break;
  case Reader::Crawls:
    result.bytes = ReadToEnd(source, 1024, std::chrono::milliseconds(500));
    break;
  case Reader::Trickles:
    result.bytes = ReadToEnd(source, 8192, std::chrono::milliseconds(500));
    break;
  case Reader::Slows:
    result.bytes = ReadToEnd(source, 65536, std::chrono::milliseconds(0), 131072);
    result.bytes += ReadToEnd(source, 8192, std::chrono::milliseconds(500));
    break;
  default:
    ended = AwaitChild(child, w.reader == Reader::Stalled ? LongStall : ShortStall, &status);
    if (on_fifo && source == -1)
      source = open(w.fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A message is read whole, or its rest is lost.
    if (source != -1)
      result.bytes = ReadToEnd(source, w.socket == SOCK_SEQPACKET ? 1 << 20 : 65536);
    break;
  }
  if (!ended && waitpid(child, &status, 0) != child)
    status = -1;
  result.took = Clock::now() - start;
  if (on_fifo && source != -1)
    close(source);
  if (output[0] != -1)
    close(output[0]);
  result.reason = ReadToEnd(reason[0]);
  close(reason[0]);
  result.ended = status == -1        ? -1
                 : WIFEXITED(status) ? WEXITSTATUS(status)
                                     : 128 + WTERMSIG(status);
  return result;
}

// What gunzip (bunzip2 for a name ending in ".bz2") makes of the bytes a
// reader of name got, written to a file in folder first.
std::string Decompressed(const std::string &bytes, const std::string &name,
                         const ScratchFolder &folder)
{
  const bool bzip = name.size() > 4 && name.compare(name.size() - 4, 4, ".bz2") == 0;
  const std::string packed = folder / "packed";
  std::FILE *file = std::fopen(packed.c_str(), "wb");
  if (file == nullptr)
    return "";
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  const std::string command = std::string(bzip ? "bunzip2" : "gunzip") + " -c <'" + packed + "'";
  std::FILE *output = popen(command.c_str(), "r");
  if (output == nullptr)
    return "";
  std::string text;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), output)) > 0;)
    text.append(buffer, n);
  return pclose(output) == 0 ? text : "";
}

// The writes of a table, each in a child process, in a folder that holds a
// FIFO, a link to it and two FIFOs of compressed names, under a temporary
// folder of their own, with the pictures the readers get.
class BlobStallWrite : public ::testing::Test
{
protected:
  // A write of the table: the name a failure gives ("" for a write that
  // succeeds) and what the reader gets of one that succeeds, uncompressed.
  struct Case
  {
    Writing writing;
    std::string described;
    std::string bytes;
  };

  void SetUp() override
  {
    ASSERT_NE(image, nullptr);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(middle, nullptr);
    ASSERT_NE(large, nullptr);
    ASSERT_NE(wide, nullptr);
    ASSERT_NE(noisy, nullptr);
    ASSERT_NE(list, nullptr);
    picture = BytesByName("PPM", image.get());
    tiff_picture = BytesByName("TIFF", image.get());
    small_picture = BytesByName("PPM", small.get());
    middle_picture = BytesByName("PPM", middle.get());
    large_picture = BytesByName("PPM", large.get());
    wide_picture = BytesByName("PPM", wide.get());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(gzip.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(bzip.c_str(), 0600), 0);
    ASSERT_EQ(symlink("fifo", link.c_str()), 0);
  }

  // The bytes a regular file of the FIFO's name gets (a TIFF names its file).
  std::string BytesByName(const char *tag, Image *written)
  {
    EXPECT_TRUE(coder_fixtures::EncodeToFile(tag, written, fifo));
    const coder_fixtures::Bytes bytes = coder_fixtures::ReadBytes(fifo);
    std::filesystem::remove(fifo);
    return std::string(bytes.begin(), bytes.end());
  }

  // Runs each write and checks what it did; nothing is left in the folder or
  // the temporary folder.
  void Check(const std::vector<Case> &cases)
  {
    for (const Case &c : cases)
    {
      const Writing &w = c.writing;
      SCOPED_TRACE(w.name + ", reader " + std::to_string(static_cast<int>(w.reader)) + ", " +
                   std::to_string(GetImageListLength(w.image)) + " frames, socket " +
                   std::to_string(w.socket) + ", refused " + std::to_string(w.refused));
      const ChildWrite written = WriteInChild(w);
      if (c.described.empty())
      {
        const bool compressed = w.fifo == gzip || w.fifo == bzip;
        const std::string bytes =
            compressed ? Decompressed(written.bytes, w.fifo, unpacked) : written.bytes;
        EXPECT_EQ(written.ended, 0) << written.reason;
        EXPECT_EQ(bytes.size(), c.bytes.size());
        EXPECT_TRUE(bytes == c.bytes);
      }
      else
      {
        EXPECT_EQ(written.ended, 1);
        EXPECT_EQ(written.reason, "TimeLimitExceeded: " + c.described);
        // The limit and a margin as long again as the limit: never the
        // stall, nor the limit once for each frame of a list.
        EXPECT_LT(written.took, std::chrono::seconds(LimitSeconds * 4));
      }
      EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
      EXPECT_EQ(folder.List().size(), 4U);
      EXPECT_TRUE(temporary.List().empty());
    }
  }

  ScratchFolder folder, temporary, unpacked;
  ScopedEnv temporary_env{"TMPDIR", temporary.path().c_str()};
  ImagePtr image{coder_fixtures::MakeImage(256, 256).release()};
  ImagePtr small{coder_fixtures::MakeImage(48, 48).release()};
  // More than the 64 KB a trickling reader's socket holds.
  ImagePtr middle{coder_fixtures::MakeImage(160, 160).release()};
  // Larger than a socket's longest message (its buffer).
  ImagePtr large{coder_fixtures::MakeImage(400, 400).release()};
  // Rows of 33 KB, each sent at once: more past the 128 KB a slowing reader
  // takes at once than its socket holds.
  ImagePtr wide{coder_fixtures::MakeImage(11000, 7).release()};
  // More than a FIFO holds once compressed.
  ImagePtr noisy{image != nullptr
                     ? AddNoiseImage(image.get(), UniformNoise, ScopedException().get())
                     : nullptr};
  ImageListPtr list = coder_fixtures::MakeList(256, 256, 6);
  const std::string fifo = folder / "fifo", link = folder / "link", gzip = folder / "fifo.gz",
                    bzip = folder / "fifo.bz2";
  std::string picture, tiff_picture, small_picture, middle_picture, large_picture, wide_picture;
  const std::string line = Printed(0), printed = Printed(300000);
};

// A FIFO nobody reads, named as it is, through a link, or on the road of a
// format that seeks (written whole to a temporary file first), holds the
// write only until the time limit, which the write then fails with (before,
// the write waited for a reader for ever); a reader that opens it within the
// limit gets the picture whole, the same bytes as a file by that name. So
// does a reader that stops reading: a FIFO or standard output (by any of its
// names) whose reader takes nothing fails the write at the limit (before, it
// waited for as long as the reader stalled and then answered success), and
// one that goes on within the limit gets every byte, standard output (or the
// caller's stream on it) after the caller's own bytes, which the picture
// never passes (before, "/dev/stdout", "/dev/fd/1" and "/proc/self/fd/1" put
// the picture first), and whose sending is held to the limit too (300 KB the
// caller left in a 1 MB buffer held the write for the whole stall). A reader
// that takes 1 KB every half second, one page held at a time, is never
// failed (before, it was, waiting a whole page free for longer than the
// limit). A list of frames to a stream that took nothing within the limit
// fails its later frames at once (before, each waited the limit again).
TEST_F(BlobStallWrite, AStreamWithoutAReaderHoldsTheWriteOnlyUntilTheTimeLimit)
{
  Image *const one = image.get();
  Check({
      {{one, "ppm:" + fifo, fifo, Reader::None}, fifo, ""},
      {{one, "ppm:" + link, fifo, Reader::None}, link, ""},
      {{one, "tiff:" + fifo, fifo, Reader::None}, fifo, ""},
      {{one, "ppm:" + fifo, fifo, Reader::Stalled}, fifo, ""},
      {{one, "ppm:-", "", Reader::Stalled}, "-", ""},
      {{one, CallersStream, "", Reader::Stalled}, "stream", ""},
      {{one, "ppm:/dev/stdout", "", Reader::Stalled}, "/dev/stdout", ""},
      {{one, "ppm:/dev/fd/1", "", Reader::Stalled, LimitSeconds, 300000}, "/dev/fd/1", ""},
      {{one, "ppm:-", "", Reader::Stalled, LimitSeconds, 300000}, "-", ""},
      {{list.get(), "bmp:-", "", Reader::Stalled}, "-", ""},
      {{one, "ppm:" + fifo, fifo, Reader::Late}, "", picture},
      {{one, "ppm:" + link, fifo, Reader::StalledShort}, "", picture},
      {{one, "tiff:" + fifo, fifo, Reader::Late}, "", tiff_picture},
      {{one, "ppm:-", "", Reader::StalledShort}, "", line + picture},
      {{one, CallersStream, "", Reader::StalledShort}, "", line + picture},
      {{one, "ppm:/dev/stdout", "", Reader::StalledShort}, "", line + picture},
      {{one, "ppm:/dev/fd/1", "", Reader::StalledShort}, "", line + picture},
      {{one, "ppm:/proc/self/fd/1", "", Reader::StalledShort, LimitSeconds, 300000},
       "",
       printed + picture},
      {{small.get(), "ppm:-", "", Reader::Crawls}, "", line + small_picture},
      {{small.get(), "ppm:" + fifo, fifo, Reader::Crawls}, "", small_picture},
  });
}

// A reader that takes 8 KB every half second from a socket is never failed
// (before, it was: a socket shows progress only a whole queued send at a
// time, and sends of tens of KB took it longer than the limit). A compressed
// name on a FIFO is held to the limit as any other (before, only its open
// was; its writes waited for as long as the reader stalled), and its reader
// gets what gunzip or bunzip2 makes the picture of. A sequenced-packet
// socket gets the picture whole, in messages that fit it (before, the
// guard's larger sends failed with "Message too long").
TEST_F(BlobStallWrite, ASocketOrACompressedNameIsHeldToTheLimitAsAPipeIs)
{
  const int stream = SOCK_STREAM, packets = SOCK_SEQPACKET;
  Check({
      {{middle.get(), "ppm:-", "", Reader::Trickles, LimitSeconds, 0, stream},
       "",
       line + middle_picture},
      {{middle.get(), CallersStream, "", Reader::Trickles, LimitSeconds, 0, stream},
       "",
       line + middle_picture},
      {{noisy.get(), "ppm:" + gzip, gzip, Reader::Stalled}, gzip, ""},
      {{noisy.get(), "ppm:" + bzip, bzip, Reader::Stalled}, bzip, ""},
      {{image.get(), "ppm:" + gzip, gzip, Reader::Late}, "", picture},
      {{image.get(), "ppm:" + bzip, bzip, Reader::StalledShort}, "", picture},
      {{large.get(), "ppm:-", "", Reader::StalledShort, LimitSeconds, 0, packets},
       "",
       line + large_picture},
      {{large.get(), CallersStream, "", Reader::StalledShort, LimitSeconds, 0, packets},
       "",
       line + large_picture},
      {{large.get(), "ppm:/dev/fd/1", "", Reader::StalledShort, 0, 0, packets},
       "",
       line + large_picture},
  });
}

// A reader that takes the first bytes from a socket at once, and so is sent
// large pieces, and then slows to 8 KB every half second is never failed
// (before, it was: the large pieces it had queued showed its progress only
// once each was taken whole, which took it longer than the limit).
TEST_F(BlobStallWrite, AReaderThatSlowsOnASocketIsNeverFailed)
{
  Check({{{wide.get(), "ppm:-", "", Reader::Slows, LimitSeconds, 0, SOCK_STREAM},
          "",
          line + wide_picture}});
}

// Where the system refuses a write that does not wait, as older kernels do
// for pipes (EOPNOTSUPP) and some sandboxes for calls they do not list
// (EPERM, which before failed every write to a pipe or FIFO), a pipe is
// written a page at a time: within the limit, by name, compressed or not,
// and through standard output, and a reader that takes nothing fails it at
// the limit.
TEST_F(BlobStallWrite, AWriteTheSystemRefusesNotToWaitIsWrittenAPageAtATime)
{
  Image *const one = image.get();
  std::vector<Case> cases;
  for (const int refused : {EOPNOTSUPP, EPERM})
  {
    cases.push_back({{small.get(), "ppm:-", "", Reader::Crawls, LimitSeconds, 0, 0, refused},
                     "",
                     line + small_picture});
    cases.push_back({{one, "ppm:-", "", Reader::StalledShort, LimitSeconds, 300000, 0, refused},
                     "",
                     printed + picture});
    cases.push_back(
        {{one, "ppm:" + fifo, fifo, Reader::Late, LimitSeconds, 0, 0, refused}, "", picture});
    cases.push_back(
        {{one, "ppm:" + gzip, gzip, Reader::Late, LimitSeconds, 0, 0, refused}, "", picture});
    cases.push_back({{one, "ppm:-", "", Reader::Stalled, LimitSeconds, 0, 0, refused}, "-", ""});
  }
  Check(cases);
}

// A reader that goes away after 1,000 bytes fails the write with the system's
// reason, whatever the stream and its name, with a time limit and without
// one, and never ends the caller (before, a FIFO written by name, also under
// a compressed name, or the caller's stream on a pipe or a socket, ended it
// with SIGPIPE). A format that seeks, whose bytes are passed on from a
// temporary file, fails as a file that refuses them does; a command that
// stops reading fails as one that did not take the picture.
TEST(BlobStall, AReaderThatLeavesFailsTheWriteNeverTheCaller)
{
  ScratchFolder folder, temporary;
  ScopedEnv temporary_env("TMPDIR", temporary.path().c_str());
  // More than a socket's buffers hold, compressed too.
  ImagePtr plain(coder_fixtures::MakeImage(1024, 1024).release());
  ASSERT_NE(plain, nullptr);
  ImagePtr image(AddNoiseImage(plain.get(), UniformNoise, ScopedException().get()));
  ASSERT_NE(image, nullptr);
  const std::string fifo = folder / "fifo", compressed = folder / "fifo.gz";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(compressed.c_str(), 0600), 0);
  Image *const one = image.get();
  const std::string failed = "AnErrorHasOccurredWritingToFile: ";
  struct Case
  {
    Writing writing;
    std::string reason; // the reason and the name the failure gives
  };
  const std::vector<Case> cases = {
      {{one, "ppm:" + fifo, fifo, Reader::Leaves}, failed + fifo},
      {{one, "ppm:" + fifo, fifo, Reader::Leaves, 0}, failed + fifo},
      {{one, "tiff:" + fifo, fifo, Reader::Leaves, 0}, "UnableToWriteFile: " + fifo},
      {{one, "ppm:" + compressed, compressed, Reader::Leaves}, failed + compressed},
      {{one, "ppm:-", "", Reader::Leaves}, failed + "-"},
      {{one, "ppm:/dev/stdout", "", Reader::Leaves, 0}, failed + "/dev/stdout"},
      {{one, CallersStream, "", Reader::Leaves}, failed + "stream"},
      {{one, CallersStream, "", Reader::Leaves, 0}, failed + "stream"},
      {{one, CallersStream, "", Reader::Leaves, 0, 0, SOCK_STREAM}, failed + "stream"},
      {{one, "ppm:/dev/fd/1", "", Reader::Leaves, LimitSeconds, 0, SOCK_STREAM},
       failed + "/dev/fd/1"},
      {{one, "ppm:" + fifo, fifo, Reader::Leaves, LimitSeconds, 0, 0, EOPNOTSUPP}, failed + fifo},
      {{one, "tiff:-", "", Reader::Leaves}, "UnableToWriteFile: -"},
      {{one, "ppm:|head -c 10", "", Reader::None}, "UnableToWriteBlob: |head -c 10"},
      {{one, "tiff:|head -c 10", "", Reader::None, 0}, "UnableToWriteBlob: |head -c 10"},
  };
  for (const Case &c : cases)
  {
    const Writing &w = c.writing;
    SCOPED_TRACE(w.name + ", limit " + std::to_string(w.limit) + ", socket " +
                 std::to_string(w.socket) + ", refused " + std::to_string(w.refused));
    const ChildWrite written = WriteInChild(w);
    EXPECT_EQ(written.ended, 1);
    // A socket whose reader left bytes unread may say so instead.
    const bool reset =
        w.socket != 0 && written.reason == c.reason + " [" + std::strerror(ECONNRESET) + "]";
    EXPECT_TRUE(reset || written.reason == c.reason + " [" + std::strerror(EPIPE) + "]")
        << written.reason;
    EXPECT_EQ(folder.List().size(), 2U);
    EXPECT_TRUE(temporary.List().empty());
  }
}

// A signal the caller handles, coming again and again while a write waits for
// a FIFO's reader or for room, never ends the wait: the reader that comes
// gets the picture whole, without a time limit and within one (before, a
// FIFO written by name without a limit, also under a compressed name, failed
// at the first signal with "Interrupted system call").
TEST(BlobStall, AHandledSignalNeverEndsAWait)
{
  ScratchFolder folder, temporary;
  ScopedEnv temporary_env("TMPDIR", temporary.path().c_str());
  ImagePtr image(coder_fixtures::MakeImage(256, 256).release());
  ASSERT_NE(image, nullptr);
  const std::string fifo = folder / "fifo", compressed = folder / "fifo.gz";
  EXPECT_TRUE(coder_fixtures::EncodeToFile("PPM", image.get(), fifo));
  const coder_fixtures::Bytes ppm = coder_fixtures::ReadBytes(fifo);
  std::filesystem::remove(fifo);
  const std::string picture(ppm.begin(), ppm.end()), gzip = "\x1f\x8b";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(compressed.c_str(), 0600), 0);
  Image *const one = image.get();
  struct Case
  {
    Writing writing;
    std::string bytes; // what the reader gets, or how it starts (a compressed picture)
  };
  const std::vector<Case> cases = {
      {{one, "ppm:" + fifo, fifo, Reader::Late, 0}, picture},
      {{one, "ppm:" + fifo, fifo, Reader::Late}, picture},
      {{one, "ppm:" + compressed, compressed, Reader::Late, 0}, gzip},
      {{one, "ppm:" + compressed, compressed, Reader::Late}, gzip},
      {{one, "ppm:-", "", Reader::StalledShort, 0}, Printed(0) + picture},
      {{one, "ppm:-", "", Reader::StalledShort}, Printed(0) + picture},
  };
  for (Case c : cases)
  {
    Writing &w = c.writing;
    w.interrupted = true;
    SCOPED_TRACE(w.name + ", limit " + std::to_string(w.limit));
    const ChildWrite written = WriteInChild(w);
    EXPECT_EQ(written.ended, 0) << written.reason;
    if (c.bytes == gzip)
      EXPECT_EQ(written.bytes.compare(0, gzip.size(), gzip), 0);
    else
      EXPECT_TRUE(written.bytes == c.bytes) << written.bytes.size();
    EXPECT_EQ(folder.List().size(), 2U);
    EXPECT_TRUE(temporary.List().empty());
  }
}

// Counts the SIGPIPEs delivered (SignalsTaken).
volatile sig_atomic_t pipe_signals = 0;

// The SIGPIPE a write to a reader gone raised is taken before the write
// returns, and no other: none reaches the caller's handler, from one thread
// or from two writing at once, by name or through the caller's stream; one
// the caller held back before the write stays pending; the signal mask is as
// it was. Before, a write through the caller's stream reached the handler,
// and one made with the signal blocked left its signal pending.
TEST(BlobStall, TheSignalAWriteRaisedIsTakenAndNoOther)
{
  ImagePtr image(coder_fixtures::MakeImage(256, 256).release());
  ASSERT_NE(image, nullptr);
  const int ended = RunInChild(
      [&]() -> int
      {
        struct sigaction counting = {};
        counting.sa_handler = [](int) { pipe_signals = pipe_signals + 1; };
        sigemptyset(&counting.sa_mask);
        if (sigaction(SIGPIPE, &counting, nullptr) != 0)
          return ChildSkipped;
        // Writes the picture to a pipe whose reader is gone, by its name or
        // through a C stream on it; whether the write failed.
        const auto write_to_gone_reader = [&](bool by_name)
        {
          int ends[2];
          if (pipe(ends) != 0)
            return false;
          close(ends[0]);
          ImagePtr copy(CloneImage(image.get(), 0, 0, true, &image->exception));
          ImageInfoPtr info(CloneImageInfo(nullptr));
          std::FILE *stream = by_name ? nullptr : fdopen(ends[1], "wb");
          info->file = stream;
          const std::string name = "ppm:/dev/fd/" + std::to_string(ends[1]);
          ScopedException exception;
          const bool written =
              copy != nullptr && WriteImages(info.get(), copy.get(), name.c_str(), exception.get());
          if (stream != nullptr)
            std::fclose(stream);
          else
            close(ends[1]);
          return !written && exception.record.error_number == EPIPE;
        };
        const auto pending = []
        {
          sigset_t set;
          return sigpending(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
        };
        const auto blocked = []
        {
          sigset_t set;
          return pthread_sigmask(SIG_BLOCK, nullptr, &set) == 0 && sigismember(&set, SIGPIPE) == 1;
        };
        for (const bool by_name : {true, false})
          if (!write_to_gone_reader(by_name) || pipe_signals != 0 || pending() || blocked())
            return 10 + by_name;
        bool both = true;
        std::thread other([&] { both = write_to_gone_reader(false); });
        const bool one = write_to_gone_reader(true);
        other.join();
        if (!one || !both || pipe_signals != 0 || pending() || blocked())
          return 12;
        // Held back by the caller: the signal the write raised is taken, one
        // pending before stays.
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
        if (!write_to_gone_reader(false) || pending() || !blocked())
          return 13;
        pthread_kill(pthread_self(), SIGPIPE);
        if (!write_to_gone_reader(true) || !pending() || !blocked())
          return 14;
        const timespec now = {0, 0};
        if (sigtimedwait(&pipe_set, nullptr, &now) != SIGPIPE || pending())
          return 15;
        return pipe_signals == 0 ? 0 : 16;
      });
  EXPECT_EQ(ended, 0);
}
// A picture written to standard output, by "-" or through the caller's
// stream, after the caller wrote wide characters to it (fputwc), comes whole
// after them on a file (before, the file got 1 byte of a PPM or PGM, 29 of a
// GIF and 18 of a TGA, and the write answered success).
TEST(BlobStall, AWideOrientedStreamGetsThePictureAfterItsCharacters)
{
  ScratchFolder folder;
  ImagePtr image(coder_fixtures::MakeImage(40, 30).release());
  ASSERT_NE(image, nullptr);
  const std::string path = folder / "out";
  for (const char *tag : {"PPM", "PGM", "GIF", "TGA"})
    for (const bool callers : {false, true})
    {
      SCOPED_TRACE(std::string(tag) + (callers ? ", the caller's stream" : ", -"));
      ASSERT_TRUE(coder_fixtures::EncodeToFile(tag, image.get(), path));
      const coder_fixtures::Bytes bytes = coder_fixtures::ReadBytes(path);
      const std::string picture(bytes.begin(), bytes.end());
      const int ended = RunInChild(
          [&]() -> int
          {
            if (std::freopen(path.c_str(), "w", stdout) == nullptr ||
                std::fputwc(L'w', stdout) == WEOF || std::fwide(stdout, 0) <= 0)
              return ChildSkipped;
            ImageInfoPtr info(CloneImageInfo(nullptr));
            info->file = callers ? stdout : nullptr;
            const std::string name = std::string(tag) + (callers ? ":stream" : ":-");
            ScopedException exception;
            const bool written =
                WriteImages(info.get(), image.get(), name.c_str(), exception.get());
            // Whatever the write left in the caller's stream stays there.
            return written ? 0 : 1;
          });
      EXPECT_EQ(ended, 0);
      const coder_fixtures::Bytes got = coder_fixtures::ReadBytes(path);
      EXPECT_TRUE(std::string(got.begin(), got.end()) == "w" + picture) << got.size();
    }
}
} // namespace
