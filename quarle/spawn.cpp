// Running outside programs: shell quoting, the process runner and the
// Ghostscript interpreter road (library loaded at run time, else the program).
#include "quarle/spawn.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "quarle/token.h"
#include "quarle/utility.h"

extern char **environ;

namespace
{
// The interpreter library: its handle and bound entry points. Ghostscript
// allows one interpreter instance per process, so every use of the entry
// points, and the loading itself, runs under this lock.
std::recursive_mutex ghostscript_lock;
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

// Runs a program with an argument vector, without a shell; the exit status or -1.
int SpawnArguments(const std::vector<std::string> &words)
{
  if (words.empty())
    return -1;
  std::vector<char *> argv;
  for (const std::string &w : words)
    argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  return WaitForChild(pid);
}
} // namespace

char *QuoteShellArgument(const char *value)
{
  std::string quoted = "'";
  for (const char *p = value == nullptr ? "" : value; *p != '\0'; p++)
  {
    if (*p == '\'')
      quoted += "'\\''";
    else
      quoted += *p;
  }
  quoted += '\'';
  return AcquireString(quoted.c_str());
}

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
  pid_t pid;
  if (posix_spawn(&pid, shell, nullptr, nullptr, argv, environ) != 0)
    return -1;
  return WaitForChild(pid);
}

int SystemCommand(bool verbose, const char *command)
{
  errno = 0;
  const int status = SpawnCommand(command);
  if (verbose)
    QuarleError(DelegateError, command, status == 0 ? std::strerror(0) : nullptr);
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
  const char *search = std::getenv("PATH");
  std::string folders = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size())
  {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos)
      end = folders.size();
    // An empty entry of the search path stands for the current folder.
    const std::string folder = end > start ? folders.substr(start, end - start) : std::string(".");
    const std::string candidate = folder + "/gs";
    // The path goes into command templates as it is: a folder whose name the
    // shell would read as more than plain text is passed over.
    const bool plain = candidate.find_first_not_of(
                           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._+-") ==
                       std::string::npos;
    struct stat attributes;
    if (plain && stat(candidate.c_str(), &attributes) == 0 && S_ISREG(attributes.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return CopyBounded(path, size, candidate);
    start = end + 1;
  }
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

const GhostscriptVectors *GetGhostscriptVectors()
{
  std::lock_guard<std::recursive_mutex> guard(ghostscript_lock);
  if (!LoadGhostscriptLibrary())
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
