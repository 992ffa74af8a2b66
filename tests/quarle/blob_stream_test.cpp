// Blob streams that are no regular file: standard input and output, pipes and
// FIFOs. A stream that stalls ends at the time limit; formats that seek write
// to standard output and commands whole; a list on standard output is a
// stream, never files named after "-".
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarle/quarle.h"
#include "tests/common/child_process.h"
#include "tests/common/coder_fixtures.h"
#include "tests/common/scoped_env.h"

namespace
{
// Writes the first bytes of data into a pipe (or a FIFO it opens), then
// stalls until told to go on or until stall has passed, and writes the rest.
// stalled_through tells whether the stall ran its whole length.
class StallingWriter
{
public:
  StallingWriter(const coder_fixtures::Bytes &data, std::size_t first,
                 std::chrono::milliseconds stall, const std::string &fifo = "")
  {
    int ends[2] = {-1, -1};
    if (fifo.empty())
    {
      if (pipe(ends) != 0)
        return;
      read_end_ = ends[0];
    }
    thread_ = std::thread(
        [this, data, first, stall, fifo, write_end = ends[1]]() mutable
        {
          // The reader may be gone: EPIPE in this thread, not the signal.
          sigset_t pipe_signal;
          sigemptyset(&pipe_signal);
          sigaddset(&pipe_signal, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
          if (!fifo.empty())
            write_end = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
          if (write_end == -1)
            return;
          (void)!write(write_end, data.data(), first);
          {
            std::unique_lock<std::mutex> lock(mutex_);
            stalled_through_ = !wake_.wait_for(lock, stall, [this] { return go_on_; });
          }
          (void)!write(write_end, data.data() + first, data.size() - first);
          close(write_end);
        });
  }
  ~StallingWriter() { Finish(); }
  StallingWriter(const StallingWriter &) = delete;
  StallingWriter &operator=(const StallingWriter &) = delete;

  // The pipe's read end (-1 for a FIFO).
  int read_end() const { return read_end_; }
  // Ends the stall and waits for the writer; whether the stall ran out first.
  bool Finish()
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      go_on_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
      thread_.join();
    if (read_end_ != -1)
      close(read_end_);
    read_end_ = -1;
    return stalled_through_;
  }

private:
  int read_end_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool go_on_ = false;
  bool stalled_through_ = false;
};

// Standard input replaced by descriptor for one scope.
class ScopedStandardInput
{
public:
  explicit ScopedStandardInput(int descriptor)
  {
    std::fflush(stdin);
    saved_ = dup(STDIN_FILENO);
    (void)dup2(descriptor, STDIN_FILENO);
    std::clearerr(stdin);
  }
  ~ScopedStandardInput()
  {
    std::fflush(stdin);
    (void)dup2(saved_, STDIN_FILENO);
    close(saved_);
    std::clearerr(stdin);
  }
  ScopedStandardInput(const ScopedStandardInput &) = delete;
  ScopedStandardInput &operator=(const ScopedStandardInput &) = delete;

private:
  int saved_ = -1;
};

// A stream that gives some bytes and then stalls (or stalls from its start)
// ends the read at the time limit, whatever the stream is called: the read
// fails with TimeLimitExceeded naming the stream, while the writer is still
// stalled (its stall is many times the limit). A stall shorter than the
// limit only delays the read, which then gets the whole picture.
TEST(BlobStream, AStalledStreamEndsAtTheTimeLimit)
{
  ScratchFolder folder, temporary;
  ScopedEnv temporary_env("TMPDIR", temporary.path().c_str());
  ImagePtr image(coder_fixtures::MakeImage(64, 48).release());
  ASSERT_NE(image, nullptr);
  const std::string path = folder.path() + "/picture.ppm";
  ASSERT_TRUE(coder_fixtures::EncodeToFile("PPM", image.get(), path));
  const coder_fixtures::Bytes bytes = coder_fixtures::ReadBytes(path);
  const std::string fifo = folder.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The stall, as a multiple of the limit.
  constexpr unsigned long limit_seconds = 1;
  const auto long_stall = std::chrono::seconds(limit_seconds * 8);
  struct Case
  {
    std::string name;
    bool standard_input;
    std::size_t first; // bytes before the stall
  };
  const std::vector<Case> cases = {
      {"-", true, 0},       {"-", true, 100},
      {"ppm:-", true, 100}, {"/dev/stdin", true, 100},
      {fifo, false, 100},   {"ppm:" + fifo, false, 100},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name + " after " + std::to_string(c.first) + " bytes");
    StallingWriter writer(bytes, c.first, long_stall, c.standard_input ? "" : fifo);
    std::optional<ScopedStandardInput> input;
    if (c.standard_input)
      input.emplace(writer.read_end());
    ScopedException exception;
    ImageListPtr read;
    {
      coder_fixtures::ScopedResourceLimit limit(TimeResource, limit_seconds);
      ImageInfoPtr info(CloneImageInfo(nullptr));
      CopyFixedText(info->filename, c.name);
      read.reset(ReadImage(info.get(), exception.get()));
    }
    input.reset();
    EXPECT_FALSE(writer.Finish()) << "the read waited for the whole stall";
    EXPECT_EQ(read, nullptr);
    EXPECT_EQ(exception.reason(), "TimeLimitExceeded");
    const std::size_t colon = c.name.find(':');
    EXPECT_EQ(exception.description(),
              colon == std::string::npos ? c.name : c.name.substr(colon + 1));
    EXPECT_TRUE(temporary.List().empty());
  }

  ScopedException expected_exception;
  ImageListPtr expected(coder_fixtures::ReadNamed(path, expected_exception.get()));
  ASSERT_NE(expected, nullptr) << expected_exception.reason();
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name + " after a short stall");
    StallingWriter writer(bytes, c.first, std::chrono::milliseconds(200),
                          c.standard_input ? "" : fifo);
    std::optional<ScopedStandardInput> input;
    if (c.standard_input)
      input.emplace(writer.read_end());
    ScopedException exception;
    coder_fixtures::ScopedResourceLimit limit(TimeResource, 600);
    ImageInfoPtr info(CloneImageInfo(nullptr));
    CopyFixedText(info->filename, c.name);
    ImageListPtr read(ReadImage(info.get(), exception.get()));
    input.reset();
    writer.Finish();
    ASSERT_NE(read, nullptr) << exception.reason();
    EXPECT_EQ(coder_fixtures::PixelDigest(read.get()), coder_fixtures::PixelDigest(expected.get()));
  }
}
} // namespace
