// Library start-up and teardown, the termination-signal handler and the
// version texts.
#include "quarle/startup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "quarle/blob.h"
#include "quarle/catalogue.h"
#include "quarle/color.h"
#include "quarle/configure.h"
#include "quarle/error.h"
#include "quarle/read_write.h"
#include "quarle/delegate.h"
#include "quarle/path.h"
#include "quarle/spawn.h"
#include "quarle/format.h"
#include "quarle/log.h"
#include "quarle/magic.h"
#include "quarle/module.h"
#include "quarle/pixel_pool.h"
#include "quarle/random.h"
#include "quarle/registry.h"
#include "quarle/resource.h"
#include "quarle/semaphore.h"
#include "quarle/base_types.h"
#include "quarle/type.h"
#include "quarle/utility.h"

namespace
{
// The handlers in place before the library's own, by signal number; the
// signal handler reads this table, so it is filled before the handler goes in.
constexpr int kSignalTableSize = 64;
struct PreviousHandler
{
  bool recorded;
  struct sigaction action;
};
PreviousHandler previous_handlers[kSignalTableSize];

// The signals whose arrival ends the process through the library's handler,
// in the order they are taken over.
constexpr int kTerminationSignals[] = {SIGABRT, SIGFPE, SIGINT, SIGTERM};

bool IsLibraryHandler(const struct sigaction &action)
{
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == QuarleSignalHandler;
}

// Takes the four termination signals over. A signal that already has the
// library's handler (an earlier start-up) keeps the handler recorded then, so
// the handler never puts itself back. A signal found ignored stays ignored:
// the process was started so (a script's background job, `trap '' INT`), and
// a signal meant for another must not end it.
void InstallSignalHandlers()
{
  for (int signal : kTerminationSignals)
  {
    // Set with SA_SIGINFO or not: the kernel ignores a signal whose handler
    // is SIG_IGN either way.
    struct sigaction current;
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
      continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = QuarleSignalHandler;
    sigemptyset(&action.sa_mask);
    struct sigaction previous;
    if (sigaction(signal, &action, &previous) != 0)
      continue;
    PreviousHandler &entry = previous_handlers[signal];
    if (IsLibraryHandler(previous) && entry.recorded)
      continue;
    entry.recorded = !IsLibraryHandler(previous);
    entry.action = previous;
  }
}

// Whether start-up takes the termination signals over.
std::atomic<bool> handle_signals{true};

// Gives the termination signals back: each signal that has the library's
// handler gets the one recorded before it (the default when none was).
void RemoveSignalHandlers()
{
  for (int signal : kTerminationSignals)
  {
    struct sigaction current;
    if (sigaction(signal, nullptr, &current) != 0 || !IsLibraryHandler(current))
      continue;
    PreviousHandler &entry = previous_handlers[signal];
    struct sigaction action;
    if (entry.recorded)
      action = entry.action;
    else
    {
      std::memset(&action, 0, sizeof(action));
      action.sa_handler = SIG_DFL;
      sigemptyset(&action.sa_mask);
    }
    (void)sigaction(signal, &action, nullptr);
    entry.recorded = false;
  }
}

// The program's full path: an absolute path as given, a relative one (with
// a separator) below the current folder, else the running executable.
std::string ProgramPath(const char *path)
{
  constexpr std::size_t limit = MaxTextSize - 1;
  if (path != nullptr && std::strchr(path, '/') != nullptr && std::strlen(path) > 2)
  {
    if (path[0] == '/')
      return std::string(path, strnlen(path, limit));
    // A folder that cannot be read leaves the first part empty.
    char folder[MaxTextSize] = "";
    if (getcwd(folder, limit) == nullptr)
      folder[0] = '\0';
    std::string full = folder;
    full += '/';
    full += std::strncmp(path, "./", 2) == 0 ? path + 2 : path;
    if (full.size() > limit)
      full.resize(limit);
    return full;
  }
  char executable[MaxTextSize] = "";
  if (!GetExecutionPath(executable))
    executable[0] = '\0';
  return executable;
}
} // namespace

namespace
{
// The end of the fatal path: every registry torn down (temporary files
// deleted), then the process exits with status.
[[noreturn]] void ExitAfterTeardown(int status)
{
  DestroyQuarle();
  ExitWithStatus(status);
}
} // namespace

void InstallQuarleHooks()
{
  // Within the base floor.
  SetStringAllocationFailure(StringAllocationFailed); // utility -> error
  SetConfigureSearchLogger(LogConfigureSearch);       // configure -> log
  SetAccessLogger(LogAccessTest);                     // path -> log
  SetRandomSeedEvent(DistillTemporaryFileName);       // random -> resource
  SetMemoryRoomHook(TrimPixelMemoryPool);             // resource -> pixel_pool
  // From the base floor up.
  SetMessageLookup(GetLocaleMessage);              // error -> catalogue (floor 3)
  detail::SetGlobSubimageCheck(GlobNamesSubimage); // path -> read_write (floor 4)
  SetFatalExitHook(ExitAfterTeardown);             // error -> startup (floor 5)
  // From the records floor up.
  SetBlobSupportQuery(GetFormatBlobSupport); // blob -> format (floor 3)
}

void InitializeQuarle(const char *path)
{
  InstallQuarleHooks();
  // Decimal points are periods in every text the library reads and writes.
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  InitializeSemaphore();
  // The event mask first: reading the limits may log that a value is ignored.
  if (const char *events = std::getenv("QUARLE_DEBUG"); events != nullptr)
    SetLogEventMask(events);
  InitializeQuarleResources();
  InitializeReferencePolicy();
  if (handle_signals.load())
    InstallSignalHandlers();
  else
    RemoveSignalHandlers();
  std::atexit(DestroyQuarleAtExit);

  const std::string program = ProgramPath(path);
  if (!program.empty())
  {
    char component[MaxTextSize];
    GetPathComponent(program.c_str(), HeadPath, component);
    SetClientPath(component);
    GetPathComponent(program.c_str(), TailPath, component);
    SetClientName(component);
  }
  else if (path != nullptr)
    SetClientName(path);
  InitializeTrace();
}

bool SetQuarleSignalHandling(bool install)
{
  return handle_signals.exchange(install);
}

void DestroyQuarle()
{
  DestroyColorInfo();
  DestroyDelegateInfo();
  DestroyTypeInfo();
  DestroyModuleInfo();
  DestroyMagicInfo();
  DestroyQuarleInfoList();
  DestroyConstitute();
  DestroyQuarleRegistry();
  DrainPixelMemoryPool();
  DestroyQuarleResources();
  DestroyRandomReservoir();
  DestroyLocaleInfo();
  DestroyLogInfo();
  DestroySemaphore();
  DestroyTrace();
  UnloadGhostscriptLibrary();
}

void DestroyQuarleAtExit()
{
  DestroyQuarle();
}

void QuarleSignalHandler(int signal)
{
  // A copy into a file that another thread makes ends first (the picture it
  // copies is then whole), and delegates stop, so that none writes a file
  // again after its removal.
  WaitForTerminationHolds();
  KillDelegatesOnSignal();
  RemoveTemporaryFilesOnSignal();
  // Put back the earlier handler, or the default action when none was
  // recorded, so that the signal raised below does not come back here.
  struct sigaction action;
  if (signal >= 0 && signal < kSignalTableSize && previous_handlers[signal].recorded)
    action = previous_handlers[signal].action;
  else
  {
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
  }
  sigaction(signal, &action, nullptr);
  // The signal is blocked while its handler runs: unblock it so that it is
  // delivered now.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  // The earlier handler returned or ignores the signal.
  _exit(signal);
}

const char *GetQuarleVersion(unsigned long *number)
{
  if (number != nullptr)
    *number = QuarleLibraryVersion;
  return "Pictorvane 5.5.7 05/14/03 Q8 https://pictorvane.example.org/";
}

const char *GetQuarleCopyright()
{
  return "Copyright (C) 2003 The Pictorvane developers";
}
