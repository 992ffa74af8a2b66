// Start and stop of the library for programs of the object API.
#include "objectapi/Library.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "quarle/startup.h"

namespace Quarle
{
namespace
{
// Set by the first start, cleared by the teardown: whichever of the at-exit
// entry and the guard runs first tears the core down, the other finds it
// clear.
std::atomic<bool> started{false};
std::once_flag registerAtExit;

void shutdownAtExit()
{
  ShutdownLibrary();
}

const LibraryGuard libraryGuard;
} // namespace

void InitializeLibrary(const char *path)
{
  InitializeQuarle(path);
  std::call_once(registerAtExit, [] { (void)std::atexit(shutdownAtExit); });
  started.store(true);
}

void ShutdownLibrary()
{
  if (started.exchange(false))
    DestroyQuarle();
}

LibraryGuard::LibraryGuard() = default;

LibraryGuard::~LibraryGuard()
{
  ShutdownLibrary();
}
} // namespace Quarle
