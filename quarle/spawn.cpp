// Running outside programs: the process runner, the bounded delegate runner
// and the way to the Ghostscript interpreter (library loaded at run time, else
// the program).
#include "quarle/spawn.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

#include "quarle/error.h"
#include "quarle/memory.h"
#include "quarle/resource.h"
#include "quarle/library_locks.h"
#include "quarle/token.h"
#include "quarle/utility.h"

extern char **environ;

namespace
{
// The interpreter library: its handle and bound entry points. Ghostscript
// allows one interpreter instance per process, so every use of the entry
// points, and the loading itself, runs under this lock, held through whole
// renders: a fork never waits for it. Set in a child forked while another
// thread held it, where the interpreter may be in the middle of a render.
std::recursive_mutex ghostscript_lock;
std::atomic<bool> ghostscript_busy_at_fork{false};
[[maybe_unused]] const bool ghostscript_lock_registered =
    RegisterWorkLock(&ghostscript_lock, &ghostscript_busy_at_fork);
void *ghostscript_module = nullptr;
GhostscriptVectors ghostscript_vectors;

// Copies text into path, bounded to size - 1 characters; true when it fits.
bool CopyBounded(char *path, std::size_t size, const std::string &text)
{
  if (size == 0)
    return false;
  if (text.empty() || text.size() >= size)
  {
    path[0] = '\0';
    return false;
  }
  std::memcpy(path, text.c_str(), text.size() + 1);
  return true;
}

// Waits for a child and turns its end into a status: the exit code, 128 plus
// the signal number, or -1 when the wait failed.
int WaitForChild(pid_t pid)
{
  int status = 0;
  pid_t result;
  do
    result = waitpid(pid, &status, 0);
  while (result == -1 && errno == EINTR);
  if (result == -1)
    return -1;
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return -1;
}

// The words of a command line as StringToArgv splits them (a word in double
// quotes loses its quotes, one in single quotes keeps them), without the
// vector's own first entry.
std::vector<std::string> SplitCommandWords(const char *command)
{
  std::vector<std::string> words;
  int count = 0;
  char **vector = StringToArgv(command, &count);
  if (vector == nullptr)
    return words;
  for (int i = 0; i < count; i++)
  {
    if (i > 0)
      words.emplace_back(vector[i]);
    ReleaseMemory(&vector[i]);
  }
  ReleaseMemory(&vector);
  return words;
}

// Ghostscript must never run with file access opened up: drop the words that
// turn the safety mode off and make sure -dSAFER follows the program name.
void EnforceSafeMode(std::vector<std::string> &words)
{
  std::vector<std::string> kept;
  kept.reserve(words.size() + 1);
  for (std::size_t i = 0; i < words.size(); i++)
  {
    // Any spelling of the three switches goes, "-dSAFER=false" and
    // "-dNOSAFER=true" included.
    if (i != 0 && (words[i].rfind("-dNOSAFER", 0) == 0 || words[i].rfind("-dDELAYSAFER", 0) == 0 ||
                   words[i].rfind("-dSAFER", 0) == 0))
      continue;
    kept.push_back(words[i]);
    if (i == 0)
      kept.emplace_back("-dSAFER");
  }
  words.swap(kept);
}

// The first regular, executable file name along "PATH" (an empty entry is the
// current folder) whose path passes accept, or "". A name holding a '/' is
// taken as it stands.
std::string SearchProgramPath(const std::string &name, bool (*accept)(const std::string &))
{
  auto usable = [accept](const std::string &candidate)
  {
    struct stat attributes;
    return (accept == nullptr || accept(candidate)) && stat(candidate.c_str(), &attributes) == 0 &&
           S_ISREG(attributes.st_mode) && access(candidate.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos)
    return usable(name) ? name : "";
  const char *search = std::getenv("PATH");
  const std::string folders = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size())
  {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos)
      end = folders.size();
    const std::string folder = end > start ? folders.substr(start, end - start) : std::string(".");
    const std::string candidate = folder + "/" + name;
    if (usable(candidate))
      return candidate;
    start = end + 1;
  }
  return "";
}

// Process groups of the bounded runs still going, for the signal handler: a
// slot holds 0 when free.
constexpr std::size_t kDelegateSlots = 64;
std::atomic<pid_t> delegate_groups[kDelegateSlots];

void RecordDelegateGroup(pid_t group)
{
  for (std::atomic<pid_t> &slot : delegate_groups)
  {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, group))
      return;
  }
}

void ForgetDelegateGroup(pid_t group)
{
  for (std::atomic<pid_t> &slot : delegate_groups)
  {
    pid_t expected = group;
    if (slot.compare_exchange_strong(expected, 0))
      return;
  }
}

// Sets one limit of the child; a value of 0 leaves it as it is.
void LimitChild(int resource, std::uint64_t value)
{
  if (value == 0)
    return;
  struct rlimit limit;
  limit.rlim_cur = static_cast<rlim_t>(value);
  limit.rlim_max = static_cast<rlim_t>(value);
  (void)setrlimit(resource, &limit);
}

// Waits until the child has ended or the deadline has passed, without
// reaping it; true when it ended.
bool AwaitChild(pid_t pid, std::int64_t deadline)
{
  const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  for (;;)
  {
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
    {
      ended = true;
      break;
    }
    int wait_ms = -1;
    if (deadline != 0)
    {
      const std::int64_t left = deadline - TimeLimitClock();
      if (left <= 0)
        break;
      wait_ms = static_cast<int>(std::min<std::int64_t>(left / 1000000 + 1, 1000));
    }
    if (handle >= 0)
    {
      struct pollfd watch = {handle, POLLIN, 0};
      (void)poll(&watch, 1, wait_ms);
    }
    else
    {
      // Without process descriptors the child is looked at every 5 ms.
      struct timespec pause = {0, 5000000};
      (void)nanosleep(&pause, nullptr);
    }
  }
  if (handle >= 0)
    close(handle);
  return ended;
}

// Starts program (searched on PATH with search) with argv, and waits for it;
// its exit status, or -1 when it could not be started. The program starts
// with no signal blocked, as a delegate does: the calling thread may hold
// SIGPIPE back while it writes to a pipe, which the program must not inherit.
int SpawnAndWait(const char *program, char *const argv[], bool search)
{
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0)
    return -1;
  sigset_t none;
  sigemptyset(&none);
  pid_t pid;
  const bool started =
      posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK) == 0 &&
      (search ? posix_spawnp(&pid, program, nullptr, &attributes, argv, environ)
              : posix_spawn(&pid, program, nullptr, &attributes, argv, environ)) == 0;
  posix_spawnattr_destroy(&attributes);
  return started ? WaitForChild(pid) : -1;
}

// Runs a program with an argument vector, without a shell; the exit status or -1.
int SpawnArguments(const std::vector<std::string> &words)
{
  if (words.empty())
    return -1;
  std::vector<char *> argv;
  for (const std::string &w : words)
    argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  return SpawnAndWait(argv[0], argv.data(), true);
}
} // namespace

int SpawnCommand(const char *command)
{
  if (command == nullptr)
    return -1;
  // The whole command runs: cutting it at a fixed length could run a
  // different command than the one asked for.
  std::string line(command);
  bool background = false;
  if (!line.empty() && line.back() == '&')
  {
    line.pop_back();
    background = true;
  }
  else if (!line.empty() && line.back() == '|')
    line.pop_back();
  if (background)
    line += " &"; // the shell starts it and ends at once; init reaps it
  char shell[] = "/bin/sh";
  char dash_c[] = "-c";
  char *argv[] = {shell, dash_c, line.data(), nullptr};
  return SpawnAndWait(shell, argv, false);
}

int SystemCommand(bool verbose, const char *command)
{
  errno = 0;
  const int status = SpawnCommand(command);
  if (verbose)
    QuarleError(DelegateError, command, status == 0 ? std::strerror(0) : nullptr);
  return status;
}

namespace
{
// A command started by OpenCommandStream: the stream of ours, its process and
// whether that leads a process group of its own.
struct CommandStream
{
  std::FILE *stream;
  pid_t pid;
  bool group;
};
std::mutex command_streams_lock;
[[maybe_unused]] const bool command_streams_lock_registered =
    RegisterLibraryLock(&command_streams_lock);
std::vector<CommandStream> command_streams;

// Whether this process is in the foreground of its controlling terminal: a
// command started there stays in the caller's process group, so that it can
// read the terminal (a pager, a password prompt) as the caller could.
bool InTerminalForeground()
{
  const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal == -1)
    return false;
  const bool foreground = tcgetpgrp(terminal) == getpgrp();
  close(terminal);
  return foreground;
}

// How long a command asked to end (SIGTERM) gets before it is killed
// (nanoseconds): enough to let go of what it holds, short beside a limit
// counted in seconds.
constexpr std::int64_t EndGrace = 250000000;
} // namespace

std::FILE *OpenCommandStream(const char *command, const char *type, bool own_group)
{
  const bool reading = type[0] == 'r';
  own_group = own_group && !InTerminalForeground();
  // Close-on-exec: neither this command nor one started later holds our end
  // open, which would keep the command from seeing the end of its input.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
    return nullptr;
  const int ours = reading ? ends[0] : ends[1];
  const int theirs = reading ? ends[1] : ends[0];
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int error = posix_spawn_file_actions_init(&actions);
  if (error == 0 && (error = posix_spawnattr_init(&attributes)) != 0)
    posix_spawn_file_actions_destroy(&actions);
  pid_t pid = -1;
  if (error == 0)
  {
    // The calling thread may hold SIGPIPE back while it writes to a pipe:
    // the command must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    const short flags = POSIX_SPAWN_SETSIGMASK | (own_group ? POSIX_SPAWN_SETPGROUP : 0);
    char shell[] = "sh", dash_c[] = "-c";
    char *argv[] = {shell, dash_c, const_cast<char *>(command), nullptr};
    if ((error = posix_spawn_file_actions_adddup2(&actions, theirs, reading ? 1 : 0)) == 0 &&
        (error = posix_spawnattr_setsigmask(&attributes, &none)) == 0 &&
        (error = posix_spawnattr_setpgroup(&attributes, 0)) == 0 &&
        (error = posix_spawnattr_setflags(&attributes, flags)) == 0)
      error = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  close(theirs);
  std::FILE *stream = error == 0 ? fdopen(ours, reading ? "r" : "w") : nullptr;
  if (stream == nullptr)
  {
    if (error == 0)
      error = errno;
    close(ours);
    if (pid > 0)
    {
      // It never gets its stream: it is ended at once, not waited for.
      int status;
      (void)kill(own_group ? -pid : pid, SIGKILL);
      while (waitpid(pid, &status, 0) == -1 && errno == EINTR)
      {
      }
    }
    errno = error;
    return nullptr;
  }
  if (own_group)
    RecordDelegateGroup(pid);
  std::lock_guard<std::mutex> lock(command_streams_lock);
  command_streams.push_back({stream, pid, own_group});
  return stream;
}

int CloseCommandStream(std::FILE *stream, std::int64_t deadline, bool *in_time)
{
  *in_time = true;
  CommandStream command{nullptr, -1, false};
  {
    std::lock_guard<std::mutex> lock(command_streams_lock);
    const auto found =
        std::find_if(command_streams.begin(), command_streams.end(),
                     [stream](const CommandStream &entry) { return entry.stream == stream; });
    if (found != command_streams.end())
    {
      command = *found;
      command_streams.erase(found);
    }
  }
  // Our end goes first: a command that reads sees the end of its input, one
  // that writes finds its reader gone.
  std::fclose(stream);
  if (command.pid <= 0)
  {
    errno = ECHILD;
    return -1;
  }
  if (!AwaitChild(command.pid, deadline))
  {
    *in_time = false;
    // Its whole group while it has one: a shell line's other programs too.
    // The command is not reaped yet, so its number still names them. A
    // stopped command is woken to take the signal.
    const pid_t target = command.group ? -command.pid : command.pid;
    (void)kill(target, SIGTERM);
    (void)kill(target, SIGCONT);
    (void)AwaitChild(command.pid, TimeLimitClock() + EndGrace);
    (void)kill(target, SIGKILL);
  }
  if (command.group)
    ForgetDelegateGroup(command.pid);
  int status = 0;
  pid_t reaped;
  while ((reaped = waitpid(command.pid, &status, 0)) == -1 && errno == EINTR)
  {
  }
  if (reaped == -1)
    return -1;
  if (!*in_time)
  {
    errno = ETIME;
    return -1;
  }
  return status;
}

bool FindGhostscriptLibrary(char *path, std::size_t size)
{
  // The interpreter of the current major version first, then whatever the
  // unversioned development link names.
  static const char *const names[] = {"libgs.so.10", "libgs.so"};
  for (const char *name : names)
  {
    void *handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr)
      handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    if (handle != nullptr)
    {
      dlclose(handle);
      return CopyBounded(path, size, name);
    }
  }
  if (size != 0)
    path[0] = '\0';
  return false;
}

bool FindGhostscriptProgram(char *path, std::size_t size)
{
  // The path goes into command templates as it is: a folder whose name the
  // shell would read as more than plain text is passed over.
  const std::string found = SearchProgramPath(
      "gs",
      [](const std::string &candidate)
      {
        return candidate.find_first_not_of(
                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._+-") ==
               std::string::npos;
      });
  if (!found.empty())
    return CopyBounded(path, size, found);
  if (size != 0)
    path[0] = '\0';
  return false;
}

bool FindGhostscriptFontPath(char *path, std::size_t size)
{
  static const char *const folders[] = {"/usr/share/ghostscript/fonts",
                                        "/usr/share/fonts/type1/gsfonts",
                                        "/usr/share/fonts/type1/urw-base35"};
  for (const char *folder : folders)
  {
    struct stat attributes;
    if (stat(folder, &attributes) == 0 && S_ISDIR(attributes.st_mode))
      return CopyBounded(path, size, folder);
  }
  if (size != 0)
    path[0] = '\0';
  return false;
}

bool LoadGhostscriptLibrary()
{
  std::lock_guard<std::recursive_mutex> guard(ghostscript_lock);
  if (ghostscript_module != nullptr)
    return true;
  char name[MaxTextSize];
  if (!FindGhostscriptLibrary(name, sizeof(name)))
    return false;
  void *module = OpenModuleLibrary(name);
  if (module == nullptr)
    return false;
  GhostscriptVectors vectors{};
  vectors.exit = reinterpret_cast<int (*)(void *)>(GetModuleSymbol(module, "gsapi_exit"));
  vectors.init_with_args = reinterpret_cast<int (*)(void *, int, char **)>(
      GetModuleSymbol(module, "gsapi_init_with_args"));
  vectors.new_instance =
      reinterpret_cast<int (*)(void **, void *)>(GetModuleSymbol(module, "gsapi_new_instance"));
  vectors.run_string = reinterpret_cast<int (*)(void *, const char *, int, int *)>(
      GetModuleSymbol(module, "gsapi_run_string"));
  vectors.delete_instance =
      reinterpret_cast<void (*)(void *)>(GetModuleSymbol(module, "gsapi_delete_instance"));
  if (vectors.exit == nullptr || vectors.init_with_args == nullptr ||
      vectors.new_instance == nullptr || vectors.run_string == nullptr ||
      vectors.delete_instance == nullptr)
  {
    CloseModuleLibrary(module);
    return false;
  }
  // The interpreter keeps thread-local state that outlives an unload, so the
  // library is pinned: it stays mapped after the last close, and teardown only
  // drops our handle. The pin names the file the loader actually mapped.
  Dl_info where;
  if (dladdr(reinterpret_cast<void *>(vectors.new_instance), &where) == 0 ||
      where.dli_fname == nullptr)
  {
    CloseModuleLibrary(module);
    return false;
  }
  void *pin = dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  if (pin == nullptr)
  {
    CloseModuleLibrary(module);
    return false;
  }
  dlclose(pin);
  ghostscript_vectors = vectors;
  ghostscript_module = module;
  return true;
}

bool UnloadGhostscriptLibrary()
{
  std::lock_guard<std::recursive_mutex> guard(ghostscript_lock);
  if (ghostscript_module != nullptr)
  {
    CloseModuleLibrary(ghostscript_module);
    ghostscript_module = nullptr;
    ghostscript_vectors = GhostscriptVectors{};
  }
  return true;
}

const char *GhostscriptRefusal()
{
  return ghostscript_busy_at_fork.load(std::memory_order_relaxed)
             ? "the interpreter was in use by another thread when this process was forked"
             : nullptr;
}

const GhostscriptVectors *GetGhostscriptVectors()
{
  std::lock_guard<std::recursive_mutex> guard(ghostscript_lock);
  if (GhostscriptRefusal() != nullptr || !LoadGhostscriptLibrary())
    return nullptr;
  return &ghostscript_vectors;
}

int InvokeGhostscriptDelegate(bool verbose, const char *command)
{
  if (command == nullptr)
    return 1;
  std::vector<std::string> words = SplitCommandWords(command);
  if (words.empty())
    return 1;
  EnforceSafeMode(words);
  std::lock_guard<std::recursive_mutex> guard(ghostscript_lock);
  const GhostscriptVectors *vectors = GetGhostscriptVectors();
  if (vectors == nullptr)
  {
    // Without the library the program runs with the same words, and without
    // a shell so that nothing in the command is interpreted twice.
    if (verbose)
      std::fprintf(stdout, "%s\n", command);
    const int status = SpawnArguments(words);
    return status == 0 ? 0 : 1;
  }
  if (verbose)
  {
    const char *blank = std::strchr(command, ' ');
    std::fprintf(stdout, "[ghostscript library]%s\n", blank != nullptr ? blank : "");
  }
  void *instance = nullptr;
  if (vectors->new_instance(&instance, nullptr) < 0)
    return 1;
  std::vector<char *> argv;
  for (std::string &w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  int status = vectors->init_with_args(instance, static_cast<int>(words.size()), argv.data());
  if (status == 0)
  {
    int exit_code = 0;
    status = vectors->run_string(instance, "systemdict /start get exec\n", 0, &exit_code);
  }
  vectors->exit(instance);
  vectors->delete_instance(instance);
  // -101 is the interpreter's quit code: the job ended normally.
  return (status == 0 || status == -101) ? 0 : 1;
}

std::int64_t DelegateDeadline()
{
  return TimeLimitDeadline();
}

DelegateLimits CurrentDelegateLimits(std::int64_t deadline)
{
  DelegateLimits limits;
  limits.deadline = deadline;
  const SignedSize memory = GetWorkingMemoryAvailable();
  const SignedSize disk = GetQuarleResourceAvailable(DiskResource);
  // Nothing left is still a bound: one byte, which no program fits in.
  if (memory >= 0)
    limits.memory = std::max<SignedSize>(memory, 1);
  if (disk >= 0)
    limits.output = std::max<SignedSize>(disk, 1);
  return limits;
}

DelegateRun RunBoundedProgram(const std::vector<std::string> &words, const DelegateLimits &limits)
{
  DelegateRun run;
  if (words.empty())
    return run;
  // A read that has spent its time limit starts no program.
  if (limits.deadline != 0 && TimeLimitClock() >= limits.deadline)
  {
    run.end = DelegateEnd::TimeLimit;
    run.status = SIGKILL;
    return run;
  }
  // Everything the child needs is made before the fork: between fork and
  // exec only async-signal-safe calls are allowed.
  const std::string program = SearchProgramPath(words[0], nullptr);
  if (program.empty())
    return run;
  std::vector<char *> argv;
  for (const std::string &w : words)
    argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int output = -1;
  if (limits.standard_output != nullptr)
  {
    output = open(limits.standard_output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output == -1)
    {
      if (input != -1)
        close(input);
      return run;
    }
  }
  const pid_t parent = getpid();
  // The child only execs, so the fork runs no fork handlers: it need not
  // wait for the library's locks, which this thread may hold.
  const pid_t pid = _Fork();
  if (pid == 0)
  {
    (void)setpgid(0, 0);
    // The child dies with the caller, also when the caller is killed
    // outright; a caller gone before this line is caught by the check after.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
      _exit(127);
    LimitChild(RLIMIT_DATA, limits.memory);
    LimitChild(RLIMIT_FSIZE, limits.output);
    // A program stopped by the file-size limit leaves no core file.
    struct rlimit none = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &none);
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    (void)sigaction(SIGXFSZ, &action, nullptr);
    sigset_t all;
    sigemptyset(&all);
    (void)sigprocmask(SIG_SETMASK, &all, nullptr);
    if (input != -1)
      (void)dup2(input, 0);
    if (output != -1)
      (void)dup2(output, 1);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (input != -1)
    close(input);
  if (output != -1)
    close(output);
  if (pid == -1)
    return run;
  // Set here as well, so that the group exists before it may be killed.
  (void)setpgid(pid, pid);
  RecordDelegateGroup(pid);
  const bool ended = AwaitChild(pid, limits.deadline);
  // The whole group goes, whatever the program left behind; the child is not
  // reaped yet, so its number still names this group.
  (void)kill(-pid, SIGKILL);
  int status = 0;
  pid_t reaped;
  do
    reaped = waitpid(pid, &status, 0);
  while (reaped == -1 && errno == EINTR);
  ForgetDelegateGroup(pid);
  if (!ended)
  {
    run.end = DelegateEnd::TimeLimit;
    run.status = SIGKILL;
  }
  else if (reaped == -1)
    run.end = DelegateEnd::NotStarted;
  else if (WIFSIGNALED(status))
  {
    run.end = WTERMSIG(status) == SIGXFSZ ? DelegateEnd::OutputLimit : DelegateEnd::Signalled;
    run.status = WTERMSIG(status);
  }
  else if (WEXITSTATUS(status) == 128 + SIGXFSZ)
  {
    // A shell tells a command that the file-size limit stopped this way.
    run.end = DelegateEnd::OutputLimit;
    run.status = SIGXFSZ;
  }
  else
  {
    run.end = DelegateEnd::Exited;
    run.status = WEXITSTATUS(status);
  }
  return run;
}

namespace
{
// True when the shell would read the line as one simple command: no
// unquoted list, pipe, background, subshell or command substitution.
bool IsSimpleCommand(const std::string &line)
{
  char quote = '\0';
  for (std::size_t i = 0; i < line.size(); i++)
  {
    const char c = line[i];
    if (quote == '\'')
    {
      if (c == '\'')
        quote = '\0';
      continue;
    }
    if (c == '\\')
    {
      i++;
      continue;
    }
    if (quote == '"')
    {
      if (c == '"')
        quote = '\0';
      else if (c == '`' || (c == '$' && i + 1 < line.size() && line[i + 1] == '('))
        return false;
      continue;
    }
    if (c == '\'' || c == '"')
      quote = c;
    else if (std::strchr(";&|()`\n", c) != nullptr)
      return false;
  }
  if (quote != '\0')
    return false;
  // The first word must name a program: not an assignment, a keyword or a
  // builtin that exists only inside the shell.
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos)
    return false;
  const std::string first = line.substr(start, line.find_first_of(" \t", start) - start);
  static const char *const shell_only[] = {
      "!",    "{",      ".",     ":",     "alias", "case",     "cd",     "eval", "exec",
      "exit", "export", "for",   "if",    "read",  "readonly", "return", "set",  "shift",
      "trap", "ulimit", "umask", "unset", "until", "wait",     "while"};
  for (const char *word : shell_only)
    if (first == word)
      return false;
  return first.find('=') == std::string::npos;
}
} // namespace

DelegateRun RunBoundedCommand(const char *command, const DelegateLimits &limits)
{
  if (command == nullptr)
    return DelegateRun();
  std::string line(command);
  // The program itself takes the shell's place and so its process, which
  // dies with the caller; a longer line stays under the shell, whose group
  // is killed at the end all the same.
  if (IsSimpleCommand(line))
    line = "exec " + line;
  return RunBoundedProgram({"/bin/sh", "-c", line}, limits);
}

void KillDelegatesOnSignal()
{
  for (std::atomic<pid_t> &slot : delegate_groups)
  {
    const pid_t group = slot.load();
    if (group > 0)
      (void)kill(-group, SIGKILL);
  }
}

DelegateRun InvokeBoundedGhostscriptDelegate(bool verbose, const char *command,
                                             const DelegateLimits &limits)
{
  DelegateRun run;
  if (command == nullptr)
    return run;
  std::vector<std::string> words = SplitCommandWords(command);
  if (words.empty())
    return run;
  EnforceSafeMode(words);
  char program[MaxTextSize];
  if (words[0] == "gs" && FindGhostscriptProgram(program, sizeof(program)))
    words[0] = program;
  if (SearchProgramPath(words[0], nullptr).empty())
  {
    // The interpreter library runs inside this process, where nothing can
    // stop it: it serves only a caller that set no time limit, and never a
    // child whose copy of it may be half-way through another render.
    if (limits.deadline != 0)
      return run;
    if (GhostscriptRefusal() != nullptr)
    {
      run.end = DelegateEnd::Refused;
      return run;
    }
    run.end = DelegateEnd::Exited;
    run.status = InvokeGhostscriptDelegate(verbose, command);
    return run;
  }
  if (verbose)
  {
    std::string line;
    for (const std::string &w : words)
      line += (line.empty() ? "" : " ") + w;
    std::fprintf(stdout, "%s\n", line.c_str());
  }
  return RunBoundedProgram(words, limits);
}
