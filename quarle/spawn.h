// Running outside programs: the process runner, the runner that holds a
// delegate inside the resource limits, and the way to the Ghostscript
// interpreter (library loaded at run time, else the program).
#ifndef QUARLE_SPAWN_H
#define QUARLE_SPAWN_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The Ghostscript interpreter's entry points, bound from the loaded library.
struct GhostscriptVectors
{
  int (*exit)(void *instance);
  int (*init_with_args)(void *instance, int argc, char **argv);
  int (*new_instance)(void **instance, void *caller_handle);
  int (*run_string)(void *instance, const char *text, int user_errors, int *exit_code);
  void (*delete_instance)(void *instance);
};

// Runs a command line through /bin/sh and returns its exit status (-1 when it
// could not be started); when verbose the command goes to the error hook.
int SystemCommand(bool verbose, const char *command);
// Starts a command line through /bin/sh: a trailing '&' runs it in the
// background (0 at once), a trailing '|' is dropped; otherwise waits and returns
// its exit status, 128 plus the signal number when a signal ended it, -1 when
// it could not be started.
int SpawnCommand(const char *command);

// Starts a command line through /bin/sh with a pipe to its standard input
// (type "w") or from its standard output (type "r"), as popen does: the
// command gets no other descriptor of ours and starts with no signal blocked.
// With own_group it runs in a process group of its own, which a termination
// signal of the caller ends as it does a delegate's, unless the caller is in
// its terminal's foreground: there it stays in the caller's group, so that it
// can read the terminal, and only its own process is ended. Null, with errno,
// when it cannot be started.
std::FILE *OpenCommandStream(const char *command, const char *type, bool own_group);
// Closes a stream of OpenCommandStream and waits for its command, as pclose
// does: the command's wait status, or -1 with errno. The wait ends at
// deadline (nanoseconds on TimeLimitClock; 0 waits for as long as the
// command runs): a command still running then is ended with its group
// (SIGTERM, then SIGKILL after a short grace) and reaped, and *in_time is
// set false; it is set true otherwise.
int CloseCommandStream(std::FILE *stream, std::int64_t deadline, bool *in_time);

// What a delegate may use: its run ends at a deadline, its data segment and
// every file it writes are bounded. A field of 0 sets no bound.
struct DelegateLimits
{
  std::int64_t deadline = 0; // nanoseconds on TimeLimitClock
  std::uint64_t memory = 0;  // bytes of data (heap and private mappings)
  std::uint64_t output = 0;  // bytes of any one file it writes
  // A file that takes the program's standard output, or null to keep ours.
  const char *standard_output = nullptr;
};

// How a bounded run ended.
enum class DelegateEnd
{
  Exited,      // status holds the exit code
  Signalled,   // status holds the signal number
  TimeLimit,   // stopped at the deadline
  OutputLimit, // a file it wrote reached the output bound
  Refused,     // not run: GhostscriptRefusal says why
  NotStarted
};
struct DelegateRun
{
  DelegateEnd end = DelegateEnd::NotStarted;
  int status = -1;
  // True when the program ran and ended with exit code 0.
  bool succeeded() const { return end == DelegateEnd::Exited && status == 0; }
};

// The deadline of a delegate run that starts now (TimeLimitDeadline): within
// a read, what is left of the read's time limit; otherwise the whole limit
// (TimeResource) from now. 0 when there is no time limit.
std::int64_t DelegateDeadline();
// The bounds the resource limits give now: the deadline, the memory still
// available below the memory limit and the disk still available below the
// disk limit.
DelegateLimits CurrentDelegateLimits(std::int64_t deadline);
// Runs a program (words[0], searched along "PATH") with the words as its
// arguments, without a shell, in a process group of its own that dies with
// the caller and within the limits; at the deadline the whole group is
// killed. A termination signal of the caller kills the group as well.
DelegateRun RunBoundedProgram(const std::vector<std::string> &words, const DelegateLimits &limits);
// The same for a command line through /bin/sh; a line that is one simple
// command replaces the shell, so that the program itself is the bounded
// child.
DelegateRun RunBoundedCommand(const char *command, const DelegateLimits &limits);
// Kills the process group of every bounded run still going; only
// async-signal-safe calls, for the termination-signal handler.
void KillDelegatesOnSignal();

// Runs a Ghostscript command line as the program, bounded by limits, with
// "-dSAFER" always in effect; the program's path comes from
// FindGhostscriptProgram. Without the program, and only when limits set no
// deadline, the interpreter library runs it (which cannot be stopped).
DelegateRun InvokeBoundedGhostscriptDelegate(bool verbose, const char *command,
                                             const DelegateLimits &limits);
// Runs a Ghostscript command line through the interpreter library when it is
// available, else as the program without a shell; "-dSAFER" is always in
// effect. 0 on success, non-zero on failure.
int InvokeGhostscriptDelegate(bool verbose, const char *command);
// Why the interpreter library cannot serve this process, or null when it
// can: in a child forked while another thread was inside it.
const char *GhostscriptRefusal();
// The entry-point table, loading the library when needed, or null (also
// when GhostscriptRefusal gives a reason).
const GhostscriptVectors *GetGhostscriptVectors();
// Loads and binds the interpreter library; true when all entry points are bound.
bool LoadGhostscriptLibrary();
// Frees the interpreter library; always true.
bool UnloadGhostscriptLibrary();
// Each fills path (at most size - 1 characters) and returns true, or leaves it
// empty and returns false: the interpreter library's name, the console
// program's path, the folder of Ghostscript's fonts.
bool FindGhostscriptLibrary(char *path, std::size_t size);
bool FindGhostscriptProgram(char *path, std::size_t size);
bool FindGhostscriptFontPath(char *path, std::size_t size);

#endif
