// Library start-up and teardown: client path and name from the program path,
// version texts, the debug mask, repeated start-up and teardown with every
// registry rebuilt afterwards, and the termination signals in a child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "quarle/handles.h"
#include "quarle/pixel_pool.h"
#include "quarle/quarle.h"
#include "tests/common/scoped_env.h"

namespace
{
std::string Executable()
{
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// Restores the current folder at scope end.
class ScopedFolder
{
public:
  explicit ScopedFolder(const std::string &folder) : saved_(std::filesystem::current_path())
  {
    std::filesystem::current_path(folder);
  }
  ~ScopedFolder() { std::filesystem::current_path(saved_); }

private:
  std::filesystem::path saved_;
};

TEST(StartupClient, PathAndNameFromTheProgramPath)
{
  ScratchFolder folder;
  const std::string program = folder.Write("apps/viewer", "");
  folder.Write("bin/tool", "");
  const std::string exe = Executable();
  const std::string exe_folder = exe.substr(0, exe.rfind('/'));
  const std::string exe_name = exe.substr(exe.rfind('/') + 1);
  ScopedFolder inside(folder.path());
  struct Case
  {
    const char *path;
    std::string client_path;
    std::string client_name;
  };
  const Case cases[] = {
      {program.c_str(), folder / "apps", "viewer"},
      {"./bin/tool", folder / "bin", "tool"},
      {"bin/tool", folder / "bin", "tool"},
      {"//net/share/tool", "//net/share", "tool"},
      {nullptr, exe_folder, exe_name},
      {"", exe_folder, exe_name},
      {"tool", exe_folder, exe_name},
      {"ab", exe_folder, exe_name},
  };
  for (const Case &c : cases)
  {
    SetClientName("Earlier");
    InitializeQuarle(c.path);
    EXPECT_EQ(SetClientPath(nullptr), c.client_path) << (c.path ? c.path : "(null)");
    EXPECT_EQ(SetClientName(nullptr), c.client_name) << (c.path ? c.path : "(null)");
  }
  // A folder path has an empty tail: the name keeps its earlier value.
  SetClientName("Earlier");
  InitializeQuarle((folder.path() + "/apps/").c_str());
  EXPECT_EQ(SetClientPath(nullptr), folder / "apps");
  EXPECT_STREQ(SetClientName(nullptr), "Earlier");
  DestroyQuarle();
}

TEST(StartupVersion, TextAndNumber)
{
  unsigned long number = 0;
  const std::string version = GetQuarleVersion(&number);
  EXPECT_EQ(number, 0x557u);
  EXPECT_EQ(version.rfind("Pictorvane 5.5.7 05/14/03 Q8 ", 0), 0u);
  EXPECT_EQ(GetQuarleVersion(nullptr), version);
  EXPECT_NE(std::string(GetQuarleCopyright()).find("Copyright"), std::string::npos);
}

// The event log reads its settings once per process, so this check runs in a
// fresh copy of this program started with "QUARLE_DEBUG" set.
TEST(StartupDebug, EnvironmentSetsTheEventMaskFirst)
{
  if (std::getenv("STARTUP_DEBUG_CHILD") != nullptr)
  {
    InitializeQuarle(nullptr);
    EXPECT_TRUE(IsEventLogged(CoderEvent));
    EXPECT_TRUE(IsEventLogged(UserEvent));
    SetLogEventMask("None");
    DestroyQuarle();
    return;
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
  {
    setenv("STARTUP_DEBUG_CHILD", "1", 1);
    // The copy runs the tests its filter names, not this shard's share.
    unsetenv("GTEST_TOTAL_SHARDS");
    unsetenv("GTEST_SHARD_INDEX");
    setenv("QUARLE_DEBUG", "All", 1);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    execl("/proc/self/exe", "startup_tests", "--gtest_filter=StartupDebug.*", nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The limits are read after the event mask is set, so that the line saying a
// limit is not a whole number reaches the log (standard output by default).
TEST(StartupDebug, IgnoredLimitIsLogged)
{
  if (std::getenv("STARTUP_LIMIT_CHILD") != nullptr)
  {
    InitializeQuarle(nullptr);
    EXPECT_EQ(GetQuarleResourceLimit(MemoryResource), 1024u);
    std::fflush(stdout);
    SetLogEventMask("None");
    DestroyQuarle();
    return;
  }
  ScratchFolder folder;
  const std::string output = folder / "log.txt";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
  {
    setenv("STARTUP_LIMIT_CHILD", "1", 1);
    unsetenv("GTEST_TOTAL_SHARDS");
    unsetenv("GTEST_SHARD_INDEX");
    setenv("QUARLE_DEBUG", "Resource", 1);
    setenv("QUARLE_MEMORY_LIMIT", "lots", 1);
    const int file = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, 1);
    execl("/proc/self/exe", "startup_tests", "--gtest_filter=StartupDebug.IgnoredLimitIsLogged",
          nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::ifstream log(output);
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("ignoring QUARLE_MEMORY_LIMIT: \"lots\" is not a number"), std::string::npos)
      << text;
}

// Uses every registry once; true when each answered. (The event log reads its
// settings once per process and stays off after a teardown.)
bool UseRegistries()
{
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  PixelPacket red{};
  bool ok = QueryColorDatabase("red", &red, &exception) && red.red == 255 && red.green == 0;
  ok = GetQuarleInfo("PNG", &exception) != nullptr && ok;
  const unsigned char gif[] = "GIF89a\0\0\0\0\0\0\0\0\0\0";
  ok = GetImageFormatFromMagic(gif, sizeof(gif)) != nullptr && ok;
  ok = GetMagicInfo(gif, sizeof(gif), &exception) != nullptr && ok;
  ok = GetDelegateInfo("gs-color", nullptr, &exception) != nullptr && ok;
  ok = GetTypeInfo("*", &exception) != nullptr && ok;
  const double value = GetRandomValue();
  ok = value >= 0.0 && value <= 1.0 && ok;
  ok = GetLocaleMessage("UnableToOpenFile") != nullptr && ok;
  DestroyExceptionInfo(&exception);
  return ok;
}

// Start-up installs every hook by which a floor calls up (the list that
// quarle/quarle.h names under the floors), whatever was there before.
TEST(StartupHooks, StartUpInstallsEveryUpwardHook)
{
  SetStringAllocationFailure(nullptr);
  SetConfigureSearchLogger(nullptr);
  SetAccessLogger(nullptr);
  SetRandomSeedEvent(nullptr);
  SetMemoryRoomHook(nullptr);
  SetMessageLookup(nullptr);
  detail::SetGlobSubimageCheck(nullptr);
  SetFatalExitHook(nullptr);
  SetBlobSupportQuery(nullptr);
  // Without the read dispatcher's check a frame range is a character class.
  EXPECT_TRUE(GlobExpression("vid:x1", "vid:x[1]"));

  InitializeQuarle(nullptr);
  EXPECT_EQ(SetStringAllocationFailure(nullptr), &StringAllocationFailed);
  EXPECT_EQ(SetConfigureSearchLogger(nullptr), &LogConfigureSearch);
  EXPECT_EQ(SetAccessLogger(nullptr), &LogAccessTest);
  EXPECT_EQ(SetRandomSeedEvent(nullptr), &DistillTemporaryFileName);
  EXPECT_EQ(SetMemoryRoomHook(nullptr), &TrimPixelMemoryPool);
  EXPECT_EQ(SetMessageLookup(nullptr), &GetLocaleMessage);
  EXPECT_FALSE(GlobExpression("vid:x1", "vid:x[1]"));
  EXPECT_NE(SetFatalExitHook(nullptr), nullptr);
  EXPECT_EQ(SetBlobSupportQuery(nullptr), &GetFormatBlobSupport);
  // As the test program had them.
  InstallQuarleHooks();
  DestroyQuarle();
}

TEST(StartupLifecycle, RepeatedStartAndTeardownLeaveNothingBehind)
{
  ScratchFolder temporary, output;
  ScopedEnv tmp("TMPDIR", temporary.path().c_str());
  for (int round = 0; round < 2; round++)
  {
    InitializeQuarle(Executable().c_str());
    InitializeQuarle(Executable().c_str());
    EXPECT_TRUE(UseRegistries());

    // An image's pixels written to a file and read back through its blob.
    ImagePtr image(AllocateImage(nullptr));
    image->columns = 8;
    image->rows = 4;
    PixelPacket *q = SetImagePixels(image.get(), 0, 0, 8, 4);
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 32; i++)
      q[i] = PixelPacket{static_cast<Quantum>(i), static_cast<Quantum>(2 * i), 0, 0};
    ASSERT_TRUE(SyncImagePixels(image.get()));
    ImageInfo info;
    GetImageInfo(&info);
    std::snprintf(image->filename, MaxTextSize, "%s", (output / "pixels.bin").c_str());
    ASSERT_TRUE(OpenBlob(&info, image.get(), WriteBinaryBlobMode));
    EXPECT_EQ(WriteBlob(image.get(), 32 * sizeof(PixelPacket), q), 32 * sizeof(PixelPacket));
    CloseBlob(image.get());
    std::vector<PixelPacket> back(32);
    ASSERT_TRUE(OpenBlob(&info, image.get(), ReadBinaryBlobMode));
    EXPECT_EQ(ReadBlob(image.get(), 32 * sizeof(PixelPacket), back.data()),
              32 * sizeof(PixelPacket));
    CloseBlob(image.get());
    EXPECT_EQ(std::memcmp(back.data(), GetPixels(image.get()), 32 * sizeof(PixelPacket)), 0);

    char path[MaxTextSize];
    const int file = AcquireTemporaryFileDescriptor(path);
    ASSERT_GE(file, 0);
    close(file);
    EXPECT_EQ(temporary.List().size(), 1u);
    image.reset();

    DestroyQuarle();
    DestroyQuarle();
    EXPECT_TRUE(temporary.List().empty());
    EXPECT_EQ(GetQuarleResource(FileResource), 0);
    EXPECT_EQ(output.List(), std::vector<std::string>{"pixels.bin"});
    // Every registry is rebuilt on its next use, started or not.
    EXPECT_TRUE(UseRegistries());
    DestroyQuarle();
  }
}

TEST(StartupLifecycle, FatalErrorTearsDownAndExitsWithTheSeverity)
{
  ScratchFolder temporary;
  ScopedEnv tmp("TMPDIR", temporary.path().c_str());
  EXPECT_EXIT(
      {
        InitializeQuarle(nullptr);
        char path[MaxTextSize];
        if (AcquireTemporaryFileDescriptor(path) < 0)
          _exit(1);
        QuarleFatalError(CacheFatalError, "UnableToAllocateCacheInfo", nullptr);
      },
      ::testing::ExitedWithCode(CacheFatalError & 0xff), "UnableToAllocateCacheInfo");
  // The library's temporary file went with the teardown.
  EXPECT_TRUE(temporary.List().empty());
}

// ------------------------------------------------------ termination signals

// A child that starts the library (starts times), makes a temporary file,
// reports its path through the pipe and waits for a signal.
pid_t StartChild(int starts, void (*before)(), std::string *path, int *pipe_read)
{
  int channel[2];
  if (pipe(channel) != 0)
    return -1;
  const pid_t child = fork();
  if (child == 0)
  {
    close(channel[0]);
    dup2(channel[1], 9);
    if (before != nullptr)
      before();
    for (int i = 0; i < starts; i++)
      InitializeQuarle(nullptr);
    char temporary[MaxTextSize];
    const int file = AcquireTemporaryFileDescriptor(temporary);
    if (file < 0)
      _exit(100);
    const std::size_t length = std::strlen(temporary) + 1;
    if (write(9, temporary, length) != static_cast<ssize_t>(length))
      _exit(101);
    for (;;)
      pause();
  }
  close(channel[1]);
  char buffer[MaxTextSize] = "";
  std::size_t got = 0;
  while (got < sizeof(buffer) - 1)
  {
    const ssize_t n = read(channel[0], buffer + got, 1);
    if (n <= 0 || buffer[got] == '\0')
      break;
    got++;
  }
  buffer[got] = '\0';
  *path = buffer;
  *pipe_read = channel[0];
  return child;
}

void NoteSignal(int)
{
  const char note = 'x';
  if (write(9, &note, 1) != 1)
    _exit(102);
}

void InstallNoteHandler()
{
  signal(SIGTERM, NoteSignal);
}

TEST(StartupSignal, TerminationRemovesTemporaryFilesAndEndsByTheSignal)
{
  ScratchFolder temporary;
  ScopedEnv tmp("TMPDIR", temporary.path().c_str());
  for (int starts : {1, 2})
  {
    std::string path;
    int pipe_read = -1;
    const pid_t child = StartChild(starts, nullptr, &path, &pipe_read);
    ASSERT_GT(child, 0);
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(std::filesystem::exists(path));
    ASSERT_EQ(kill(child, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(pipe_read);
    EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(StartupSignal, EarlierHandlerRunsThenTheProcessEnds)
{
  ScratchFolder temporary;
  ScopedEnv tmp("TMPDIR", temporary.path().c_str());
  std::string path;
  int pipe_read = -1;
  const pid_t child = StartChild(2, InstallNoteHandler, &path, &pipe_read);
  ASSERT_GT(child, 0);
  ASSERT_EQ(kill(child, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  char note = 0;
  EXPECT_EQ(read(pipe_read, &note, 1), 1);
  close(pipe_read);
  EXPECT_EQ(note, 'x');
  // The earlier handler returned: the process ends with the signal's number.
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(StartupSignal, HandlingCanBeLeftToTheProgram)
{
  const auto handler = [](int signal)
  {
    struct sigaction action;
    EXPECT_EQ(sigaction(signal, nullptr, &action), 0);
    return action.sa_handler;
  };
  const bool previous = SetQuarleSignalHandling(false);
  // Installed, then given back to the handlers from before: the default here.
  InitializeQuarle(Executable().c_str());
  for (int signal : {SIGABRT, SIGFPE, SIGINT, SIGTERM})
    EXPECT_NE(handler(signal), QuarleSignalHandler) << signal;
  EXPECT_FALSE(SetQuarleSignalHandling(true));
  InitializeQuarle(Executable().c_str());
  for (int signal : {SIGABRT, SIGFPE, SIGINT, SIGTERM})
    EXPECT_EQ(handler(signal), QuarleSignalHandler) << signal;
  (void)SetQuarleSignalHandling(previous);
  DestroyQuarle();
}

// A signal the process was started with ignored (a script's background job,
// `trap '' INT`) stays ignored through start-up, so an interrupt meant for
// another job does not end it; the other signals get the library's handler.
// In a child, for each signal the library handles, ignored plainly or through
// sigaction with SA_SIGINFO (before, the handler replaced the ignored
// disposition).
TEST(StartupSignal, ASignalFoundIgnoredStaysIgnored)
{
  constexpr int handled[] = {SIGABRT, SIGFPE, SIGINT, SIGTERM};
  for (const bool with_info : {false, true})
    for (const int ignored : handled)
    {
      SCOPED_TRACE(std::to_string(ignored) + (with_info ? " with SA_SIGINFO" : ""));
      std::fflush(nullptr);
      const pid_t child = fork();
      if (child == 0)
      {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        ignore.sa_flags = with_info ? SA_SIGINFO : 0;
        sigemptyset(&ignore.sa_mask);
        if (sigaction(ignored, &ignore, nullptr) != 0)
          _exit(2);
        InitializeQuarle(nullptr);
        for (const int other : handled)
        {
          struct sigaction action;
          if (sigaction(other, nullptr, &action) != 0 ||
              action.sa_handler != (other == ignored ? SIG_IGN : QuarleSignalHandler))
            _exit(1);
        }
        raise(ignored);
        _exit(0);
      }
      ASSERT_GT(child, 0);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A process ended by a termination signal in the middle of writing over an
// existing file leaves that file as it was and no partial file beside it.
TEST(StartupSignal, TerminationMidWriteLeavesTheOldFileAndNoPartialFile)
{
  ScratchFolder folder;
  const std::string target = folder.Write("picture.ppm", "old");
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  if (child == 0)
  {
    close(channel[0]);
    InitializeQuarle(nullptr);
    ImageInfoPtr info(CloneImageInfo(nullptr));
    ImagePtr image(AllocateImage(info.get()));
    CopyFixedText(image->filename, target.c_str());
    if (!OpenBlob(info.get(), image.get(), WriteBinaryBlobMode))
      _exit(100);
    if (WriteBlob(image.get(), 4, "new!") != 4)
      _exit(101);
    const char ready = 'r';
    if (write(channel[1], &ready, 1) != 1)
      _exit(102);
    for (;;)
      pause();
  }
  ASSERT_GT(child, 0);
  close(channel[1]);
  char ready = 0;
  EXPECT_EQ(read(channel[0], &ready, 1), 1);
  close(channel[0]);
  // The new bytes sit in a file beside the target while the write runs.
  EXPECT_EQ(folder.List().size(), 2u);
  ASSERT_EQ(kill(child, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(folder.List(), std::vector<std::string>{"picture.ppm"});
  std::ifstream file(target, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "old");
}
} // namespace
