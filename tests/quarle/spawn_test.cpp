// The process runner, shell quoting of translated commands and the way to the
// Ghostscript interpreter.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "quarle/memory.h"
#include "quarle/resource.h"
#include "quarle/spawn.h"
#include "quarle/startup.h"
#include "quarle/translate.h"
#include "tests/common/child_process.h"

namespace
{
namespace fs = std::filesystem;

// A fresh folder for one test, removed with everything in it at the end.
class ScratchFolder
{
public:
  explicit ScratchFolder(const fs::path &parent = fs::temp_directory_path())
  {
    std::string pattern = (parent / "spawn-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchFolder() { fs::remove_all(path_); }
  const fs::path &path() const { return path_; }
  std::string operator/(const std::string &name) const { return (path_ / name).string(); }

private:
  fs::path path_;
};

// The whole file; empty when reading fails, as for a /proc file of a process
// that ends while it is read.
std::string ReadFile(const std::string &path)
{
  std::ifstream file(path, std::ios::binary);
  try
  {
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  catch (const std::ios_base::failure &)
  {
    return {};
  }
}

struct StatusCase
{
  const char *command;
  int status;
};

TEST(SpawnCommand, ReturnsExitStatus)
{
  const StatusCase cases[] = {
      {"true", 0},
      {"false", 1},
      {"exit 7", 7},
      {"kill -9 $$", 128 + 9},
      {"false &", 0},  // background: started, not waited for
      {"exit 3 |", 3}, // the trailing bar is dropped, the command is waited for
      {"/nonexistent/program", 127},
  };
  for (const StatusCase &c : cases)
    EXPECT_EQ(SpawnCommand(c.command), c.status) << c.command;
  EXPECT_EQ(SpawnCommand(nullptr), -1);
  EXPECT_EQ(SystemCommand(false, "exit 2"), 2);
}

// A command starts with no signal blocked, whatever the calling thread holds
// back (a write to a pipe holds SIGPIPE back while it runs).
TEST(SpawnCommand, StartsWithNoSignalBlocked)
{
  sigset_t held, previous;
  sigemptyset(&held);
  sigaddset(&held, SIGPIPE);
  sigaddset(&held, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &held, &previous), 0);
  const int status = SpawnCommand("grep -q '^SigBlk:[[:space:]]*0*$' /proc/self/status");
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(status, 0);
}

// A value inserted into a command stays exactly one word and runs nothing,
// whether the template writes its escape bare, in double or in single quotes.
TEST(TranslateText, QuotedValuesSurviveTheShell)
{
  const char *values[] = {"plain",
                          "two words",
                          "a; touch injected",
                          "$(touch injected)",
                          "`touch injected`",
                          "it's",
                          "say \"hi\"",
                          "back\\slash",
                          "$HOME ${PATH}",
                          "new\nline",
                          "",
                          "'",
                          "\\"};
  const char *templates[] = {"printf %%s %i > %o", "printf %%s \"%i\" > \"%o\"",
                             "printf %%s '%i' > '%o'", "printf %%s x%i\"y\" > %o"};
  const char *expected_prefix[] = {"", "", "", "x"};
  const char *expected_suffix[] = {"", "", "", "y"};
  ScratchFolder scratch;
  ASSERT_EQ(chdir(scratch.path().c_str()), 0);
  for (const char *value : values)
  {
    for (std::size_t t = 0; t < std::size(templates); t++)
    {
      Image image{};
      ImageInfo info{};
      std::snprintf(image.filename, sizeof(image.filename), "%s", value);
      std::snprintf(info.filename, sizeof(info.filename), "%s", (scratch / "out it's").c_str());
      char *command = TranslateTextWithOptions(&info, &image, templates[t], TranslateQuoteForShell);
      ASSERT_NE(command, nullptr);
      EXPECT_EQ(SpawnCommand(command), 0) << command;
      EXPECT_EQ(ReadFile(scratch / "out it's"),
                std::string(expected_prefix[t]) + value + expected_suffix[t])
          << command;
      EXPECT_FALSE(fs::exists(scratch / "injected")) << command;
      ReleaseMemory(&command);
    }
  }
  ASSERT_EQ(chdir("/"), 0);
}

TEST(TranslateText, ValueAfterBackslashCannotBreakQuoting)
{
  ScratchFolder scratch;
  Image image{};
  ImageInfo info{};
  std::snprintf(image.filename, sizeof(image.filename), "'; touch %s; '",
                (scratch / "injected").c_str());
  std::snprintf(info.filename, sizeof(info.filename), "%s", (scratch / "out").c_str());
  char *command =
      TranslateTextWithOptions(&info, &image, "printf %%s \\%i > %o", TranslateQuoteForShell);
  ASSERT_NE(command, nullptr);
  SpawnCommand(command);
  EXPECT_FALSE(fs::exists(scratch / "injected")) << command;
  EXPECT_EQ(ReadFile(scratch / "out"), image.filename);
  ReleaseMemory(&command);
}

// A template that puts the escape inside a command substitution still keeps
// the value from running, though the value's text may come out changed there.
TEST(TranslateText, ValueInsideCommandSubstitutionRunsNothing)
{
  ScratchFolder scratch;
  const std::string marker = scratch / "injected";
  const std::string values[] = {"x; touch " + marker, "$(touch " + marker + ")",
                                "`touch " + marker + "`", "\"; touch " + marker + "; \""};
  for (const std::string &value : values)
  {
    Image image{};
    std::snprintf(image.filename, sizeof(image.filename), "%s", value.c_str());
    for (const char *text : {"echo \"$(echo %i)\" > /dev/null", "echo `echo \"%i\"` > /dev/null",
                             "echo $(echo \"%i\") > /dev/null"})
    {
      char *command = TranslateTextWithOptions(nullptr, &image, text, TranslateQuoteForShell);
      ASSERT_NE(command, nullptr);
      SpawnCommand(command);
      EXPECT_FALSE(fs::exists(marker)) << command;
      ReleaseMemory(&command);
    }
  }
}

TEST(Ghostscript, LibraryIsFoundAndBound)
{
  char name[MaxTextSize];
  ASSERT_TRUE(FindGhostscriptLibrary(name, sizeof(name)));
  EXPECT_STREQ(name, "libgs.so.10");
  EXPECT_FALSE(FindGhostscriptLibrary(name, 4)); // too small for the name
  EXPECT_STREQ(name, "");
  const GhostscriptVectors *vectors = GetGhostscriptVectors();
  ASSERT_NE(vectors, nullptr);
  EXPECT_EQ(GetGhostscriptVectors(), vectors);
  // Unloading drops our handle only: the interpreter stays mapped (its
  // thread-local state outlives us) and binds again on the next use.
  EXPECT_TRUE(UnloadGhostscriptLibrary());
  void *still = dlopen("libgs.so.10", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still, nullptr);
  if (still != nullptr)
    dlclose(still);
  ASSERT_NE(GetGhostscriptVectors(), nullptr);
  char program[MaxTextSize];
  ASSERT_TRUE(FindGhostscriptProgram(program, sizeof(program)));
  EXPECT_EQ(access(program, X_OK), 0);
}

TEST(Ghostscript, ProgramSearchSkipsFoldersWithShellText)
{
  ScratchFolder scratch;
  const fs::path odd = scratch.path() / "bin $(touch x)";
  fs::create_directories(odd);
  std::ofstream(odd / "gs") << "#!/bin/sh\n";
  fs::permissions(odd / "gs", fs::perms::owner_all);
  const std::string saved = std::getenv("PATH");
  setenv("PATH", (odd.string() + ":" + (scratch / "plain")).c_str(), 1);
  char program[MaxTextSize];
  EXPECT_FALSE(FindGhostscriptProgram(program, sizeof(program)));
  fs::create_directories(scratch / "plain");
  fs::copy_file(odd / "gs", scratch.path() / "plain" / "gs");
  EXPECT_TRUE(FindGhostscriptProgram(program, sizeof(program)));
  EXPECT_EQ(std::string(program), scratch / "plain/gs");
  setenv("PATH", saved.c_str(), 1);
}

TEST(Ghostscript, RendersOnePageToPpm)
{
  ScratchFolder scratch;
  std::ofstream(scratch / "page.ps") << "%!PS\n/Helvetica findfont 20 scalefont setfont\n"
                                        "10 20 moveto (Hello) show\nshowpage\n";
  const std::string command = "gs -q -dBATCH -dNOPAUSE -sDEVICE=ppmraw -g120x50 -r72 "
                              "\"-sOutputFile=" +
                              (scratch / "page.ppm") + "\" -f \"" + (scratch / "page.ps") + "\"";
  EXPECT_EQ(InvokeGhostscriptDelegate(false, command.c_str()), 0);
  const std::string ppm = ReadFile(scratch / "page.ppm");
  std::istringstream header(ppm);
  std::string magic, word;
  std::vector<int> numbers;
  header >> magic;
  while (numbers.size() < 3 && header >> word)
  {
    if (word[0] == '#')
      std::getline(header, word);
    else
      numbers.push_back(std::stoi(word));
  }
  EXPECT_EQ(magic, "P6");
  EXPECT_EQ(numbers, (std::vector<int>{120, 50, 255}));
  const std::size_t pixels = static_cast<std::size_t>(header.tellg()) + 1;
  ASSERT_EQ(ppm.size(), pixels + 120 * 50 * 3);
  // Some ink landed: not every sample is white.
  EXPECT_NE(ppm.find_first_not_of('\xff', pixels), std::string::npos);

  // A failing job is reported as a failure.
  const std::string missing =
      "gs -q -dBATCH -dNOPAUSE -sDEVICE=ppmraw \"-sOutputFile=" + (scratch / "none.ppm") +
      "\" -f \"" + (scratch / "absent.ps") + "\"";
  EXPECT_NE(InvokeGhostscriptDelegate(false, missing.c_str()), 0);
}

TEST(Ghostscript, AlwaysRunsSafe)
{
  // The interpreter's safe mode lets jobs write in the temporary folder, so
  // the target lies in the first candidate folder outside it.
  auto inside_temporary = [](const fs::path &folder)
  {
    std::vector<std::string> roots = {"/tmp"};
    if (const char *t = std::getenv("TMPDIR"); t != nullptr && *t != '\0')
      roots.emplace_back(t);
    const std::string text = fs::weakly_canonical(folder).string();
    for (const std::string &root : roots)
      if (text.rfind(fs::weakly_canonical(root).string(), 0) == 0)
        return true;
    return false;
  };
  fs::path base;
  for (const fs::path &candidate : {fs::current_path(), fs::path("/var/tmp"), fs::path("/root")})
    if (fs::is_directory(candidate) && !inside_temporary(candidate) &&
        access(candidate.c_str(), W_OK) == 0)
    {
      base = candidate;
      break;
    }
  if (base.empty())
    GTEST_SKIP() << "no writable folder outside the temporary folders";
  ScratchFolder scratch(base);
  const std::string target = scratch / "written.txt";
  std::ofstream(scratch / "writer.ps")
      << "%!PS\n(" << target << ") (w) file dup (x) writestring closefile\n";
  // Every spelling that would open file access up is dropped.
  for (const char *unsafe : {"-dNOSAFER", "-dSAFER=false", "-dNOSAFER=true", "-dDELAYSAFER"})
  {
    const std::string command = std::string("gs -q ") + unsafe +
                                " -dBATCH -dNOPAUSE -sDEVICE=nullpage -f \"" +
                                (scratch / "writer.ps") + "\"";
    EXPECT_NE(InvokeGhostscriptDelegate(false, command.c_str()), 0) << unsafe;
    EXPECT_FALSE(fs::exists(target)) << unsafe;
    EXPECT_FALSE(
        InvokeBoundedGhostscriptDelegate(false, command.c_str(), DelegateLimits()).succeeded())
        << unsafe;
    EXPECT_FALSE(fs::exists(target)) << unsafe;
  }
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process whose command line is exactly the words, or 0.
pid_t FindProcess(const std::vector<std::string> &words)
{
  std::string wanted;
  for (const std::string &w : words)
    wanted += w + '\0';
  DIR *folder = opendir("/proc");
  pid_t found = 0;
  for (struct dirent *entry; found == 0 && (entry = readdir(folder)) != nullptr;)
  {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid > 0 && ReadFile("/proc/" + std::string(entry->d_name) + "/cmdline") == wanted)
      found = pid;
  }
  closedir(folder);
  return found;
}

// Waits up to two seconds for the condition.
bool Eventually(const std::function<bool()> &condition)
{
  for (int i = 0; i < 400; i++)
  {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// True while pid is a process that has not ended (a zombie has ended).
bool Running(pid_t pid)
{
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = status.rfind(')');
  return close != std::string::npos && close + 2 < status.size() && status[close + 2] != 'Z';
}

TEST(BoundedRun, EndsAreTold)
{
  ScratchFolder scratch;
  const std::string big = scratch / "big";
  struct Case
  {
    std::vector<std::string> words;
    DelegateLimits limits;
    DelegateEnd end;
    int status;
  };
  DelegateLimits output_bound;
  output_bound.output = 64 << 10;
  DelegateLimits memory_bound;
  memory_bound.memory = 32 << 20;
  const Case cases[] = {
      {{"true"}, {}, DelegateEnd::Exited, 0},
      {{"sh", "-c", "exit 3"}, {}, DelegateEnd::Exited, 3},
      {{"sh", "-c", "kill -TERM $$"}, {}, DelegateEnd::Signalled, SIGTERM},
      {{"no-such-program-here"}, {}, DelegateEnd::NotStarted, -1},
      // A file written past the output bound stops the writer.
      {{"sh", "-c", "head -c 1000000 /dev/zero > '" + big + "'"},
       output_bound,
       DelegateEnd::OutputLimit,
       SIGXFSZ},
      // The memory bound refuses a buffer of 100 MB.
      {{"dd", "if=/dev/zero", "of=/dev/null", "bs=100M", "count=1"},
       memory_bound,
       DelegateEnd::Exited,
       1},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.words.back());
    const DelegateRun run = RunBoundedProgram(c.words, c.limits);
    EXPECT_EQ(run.end, c.end);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.succeeded(), c.end == DelegateEnd::Exited && c.status == 0);
  }
  EXPECT_LE(fs::file_size(big), 64u << 10);
  // Lines the shell alone understands still run under it.
  const StatusCase lines[] = {{"exit 3", 3}, {"V=4 sh -c 'exit $V'", 4}, {"false; exit 5", 5}};
  for (const StatusCase &line : lines)
  {
    const DelegateRun run = RunBoundedCommand(line.command, DelegateLimits());
    EXPECT_EQ(run.end, DelegateEnd::Exited) << line.command;
    EXPECT_EQ(run.status, line.status) << line.command;
  }
  // Standard output goes to the file asked for.
  DelegateLimits to_file;
  to_file.standard_output = big.c_str();
  EXPECT_TRUE(RunBoundedCommand("echo one two", to_file).succeeded());
  EXPECT_EQ(ReadFile(big), "one two\n");
}

TEST(BoundedRun, DeadlineKillsTheWholeGroup)
{
  // A shell line with a background child: both go at the deadline.
  const std::string tag = "29." + std::to_string(getpid());
  DelegateLimits limits;
  const auto start = std::chrono::steady_clock::now();
  const unsigned long saved = GetQuarleResourceLimit(TimeResource);
  SetQuarleResourceLimit(TimeResource, 1);
  limits.deadline = DelegateDeadline();
  SetQuarleResourceLimit(TimeResource, saved);
  const DelegateRun run = RunBoundedCommand(("sleep " + tag + " & sleep " + tag).c_str(), limits);
  EXPECT_EQ(run.end, DelegateEnd::TimeLimit);
  const double seconds = SecondsSince(start);
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 4.0);
  EXPECT_TRUE(Eventually([&] { return FindProcess({"sleep", tag}) == 0; }));
}

// A delegate run within a read gets what is left of the read's time limit,
// on the read's clock: it is stopped when the read's limit runs out, and once
// that has passed it does not start at all (before: each run had the whole
// limit afresh, so a read that spent its limit ran its delegate for as long
// again).
TEST(BoundedRun, DelegateGetsWhatIsLeftOfTheReadsLimit)
{
  const unsigned long saved = GetQuarleResourceLimit(TimeResource);
  SetQuarleResourceLimit(TimeResource, 2);
  {
    TimeLimitScope read;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const DelegateRun run =
        RunBoundedCommand("sleep 30", CurrentDelegateLimits(DelegateDeadline()));
    EXPECT_EQ(run.end, DelegateEnd::TimeLimit);
    const double seconds = SecondsSince(start);
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, 3.0);
    // The limit has passed: the next command is not started.
    const auto late = std::chrono::steady_clock::now();
    const DelegateRun refused =
        RunBoundedCommand("true", CurrentDelegateLimits(DelegateDeadline()));
    EXPECT_EQ(refused.end, DelegateEnd::TimeLimit);
    EXPECT_LT(SecondsSince(late), 0.5);
  }
  // Outside a read a delegate has the whole limit from its start.
  const std::int64_t deadline = DelegateDeadline();
  EXPECT_GE(deadline - TimeLimitClock(), std::int64_t(1900000000));
  SetQuarleResourceLimit(TimeResource, saved);
}

// The bounded child of a caller that ends (killed outright, or by a
// termination signal through the library's handler) ends too, and the
// caller's recorded temporary file goes with a termination signal.
TEST(BoundedRun, ChildDiesWithItsCaller)
{
  for (const int signal : {SIGKILL, SIGTERM})
  {
    SCOPED_TRACE(signal);
    const std::string tag = "28." + std::to_string(getpid()) + std::to_string(signal);
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t caller = fork();
    ASSERT_NE(caller, -1);
    if (caller == 0)
    {
      close(channel[0]);
      // The library's termination-signal handler, in this process only.
      InitializeQuarle(nullptr);
      char path[MaxTextSize];
      const int file = AcquireTemporaryFileDescriptor(path);
      (void)!write(channel[1], path, std::strlen(path) + 1);
      close(channel[1]);
      (void)RunBoundedProgram({"sleep", tag}, DelegateLimits());
      _exit(file == -1 ? 1 : 0);
    }
    close(channel[1]);
    char path[MaxTextSize] = "";
    ASSERT_GT(read(channel[0], path, sizeof(path)), 0);
    close(channel[0]);
    pid_t child = 0;
    ASSERT_TRUE(Eventually([&] { return (child = FindProcess({"sleep", tag})) != 0; }));
    kill(caller, signal);
    int status = 0;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(Eventually([&] { return !Running(child); }));
    if (signal == SIGTERM)
    {
      EXPECT_FALSE(fs::exists(path));
    }
    std::remove(path);
  }
}

// A command stream works as popen's: read from or written to, its close
// gives the command's wait status. The command starts with no signal blocked
// and holds no pipe of another command open, so each sees the end of its
// input when its own stream closes. One still running at the close's
// deadline is ended with its group (a shell line's other programs too) and
// reaped by then.
TEST(CommandStream, ClosesAsPcloseWithinTheDeadline)
{
  ScratchFolder scratch;
  bool in_time = false;
  {
    sigset_t held, previous;
    sigemptyset(&held);
    sigaddset(&held, SIGPIPE);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &held, &previous), 0);
    std::FILE *read = OpenCommandStream("grep '^SigBlk' /proc/self/status; exit 3", "r", true);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_NE(read, nullptr);
    char line[64] = "";
    EXPECT_NE(std::fgets(line, sizeof(line), read), nullptr);
    EXPECT_STREQ(line, "SigBlk:\t0000000000000000\n");
    const int status = CloseCommandStream(read, 0, &in_time);
    EXPECT_TRUE(in_time);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  }
  {
    // Two at once, closed in the order they were opened, each by a deadline
    // far beyond what it needs.
    const std::string first = scratch / "first", second = scratch / "second";
    std::FILE *one = OpenCommandStream(("cat > '" + first + "'").c_str(), "w", true);
    std::FILE *two = OpenCommandStream(("cat > '" + second + "'").c_str(), "w", false);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    std::fputs("one", one);
    std::fputs("two", two);
    for (std::FILE *stream : {one, two})
    {
      EXPECT_EQ(CloseCommandStream(stream, TimeLimitClock() + 10000000000, &in_time), 0);
      EXPECT_TRUE(in_time);
    }
    EXPECT_EQ(ReadFile(first), "one");
    EXPECT_EQ(ReadFile(second), "two");
  }
  {
    const std::string tag = "27." + std::to_string(getpid());
    std::FILE *stalled =
        OpenCommandStream(("sleep " + tag + " & sleep " + tag + "; exit 0").c_str(), "w", true);
    ASSERT_NE(stalled, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CloseCommandStream(stalled, TimeLimitClock() + 500000000, &in_time), -1);
    EXPECT_EQ(errno, ETIME);
    EXPECT_FALSE(in_time);
    EXPECT_LT(SecondsSince(start), 3.0);
    EXPECT_TRUE(Eventually([&] { return FindProcess({"sleep", tag}) == 0; }));
  }
}
// A command started under a time limit gets a process group of its own, to be
// ended with it, unless the caller is in its terminal's foreground: there it
// stays in the caller's group, so that it can read the terminal.
TEST(CommandStream, StaysInTheGroupOfACallerInItsTerminalsForeground)
{
  ScratchFolder scratch;
  const std::string group_file = scratch / "group";
  const std::string command = "cut -d' ' -f5 /proc/$$/stat > '" + group_file + "'";
  for (const bool terminal : {false, true})
  {
    SCOPED_TRACE(terminal ? "in a terminal's foreground" : "without a terminal");
    const int code = RunInChild(
        [&]
        {
          // A session of its own, with or without a pseudo-terminal as its
          // controlling terminal (the session leads its foreground group).
          if (setsid() == -1)
            return ChildSkipped;
          if (terminal)
          {
            const int master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master == -1 || grantpt(master) != 0 || unlockpt(master) != 0)
              return ChildSkipped;
            const char *name = ptsname(master);
            const int slave = name != nullptr ? open(name, O_RDWR) : -1;
            if (slave == -1 || ioctl(slave, TIOCSCTTY, 0) != 0)
              return ChildSkipped;
          }
          std::FILE *stream = OpenCommandStream(command.c_str(), "w", true);
          if (stream == nullptr)
            return 2;
          bool in_time = false;
          if (CloseCommandStream(stream, TimeLimitClock() + 30000000000, &in_time) != 0)
            return 3;
          const long group = std::stol("0" + ReadFile(group_file));
          return (group == getpgrp()) == terminal ? 0 : 4;
        });
    if (code == ChildSkipped)
      GTEST_SKIP() << "no pseudo-terminal here";
    EXPECT_EQ(code, 0);
  }
}
} // namespace

// A fork while another thread is inside the interpreter library (a job that
// waits for its input) never waits for that job; the child refuses the
// library with the reason, since its copy of the interpreter may be half-way
// through the job. A child forked while the interpreter is idle runs a job
// through it.
TEST(Ghostscript, ChildRefusesTheInterpreterAnotherThreadWasIn)
{
  ScratchFolder scratch;
  const std::string input = scratch / "job.ps";
  ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
  // A name no program has, so that the library runs the job.
  const std::string program = "pictorvane-absent-gs -q -dBATCH -dNOPAUSE -dNODISPLAY ";
  // How a forked child finds the library: 0 when it runs a job, 1 when it
  // refuses it with the reason, 2 otherwise.
  const auto child_finds = [&]
  {
    // Not every C stream: the job's own input stream stays locked while the
    // interpreter waits in its read.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == 0)
    {
      const std::string job = program + "-c quit";
      const DelegateRun run =
          InvokeBoundedGhostscriptDelegate(false, job.c_str(), DelegateLimits());
      const char *reason = GhostscriptRefusal();
      if (reason == nullptr)
        _exit(run.succeeded() ? 0 : 2);
      _exit(run.end == DelegateEnd::Refused && GetGhostscriptVectors() == nullptr &&
                    std::string(reason) == "the interpreter was in use by another thread "
                                           "when this process was forked"
                ? 1
                : 2);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)
               ? WEXITSTATUS(status)
               : -1;
  };
  EXPECT_EQ(child_finds(), 0);
  int job_status = -1;
  std::thread job(
      [&]
      {
        const std::string command = program + "-f \"" + input + "\"";
        job_status = InvokeGhostscriptDelegate(false, command.c_str());
      });
  // The job holds the interpreter once it opened its input, which then has
  // a reader.
  int writer = -1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((writer = open(input.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(writer, 0);
  EXPECT_EQ(child_finds(), 1);
  if (writer >= 0)
  {
    EXPECT_EQ(write(writer, "quit\n", 5), 5);
    close(writer);
  }
  job.join();
  EXPECT_EQ(job_status, 0);
}
