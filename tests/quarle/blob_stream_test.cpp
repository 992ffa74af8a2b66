// Blob streams that are no regular file of their own: standard input and
// output under all their names, pipes, FIFOs and a caller's stream. A stream
// that stalls ends at the time limit; formats that seek write to standard
// output whole, at its position; a list on standard output is a stream,
// never files named after "-" or "/dev/stdout".
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarle/quarle.h"
#include "tests/common/blob_fixtures.h"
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
          blob_fixtures::HoldBackPipeSignal();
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

using blob_fixtures::ScopedStandardInput;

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

// What a write did with standard output redirected: how the child ended (0
// when the write answered success, 1 when it failed), the reason of a
// failure, and the bytes standard output received.
struct StandardOutputWrite
{
  int ended = -1;
  std::string reason;
  std::string bytes;
};

// Reads descriptor to its end into text, in a thread of its own.
std::thread Drain(int descriptor, std::string *text)
{
  return std::thread(
      [descriptor, text]()
      {
        char buffer[65536];
        for (ssize_t n; (n = read(descriptor, buffer, sizeof(buffer))) > 0;)
          text->append(buffer, static_cast<std::size_t>(n));
        close(descriptor);
      });
}

// Where standard output goes: a pipe, or the regular file path when one is
// named, emptied first (as ">" does) or opened to append (">>"), into which
// the child writes header itself before the picture (printed through its C
// stream, which keeps it buffered, when printed is set).
struct Redirect
{
  std::string path;
  bool append = false;
  std::string header;
  bool printed = false;
};

// Runs write in a child process whose current folder is folder and whose
// standard output is a pipe, or the regular file output when one is named.
StandardOutputWrite WriteToStandardOutput(const std::string &folder,
                                          const std::function<bool(ExceptionInfo *)> &write,
                                          const Redirect &redirect);

StandardOutputWrite WriteToStandardOutput(const std::string &folder,
                                          const std::function<bool(ExceptionInfo *)> &write,
                                          const std::string &output = "")
{
  return WriteToStandardOutput(folder, write, Redirect{output, false, ""});
}

StandardOutputWrite WriteToStandardOutput(const std::string &folder,
                                          const std::function<bool(ExceptionInfo *)> &write,
                                          const Redirect &redirect)
{
  const std::string &output = redirect.path;
  StandardOutputWrite result;
  int data[2], reason[2];
  if (pipe(data) != 0)
    return result;
  if (pipe(reason) != 0)
  {
    close(data[0]);
    close(data[1]);
    return result;
  }
  // The readers start after the fork: a thread of the parent that holds a
  // lock of the allocator as the child is made would leave it held there.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0)
  {
    close(data[0]);
    close(reason[0]);
    const int target =
        output.empty() ? data[1]
                       : open(output.c_str(),
                              O_WRONLY | O_CREAT | (redirect.append ? O_APPEND : O_TRUNC), 0600);
    // Printed bytes stay in the C stream's buffer, newline or not.
    static char buffer[BUFSIZ];
    if (redirect.printed)
      std::setvbuf(stdout, buffer, _IOFBF, sizeof(buffer));
    if (target == -1 || dup2(target, STDOUT_FILENO) != STDOUT_FILENO ||
        chdir(folder.c_str()) != 0 ||
        (redirect.printed
             ? std::fputs(redirect.header.c_str(), stdout) < 0
             : ::write(STDOUT_FILENO, redirect.header.data(), redirect.header.size()) !=
                   static_cast<ssize_t>(redirect.header.size())))
      _exit(2);
    bool ok;
    {
      ScopedException exception;
      ok = write(exception.get());
      std::fflush(stdout);
      if (!ok)
      {
        const std::string text = exception.reason() + ": " + exception.description();
        (void)!::write(reason[1], text.data(), text.size());
      }
    }
    _exit(ok ? 0 : 1);
  }
  std::string written;
  std::thread data_reader = Drain(data[0], &written);
  std::thread reason_reader = Drain(reason[0], &result.reason);
  close(data[1]);
  close(reason[1]);
  data_reader.join();
  reason_reader.join();
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child)
    result.ended = -1;
  else
    result.ended = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (output.empty())
    result.bytes = written;
  else
  {
    const coder_fixtures::Bytes bytes = coder_fixtures::ReadBytes(output);
    result.bytes.assign(bytes.begin(), bytes.end());
  }
  return result;
}

// Writes the list (or its first frame alone) under name.
bool WriteNamed(Image *list, const std::string &name, ExceptionInfo *exception)
{
  ImageInfoPtr info(CloneImageInfo(nullptr));
  return WriteImages(info.get(), list, name.c_str(), exception);
}

// The frames the bytes hold, read as the format of tag from a file in folder.
ImageListPtr ReadBack(const ScratchFolder &folder, const char *tag, const std::string &bytes)
{
  const std::string path = folder.Write("back", bytes);
  ScopedException exception;
  ImageListPtr read(coder_fixtures::ReadNamed(std::string(tag) + ":" + path, exception.get()));
  std::filesystem::remove(path);
  EXPECT_NE(read, nullptr) << exception.reason();
  return read;
}

// Formats whose encoders seek back over what they wrote (TIFF, TIF, PTIF,
// PS2, EPS2, JP2) write to standard output whole, through a temporary file:
// a pipe gets the same bytes a regular file does (for PostScript, whose date
// line may differ, the byte count the page's data line gives, which the
// writer fills in last), and the bytes read back as the picture. A TIFF of
// several pages does so on a pipe and on a regular file alike. No temporary
// file is left behind.
TEST(BlobStream, FormatsThatSeekWriteWholeToStandardOutput)
{
  ScratchFolder folder, temporary, files;
  ScopedEnv temporary_env("TMPDIR", temporary.path().c_str());
  ImageListPtr image = coder_fixtures::MakeList(120, 90, 1);
  ImageListPtr pages = coder_fixtures::MakeList(40, 30, 3);
  ASSERT_NE(image, nullptr);
  ASSERT_NE(pages, nullptr);
  struct Case
  {
    const char *tag;
    Image *list;
  } cases[] = {{"TIFF", image.get()}, {"TIF", image.get()},  {"PTIF", image.get()},
               {"PS2", image.get()},  {"EPS2", image.get()}, {"JP2", image.get()},
               {"TIFF", pages.get()}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(c.tag) + " of " + std::to_string(GetImageListLength(c.list)));
    const std::string name = std::string(c.tag) + ":-";
    const auto write = [&](ExceptionInfo *exception)
    { return WriteNamed(c.list, name, exception); };
    const StandardOutputWrite piped = WriteToStandardOutput(folder.path(), write);
    const StandardOutputWrite filed = WriteToStandardOutput(folder.path(), write, files / "out");
    EXPECT_EQ(piped.ended, 0) << piped.reason;
    EXPECT_EQ(filed.ended, 0) << filed.reason;
    EXPECT_TRUE(folder.List().empty());
    EXPECT_TRUE(temporary.List().empty());
    if (piped.bytes.empty())
    {
      ADD_FAILURE() << "nothing on standard output";
      continue;
    }
    const bool postscript = std::string(c.tag).find("PS") != std::string::npos;
    if (postscript)
    {
      EXPECT_EQ(piped.bytes.rfind("%!PS-Adobe-3.0", 0), 0U);
      const std::size_t begin = piped.bytes.find("%%BeginData:");
      const std::size_t data = piped.bytes.find('\n', begin);
      const std::size_t end = piped.bytes.find("%%EndData\n");
      EXPECT_NE(begin, std::string::npos);
      EXPECT_NE(end, std::string::npos);
      if (begin != std::string::npos && end != std::string::npos)
      {
        EXPECT_EQ(std::stoul(piped.bytes.substr(begin + 12)), end - data - 1);
      }
      EXPECT_EQ(filed.bytes.size(), piped.bytes.size());
      continue;
    }
    EXPECT_EQ(piped.bytes.size(), filed.bytes.size());
    EXPECT_TRUE(piped.bytes == filed.bytes);
    ImageListPtr back = ReadBack(files, c.tag, piped.bytes);
    if (back == nullptr)
      continue;
    EXPECT_EQ(back->columns, c.list->columns);
    EXPECT_EQ(back->rows, c.list->rows);
    if (std::string(c.tag) == "TIFF")
    {
      ASSERT_EQ(GetImageListLength(back.get()), GetImageListLength(c.list));
      for (const Image *a = c.list, *b = back.get(); a != nullptr; a = a->next, b = b->next)
        EXPECT_TRUE(coder_fixtures::SamePixels(a, b));
    }
  }
}

// The bytes of the picture that tag writes by name into path, which it
// leaves as it found it (absent).
std::string WrittenByName(const std::string &path, const char *tag, Image *list)
{
  ScopedException exception;
  EXPECT_TRUE(WriteNamed(list, std::string(tag) + ":" + path, exception.get()))
      << exception.reason();
  const coder_fixtures::Bytes bytes = coder_fixtures::ReadBytes(path);
  std::filesystem::remove(path);
  return std::string(bytes.begin(), bytes.end());
}

// A picture written under a name of an open stream goes whole to the stream's
// position, byte for byte as on a pipe under that name (and, but for the name
// TIFF keeps in the file, as by name), and every byte the caller wrote before
// it stays: standard output a regular file emptied by ">", one that holds a
// header line the caller wrote, one opened to append (">>") that holds
// bytes already, two pictures in a row, and a header the caller printed that
// its C stream still holds (before, the picture went before it). Formats whose encoders seek back
// (JP2, TIFF, PTIF, DCX, SGI, PICT) and one that does not (PNG) alike.
// Before, the encoders that seek wrote over the header from the file's start
// (TIFF and PTIF failed with "Invalid argument"), DCX and JP2 broke under
// ">>", and SGI counted its offsets from the file's start.
TEST(BlobStream, AStreamNameTakesThePictureAtItsPosition)
{
  ScratchFolder folder, temporary, files;
  ScopedEnv temporary_env("TMPDIR", temporary.path().c_str());
  ImageListPtr image = coder_fixtures::MakeList(60, 40, 1);
  ASSERT_NE(image, nullptr);
  const std::string header =
      "HEADER of the caller, seventy-seven bytes long, before the picture..........\n";
  const char *const names[] = {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"};
  enum class Mode
  {
    Emptied,
    Header,
    Appended,
    Twice,
    Printed
  };
  std::size_t turn = 0;
  for (const char *tag : {"JP2", "TIFF", "PTIF", "DCX", "SGI", "PICT", "PNG"})
  {
    const std::string by_name = WrittenByName(files / "by-name", tag, image.get());
    ASSERT_FALSE(by_name.empty()) << tag;
    for (const Mode mode :
         {Mode::Emptied, Mode::Header, Mode::Appended, Mode::Twice, Mode::Printed})
    {
      const char *name = names[turn++ % std::size(names)];
      SCOPED_TRACE(std::string(tag) + ":" + name + " mode " +
                   std::to_string(static_cast<int>(mode)));
      const std::string target = std::string(tag) + ":" + name;
      const StandardOutputWrite piped =
          WriteToStandardOutput(folder.path(), [&](ExceptionInfo *exception)
                                { return WriteNamed(image.get(), target, exception); });
      ASSERT_EQ(piped.ended, 0) << piped.reason;
      const std::string &picture = piped.bytes;
      if (std::string(tag).find("TIF") == std::string::npos)
      {
        EXPECT_TRUE(picture == by_name);
      }
      Redirect redirect{files / "out", false, ""};
      std::string expected;
      if (mode == Mode::Appended)
      {
        coder_fixtures::WriteBytes(redirect.path, {'o', 'l', 'd', '\n'});
        redirect.append = true;
        expected = "old\n";
      }
      if (mode != Mode::Emptied)
        redirect.header = header;
      redirect.printed = mode == Mode::Printed;
      expected += redirect.header + picture;
      if (mode == Mode::Twice)
        expected += picture;
      const StandardOutputWrite written = WriteToStandardOutput(
          folder.path(),
          [&](ExceptionInfo *exception)
          {
            return WriteNamed(image.get(), target, exception) &&
                   (mode != Mode::Twice || WriteNamed(image.get(), target, exception));
          },
          redirect);
      std::filesystem::remove(redirect.path);
      EXPECT_EQ(written.ended, 0) << written.reason;
      EXPECT_EQ(written.bytes.size(), expected.size());
      EXPECT_TRUE(written.bytes == expected);
      EXPECT_TRUE(folder.List().empty());
      EXPECT_TRUE(temporary.List().empty());
      // The last picture, after the caller's bytes, reads back.
      if (written.bytes.size() < picture.size())
        continue;
      ImageListPtr back =
          ReadBack(files, tag, written.bytes.substr(written.bytes.size() - picture.size()));
      if (back != nullptr)
      {
        EXPECT_TRUE(coder_fixtures::SamePixels(image.get(), back.get()));
      }
    }
  }
}

// A caller's stream (ImageInfo::file) likewise takes the picture at its
// position, byte for byte as by name, and keeps the bytes before it: a file
// opened for reading and writing that holds a header the caller wrote (still
// in the stream's buffer), one opened to append, and an empty file opened for
// writing alone (PTIF, which reads back what it wrote, failed there before).
// An empty file opened for reading and writing is written as before.
TEST(BlobStream, ACallersStreamTakesThePictureAtItsPosition)
{
  ScratchFolder files, temporary;
  ScopedEnv temporary_env("TMPDIR", temporary.path().c_str());
  ImageListPtr image = coder_fixtures::MakeList(60, 40, 1);
  ASSERT_NE(image, nullptr);
  const std::string header = "HEADER of the caller\n";
  for (const char *tag : {"JP2", "TIFF", "PTIF", "DCX", "SGI", "PICT", "PNG"})
  {
    const std::string path = files / "out";
    const std::string picture = WrittenByName(path, tag, image.get());
    ASSERT_FALSE(picture.empty()) << tag;
    for (const char *mode : {"w+b", "a+b", "wb", "wb+"})
    {
      SCOPED_TRACE(std::string(tag) + " " + mode);
      coder_fixtures::WriteBytes(path, {'o', 'l', 'd'});
      std::FILE *file = std::fopen(path.c_str(), mode);
      ASSERT_NE(file, nullptr);
      const bool empty = mode[0] == 'w' && mode[1] == 'b';
      if (!empty)
        std::fputs(header.c_str(), file);
      ImageInfoPtr info(CloneImageInfo(nullptr));
      info->file = file;
      ScopedException exception;
      const std::string name = std::string(tag) + ":" + path;
      const bool written = WriteImages(info.get(), image.get(), name.c_str(), exception.get());
      std::fclose(file);
      EXPECT_TRUE(written) << exception.reason() << ": " << exception.description();
      const coder_fixtures::Bytes bytes = coder_fixtures::ReadBytes(path);
      std::filesystem::remove(path);
      const std::string expected =
          empty ? picture : (mode[0] == 'a' ? "old" : "") + header + picture;
      EXPECT_EQ(bytes.size(), expected.size());
      EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == expected);
      EXPECT_TRUE(temporary.List().empty());
    }
  }
}

// A list written to standard output in a format that holds one picture goes
// there as a stream, one picture after another (as GIF and PPM take the
// list in one file): no file named after "-" ("-.0", "-.1", ...) is made,
// and the write that answers success has written to standard output.
TEST(BlobStream, AListOnStandardOutputIsAStreamNeverFilesNamedAfterIt)
{
  ScratchFolder folder, temporary;
  ScopedEnv temporary_env("TMPDIR", temporary.path().c_str());
  ImageListPtr pages = coder_fixtures::MakeList(40, 30, 3);
  ASSERT_NE(pages, nullptr);
  struct Case
  {
    const char *tag;
    const char *magic; // each picture's first bytes
  } cases[] = {{"PNG", "\x89PNG"}, {"PTIF", "II*"},  {"JPEG", "\xff\xd8\xff"},
               {"BMP", "BM"},      {"JP2", nullptr}, {"GIF", "GIF8"},
               {"PPM", "P6"},      {"SGI", nullptr}, {"PCX", nullptr}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.tag);
    const StandardOutputWrite written = WriteToStandardOutput(
        folder.path(), [&](ExceptionInfo *exception)
        { return WriteNamed(pages.get(), std::string(c.tag) + ":-", exception); });
    EXPECT_TRUE(folder.List().empty());
    for (const std::string &left : folder.List())
      std::filesystem::remove(folder / left);
    EXPECT_TRUE(temporary.List().empty());
    EXPECT_EQ(written.ended, 0) << written.reason;
    if (written.bytes.empty())
    {
      ADD_FAILURE() << "nothing on standard output";
      continue;
    }
    if (c.magic == nullptr)
      continue;
    EXPECT_EQ(written.bytes.rfind(c.magic, 0), 0U);
    // Each picture of a format that holds one follows the one before.
    const QuarleInfo *info = GetQuarleInfo(c.tag, ScopedException().get());
    if (info == nullptr || info->adjoin)
      continue;
    std::size_t count = 0;
    for (std::size_t at = written.bytes.find(c.magic); at != std::string::npos;
         at = written.bytes.find(c.magic, at + 1))
      count++;
    EXPECT_GE(count, 3U);
  }
}
} // namespace

namespace
{
// In a child over a /dev of its own (MountPrivateDevices): what the write
// made in /dev, as a reason for the write to fail with ("MadeInDev" and the
// names), else what write did. A /dev that cannot be set up fails with
// "NoPrivateDevices".
std::function<bool(ExceptionInfo *)>
LookingAtDevices(const std::function<bool(ExceptionInfo *)> &write)
{
  return [write](ExceptionInfo *exception)
  {
    if (!MountPrivateDevices())
    {
      ThrowException(exception, FileOpenError, "NoPrivateDevices", "/dev");
      return false;
    }
    const bool written = write(exception);
    const std::vector<std::string> expected(std::begin(PrivateDeviceNames),
                                            std::end(PrivateDeviceNames));
    std::string made;
    for (const std::string &name : FolderNames("/dev"))
      if (std::find(expected.begin(), expected.end(), name) == expected.end())
        made += " /dev/" + name;
    if (made.empty())
      return written;
    SetExceptionInfo(exception, UndefinedException);
    ThrowException(exception, FileOpenError, "MadeInDev", made.c_str());
    return false;
  };
}

// A list written to a name of standard output ("/dev/stdout", "/dev/fd/1",
// "/proc/self/fd/1") in a format that holds one picture does what "-" does:
// the pictures follow one another on standard output, a pipe or a regular
// file alike, and no file named after the stream is made, in /dev or
// anywhere (before, files "/dev/stdout.0", ".1" and ".2" were made and
// standard output got nothing; "/dev/fd/1" failed with "/dev/fd/1.0"). The
// writes run over a /dev of their own, which no other program's files show
// in.
TEST(BlobStream, AListToAStreamNameIsAStreamToo)
{
  ScratchFolder folder, temporary, files;
  ScopedEnv temporary_env("TMPDIR", temporary.path().c_str());
  ImageListPtr pages = coder_fixtures::MakeList(40, 30, 3);
  ASSERT_NE(pages, nullptr);
  for (const char *tag : {"PNG", "PCX", "SGI", "JP2"})
  {
    const auto write_to = [&](const std::string &name)
    {
      return LookingAtDevices(
          [&, name](ExceptionInfo *exception)
          { return WriteNamed(pages.get(), std::string(tag) + ":" + name, exception); });
    };
    const StandardOutputWrite expected = WriteToStandardOutput(folder.path(), write_to("-"));
    if (expected.reason.rfind("NoPrivateDevices", 0) == 0)
      GTEST_SKIP() << "no file system can be mounted over /dev here";
    ASSERT_EQ(expected.ended, 0) << expected.reason;
    ASSERT_FALSE(expected.bytes.empty());
    for (const char *name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"})
      for (const bool piped : {true, false})
      {
        SCOPED_TRACE(std::string(tag) + ":" + name + (piped ? " to a pipe" : " to a file"));
        const StandardOutputWrite written =
            WriteToStandardOutput(folder.path(), write_to(name), piped ? "" : files / "out");
        std::filesystem::remove(files / "out");
        EXPECT_EQ(written.ended, 0) << written.reason;
        EXPECT_TRUE(written.bytes == expected.bytes);
        EXPECT_TRUE(folder.List().empty());
        EXPECT_TRUE(temporary.List().empty());
      }
  }
}

// A character device is a stream: a list written to one in a format that
// keeps one frame a file goes there whole, frame after frame, as to "-", and
// no file is made beside it. Every such format writes a list to "/dev/null"
// and makes nothing in /dev (before, "/dev/null.0", ".1" and ".2" were made,
// and by HTML their pictures and maps too); QPC, which keeps its pixels in a
// file beside its header, fails there as on a stream (before,
// "/dev/null.cache" was made). The bytes a device gets are those of "-": a
// terminal in raw mode takes the list.
TEST(BlobStream, ADeviceTakesAListAsAStream)
{
  ScratchFolder folder, temporary;
  ScopedEnv temporary_env("TMPDIR", temporary.path().c_str());
  ImageListPtr pages = coder_fixtures::MakeList(40, 30, 3);
  ASSERT_NE(pages, nullptr);
  ScopedException lookup;
  std::vector<std::string> tags;
  for (const QuarleInfo *p = GetQuarleInfo("*", lookup.get()); p != nullptr; p = p->next)
    if (p->encoder != nullptr && !p->adjoin)
      tags.push_back(p->tag);
  ASSERT_GT(tags.size(), 40U);
  const StandardOutputWrite written = WriteToStandardOutput(
      folder.path(),
      LookingAtDevices(
          [&](ExceptionInfo *exception)
          {
            // Every format's reason for failing, one line each.
            std::string failed;
            for (const std::string &tag : tags)
            {
              ScopedException own;
              // A format that cannot write these pictures (they hold no
              // profile, no vector graphics) fails as on a regular file.
              ScopedException on_file;
              if (!WriteNamed(pages.get(), tag + ":/dev/null", own.get()) &&
                  (WriteNamed(pages.get(), tag + ":" + (folder / "f"), on_file.get()) ||
                   on_file.reason() != own.reason()))
                failed += tag + ": " + own.reason() + " " + own.description() + "\n";
              if (FolderNames("/dev").size() != std::size(PrivateDeviceNames))
                failed += tag + " made a file in /dev\n";
            }
            // QPC fails on a device as on a stream, a picture or a list.
            for (Image *list : {pages->next->next, pages.get()})
            {
              ImageListPtr copy(CloneImageList(list, exception));
              ScopedException own;
              (void)WriteNamed(copy.get(), "QPC:/dev/null", own.get());
              const std::string reason = own.reason() + " " + own.description();
              if (reason != "UnableToPersistPixelCache /dev/null (a stream has "
                            "no pixel file beside it)")
                failed += "QPC: " + reason + "\n";
            }
            if (failed.empty())
              return true;
            ThrowException(exception, FileOpenError, "Failed", failed.c_str());
            return false;
          }));
  if (written.reason.rfind("NoPrivateDevices", 0) == 0)
    GTEST_SKIP() << "no file system can be mounted over /dev here";
  EXPECT_EQ(written.ended, 0) << written.reason;
  EXPECT_TRUE(folder.List().empty());
  EXPECT_TRUE(temporary.List().empty());

  for (const char *tag : {"PNG", "PCX", "SGI", "JP2"})
  {
    SCOPED_TRACE(tag);
    const StandardOutputWrite expected = WriteToStandardOutput(
        folder.path(), [&](ExceptionInfo *exception)
        { return WriteNamed(pages.get(), std::string(tag) + ":-", exception); });
    ASSERT_EQ(expected.ended, 0) << expected.reason;
    const int ended = RunInChild(
        [&]()
        {
          const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
          if (master == -1 || grantpt(master) != 0 || unlockpt(master) != 0)
            return ChildSkipped;
          const std::string terminal = ptsname(master);
          const int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
          termios settings;
          if (slave == -1 || tcgetattr(slave, &settings) != 0)
            return ChildSkipped;
          // Raw: the bytes pass unchanged.
          cfmakeraw(&settings);
          if (tcsetattr(slave, TCSANOW, &settings) != 0)
            return ChildSkipped;
          std::string received;
          // Reads until the last of the terminal's descriptors is closed.
          std::thread reader(
              [&]()
              {
                char buffer[65536];
                for (ssize_t n; (n = read(master, buffer, sizeof(buffer))) > 0;)
                  received.append(buffer, static_cast<std::size_t>(n));
              });
          ScopedException exception;
          const bool ok =
              WriteNamed(pages.get(), std::string(tag) + ":" + terminal, exception.get());
          close(slave);
          reader.join();
          close(master);
          return ok && received == expected.bytes ? 0 : 1;
        });
    if (ended == ChildSkipped)
      GTEST_SKIP() << "no terminal can be opened here";
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(folder.List().empty());
    EXPECT_TRUE(temporary.List().empty());
  }
}
} // namespace

namespace
{
// Runs body in a child process whose files cannot grow past limit bytes (a
// write past it fails with EFBIG) and which a timer ends after seconds, so
// that a write without end stops long before the disk is full. Answers how
// the child ended (as RunInChild does) and the text body wrote to the
// descriptor it is given.
std::pair<int, std::string> RunBoundedChild(rlim_t limit, unsigned seconds,
                                            const std::function<int(int)> &body)
{
  int text[2];
  if (pipe(text) != 0)
    return {-1, ""};
  const int ended = RunInChild(
      [&]()
      {
        close(text[0]);
        const struct rlimit size = {limit, limit};
        std::signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &size) != 0)
          return 2;
        alarm(seconds);
        return body(text[1]);
      });
  close(text[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = read(text[0], buffer, sizeof(buffer))) > 0;)
    said.append(buffer, static_cast<std::size_t>(n));
  close(text[0]);
  return {ended, said};
}

// Writes text to descriptor and answers code.
int Say(int descriptor, const std::string &text, int code)
{
  (void)!write(descriptor, text.data(), text.size());
  return code;
}

// A write to a stream whose descriptor is closed (a daemon's standard output,
// "program >&-") fails at once with the system's reason, before it opens
// anything of its own: every format, under every name of a stream, and on a
// caller's stream whose descriptor was closed. Nothing is left open under the
// closed number and no file is made. Before, the formats that seek (TIFF, JP2,
// DCX) made their temporary file under that number and passed it on into
// itself without end. Each case runs in a child bound in file size and time.
TEST(BlobStream, AStreamWhoseDescriptorIsClosedFailsAtOnce)
{
  ScratchFolder folder, temporary;
  ScopedEnv temporary_env("TMPDIR", temporary.path().c_str());
  ImageListPtr image = coder_fixtures::MakeList(60, 40, 1);
  ASSERT_NE(image, nullptr);
  // The names, and the descriptor each stands for (-1: the lowest number
  // free in the child, which the write's own files would take first).
  struct Name
  {
    const char *name;
    int descriptor;
  } const names[] = {{"-", 1},         {"/dev/stdout", 1},     {"/dev/fd/1", 1}, {"/dev/stderr", 2},
                     {"/dev/fd/", -1}, {"/proc/self/fd/", -1}, {nullptr, -1}}; // a caller's stream
  // Large enough for any picture here, far below a full disk.
  constexpr rlim_t size_limit = 1 << 24;
  for (const char *tag : {"TIFF", "JP2", "DCX", "PNG", "PPM"})
    for (const Name &n : names)
    {
      SCOPED_TRACE(std::string(tag) + ":" + (n.name != nullptr ? n.name : "a caller's stream"));
      const auto [ended, said] = RunBoundedChild(
          size_limit, 300,
          [&](int report)
          {
            int closed = n.descriptor;
            if (closed == -1)
            {
              closed = dup(STDIN_FILENO);
              close(closed);
            }
            std::string name = n.name != nullptr ? n.name : folder / "out";
            if (n.name != nullptr && n.descriptor == -1)
              name += std::to_string(closed);
            ImageInfoPtr info(CloneImageInfo(nullptr));
            std::FILE *callers = nullptr;
            if (n.name == nullptr && (callers = std::fopen(name.c_str(), "wb")) == nullptr)
              return 2;
            if (callers != nullptr)
            {
              closed = fileno(callers);
              info->file = callers;
            }
            close(closed);
            ScopedException exception;
            const std::string target = std::string(tag) + ":" + name;
            if (WriteImages(info.get(), image.get(), target.c_str(), exception.get()))
              return Say(report, "the write answered success", 1);
            const std::string text = exception.reason() + " (" + exception.description() +
                                     ") errno " + std::to_string(exception.get()->error_number);
            if (text != "UnableToOpenFile (" + name + ") errno " + std::to_string(EBADF))
              return Say(report, text, 1);
            if (fcntl(closed, F_GETFD) != -1)
              return Say(report, "a descriptor was left open under the closed number", 1);
            return 0;
          });
      EXPECT_EQ(ended, 0) << said;
      EXPECT_TRUE(temporary.List().empty());
      for (const std::string &left : folder.List())
      {
        EXPECT_EQ(coder_fixtures::ReadBytes(folder / left).size(), 0U) << left;
        std::filesystem::remove(folder / left);
      }
    }
}

// Whether pid is a process still running (a zombie has ended).
bool CommandStillRunning(pid_t pid)
{
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string status((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  const std::size_t close = status.rfind(')');
  return close != std::string::npos && close + 2 < status.size() && status[close + 2] != 'Z';
}

// A command that never reads holds a write only until the time limit, which
// the write then fails with, naming the command (before, it waited for the
// command to end, 20 seconds here): a picture the pipe holds whole waits for
// the command's end, one it does not waits for room, and the command is then
// ended. Nothing of it is left once the write returns, neither running nor
// unreaped, the other programs of its line included.
TEST(BlobStream, ACommandThatNeverReadsEndsTheWriteAtTheLimit)
{
  ScratchFolder folder;
  ImagePtr small(coder_fixtures::MakeImage(8, 8).release());
  ImagePtr large(coder_fixtures::MakeImage(512, 512).release());
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  constexpr unsigned long limit_seconds = 2;
  const std::string pid_file = folder / "pid";
  // Each command writes the number of the process that stalls into pid_file.
  const std::string itself = "|echo $$ > '" + pid_file + "'; exec sleep 20",
                    other = "|sleep 20 & echo $! > '" + pid_file + "'; wait";
  struct Case
  {
    Image *image;
    std::string command;
  };
  const Case cases[] = {{small.get(), itself}, {large.get(), itself}, {small.get(), other}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.command + ", " + std::to_string(c.image->columns) + " columns");
    std::filesystem::remove(pid_file);
    ScopedException exception;
    const auto start = std::chrono::steady_clock::now();
    bool written;
    {
      coder_fixtures::ScopedResourceLimit limit(TimeResource, limit_seconds);
      ImageInfoPtr info(CloneImageInfo(nullptr));
      written = WriteImages(info.get(), c.image, ("ppm:" + c.command).c_str(), exception.get());
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(written);
    EXPECT_EQ(exception.reason(), "TimeLimitExceeded");
    EXPECT_EQ(exception.description(), c.command);
    EXPECT_LT(took, std::chrono::seconds(limit_seconds + 5));
    const coder_fixtures::Bytes number = coder_fixtures::ReadBytes(pid_file);
    const pid_t pid =
        static_cast<pid_t>(std::atol(std::string(number.begin(), number.end()).c_str()));
    ASSERT_GT(pid, 0);
    // No child of ours is left unreaped, and a program the signal reached
    // ends within moments.
    int ended;
    EXPECT_NE(waitpid(pid, &ended, WNOHANG), pid);
    bool left = CommandStillRunning(pid);
    for (int i = 0; left && i < 100; i++)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      left = CommandStillRunning(pid);
    }
    EXPECT_FALSE(left);
    if (left)
      kill(pid, SIGKILL);
  }
}
} // namespace
