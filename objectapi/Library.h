// Start and stop of the library for programs of the object API.
#ifndef QUARLE_OBJECTAPI_LIBRARY_H
#define QUARLE_OBJECTAPI_LIBRARY_H

namespace Quarle
{
// Starts the core with the program's path (null or "": the running
// executable) on every call; the first call also registers ShutdownLibrary
// to run at exit. Programs call it once, first.
void InitializeLibrary(const char *path);
// Tears the core down when InitializeLibrary started it and it has not been
// torn down since; otherwise does nothing.
void ShutdownLibrary();

// Its one static instance runs ShutdownLibrary when static objects are
// destroyed at exit.
class LibraryGuard
{
public:
  LibraryGuard();
  ~LibraryGuard();
  LibraryGuard(const LibraryGuard &) = delete;
  LibraryGuard &operator=(const LibraryGuard &) = delete;
};
} // namespace Quarle

#endif
