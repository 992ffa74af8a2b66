// Writes to streams that may stall: a FIFO nobody reads and a reader that
// takes nothing hold a write only until the time limit; a reader that comes,
// or goes on, within it gets every byte.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quarle/quarle.h"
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
  None,        // nobody opens the FIFO
  Late,        // opens it after the short stall, then reads
  Stalled,     // has it open from the start, and reads after the long stall
  StalledShort // has it open from the start, and reads after the short stall
};

// The name of a write to the caller's stream (ImageInfo::file).
const std::string CallersStream = "ppm:stream";

// Reads descriptor to its end: for a FIFO, the end of the writer that opens
// it, not the lack of one.
std::string ReadToEnd(int descriptor)
{
  std::string text;
  char buffer[65536];
  for (;;)
  {
    pollfd watch{descriptor, POLLIN, 0};
    if (poll(&watch, 1, static_cast<int>(LongStall / std::chrono::milliseconds(1))) <= 0)
      return text;
    const ssize_t n = read(descriptor, buffer, sizeof(buffer));
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n <= 0)
      return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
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

// Writes image under name in a child process, under the time limit, with a
// line of its own buffered on standard output first; standard output is a
// pipe. fifo (when given) is the FIFO the name leads to. The reader in this
// process reads standard output, or the FIFO, as reader says. A write that
// waits for ever is ended by a watchdog, past the long stall.
ChildWrite WriteInChild(Image *image, const std::string &name, Reader reader,
                        const std::string &fifo)
{
  ChildWrite result;
  int output[2], reason[2];
  if (pipe(output) != 0)
    return result;
  if (pipe(reason) != 0)
  {
    close(output[0]);
    close(output[1]);
    return result;
  }
  std::fflush(nullptr);
  const Clock::time_point start = Clock::now();
  const pid_t child = fork();
  if (child == 0)
  {
    alarm(static_cast<unsigned>(LimitSeconds * 12));
    close(output[0]);
    close(reason[0]);
    if (dup2(output[1], STDOUT_FILENO) != STDOUT_FILENO)
      _exit(2);
    signal(SIGPIPE, SIG_IGN);
    SetQuarleResourceLimit(TimeResource, LimitSeconds);
    std::fputs("caller's line\n", stdout);
    ImageInfoPtr info(CloneImageInfo(nullptr));
    CopyFixedText(image->filename, name);
    // The caller's own stream, standard output's C stream.
    if (name == CallersStream)
      info->file = stdout;
    if (WriteImage(info.get(), image))
      _exit(0);
    const std::string text =
        std::string(image->exception.reason != nullptr ? image->exception.reason : "") + ": " +
        (image->exception.description != nullptr ? image->exception.description : "");
    (void)!write(reason[1], text.data(), text.size());
    // Standard output may hold the caller's line still: not flushed.
    _exit(1);
  }
  close(output[1]);
  close(reason[1]);
  int status = 0;
  bool ended = false;
  const bool on_fifo = !fifo.empty();
  int source = on_fifo ? -1 : output[0];
  if (on_fifo && (reader == Reader::Stalled || reader == Reader::StalledShort))
    source = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader != Reader::None)
  {
    ended = AwaitChild(child, reader == Reader::Stalled ? LongStall : ShortStall, &status);
    if (on_fifo && source == -1)
      source = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (source != -1)
      result.bytes = ReadToEnd(source);
  }
  if (!ended && waitpid(child, &status, 0) != child)
    status = -1;
  result.took = Clock::now() - start;
  if (on_fifo && source != -1)
    close(source);
  close(output[0]);
  result.reason = ReadToEnd(reason[0]);
  close(reason[0]);
  result.ended = status == -1        ? -1
                 : WIFEXITED(status) ? WEXITSTATUS(status)
                                     : 128 + WTERMSIG(status);
  return result;
}

// A FIFO nobody reads, named as it is, through a link, or on the road of a
// format that seeks (written whole to a temporary file first), holds the
// write only until the time limit, which the write then fails with (before,
// the write waited for a reader for ever); a reader that opens it within the
// limit gets the picture whole, the same bytes as a file by that name. So
// does a reader that stops reading: a FIFO or standard output whose reader
// takes nothing fails the write at the limit (before, it waited for as long
// as the reader stalled and then answered success), and one that goes on
// within the limit gets every byte, standard output (or the caller's stream
// on it) after the caller's own line. Nothing is left in the folder or the temporary folder.
TEST(BlobStall, AStreamWithoutAReaderHoldsTheWriteOnlyUntilTheTimeLimit)
{
  ScratchFolder folder, temporary;
  ScopedEnv temporary_env("TMPDIR", temporary.path().c_str());
  ImagePtr image(coder_fixtures::MakeImage(256, 256).release());
  ASSERT_NE(image, nullptr);
  const std::string fifo = folder / "fifo", link = folder / "link";
  // The bytes a regular file of the FIFO's name gets (a TIFF names its file).
  const auto bytes_by_name = [&](const char *tag)
  {
    EXPECT_TRUE(coder_fixtures::EncodeToFile(tag, image.get(), fifo));
    const coder_fixtures::Bytes bytes = coder_fixtures::ReadBytes(fifo);
    std::filesystem::remove(fifo);
    return std::string(bytes.begin(), bytes.end());
  };
  const std::string picture = bytes_by_name("PPM"), tiff_picture = bytes_by_name("TIFF"),
                    line = "caller's line\n";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink("fifo", link.c_str()), 0);
  struct Case
  {
    std::string name;
    std::string fifo; // the FIFO the name leads to, if any
    Reader reader;
    std::string described; // the name the failure gives, "" for a write that succeeds
    std::string bytes;     // what the reader gets of a write that succeeds
  };
  const std::vector<Case> cases = {
      {"ppm:" + fifo, fifo, Reader::None, fifo, ""},
      {"ppm:" + link, fifo, Reader::None, link, ""},
      {"tiff:" + fifo, fifo, Reader::None, fifo, ""},
      {"ppm:" + fifo, fifo, Reader::Stalled, fifo, ""},
      {"ppm:-", "", Reader::Stalled, "-", ""},
      {CallersStream, "", Reader::Stalled, "stream", ""},
      {"ppm:" + fifo, fifo, Reader::Late, "", picture},
      {"ppm:" + link, fifo, Reader::StalledShort, "", picture},
      {"tiff:" + fifo, fifo, Reader::Late, "", tiff_picture},
      {"ppm:-", "", Reader::StalledShort, "", line + picture},
      {CallersStream, "", Reader::StalledShort, "", line + picture},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name + ", reader " + std::to_string(static_cast<int>(c.reader)));
    const ChildWrite written = WriteInChild(image.get(), c.name, c.reader, c.fifo);
    if (c.described.empty())
    {
      EXPECT_EQ(written.ended, 0) << written.reason;
      EXPECT_EQ(written.bytes.size(), c.bytes.size());
      EXPECT_TRUE(written.bytes == c.bytes);
    }
    else
    {
      EXPECT_EQ(written.ended, 1);
      EXPECT_EQ(written.reason, "TimeLimitExceeded: " + c.described);
      // The limit and a margin as long again as the limit: never the stall.
      EXPECT_LT(written.took, std::chrono::seconds(LimitSeconds * 4));
    }
    EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
    EXPECT_EQ(folder.List().size(), 2U);
    EXPECT_TRUE(temporary.List().empty());
  }
}
} // namespace
