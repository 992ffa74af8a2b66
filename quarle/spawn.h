// Running outside programs: shell quoting, the process runner and the
// Ghostscript interpreter road (library loaded at run time, else the program).
#ifndef QUARLE_SPAWN_H
#define QUARLE_SPAWN_H

#include <cstddef>

// The Ghostscript interpreter's entry points, bound from the loaded library.
struct GhostscriptVectors
{
  int (*exit)(void *instance);
  int (*init_with_args)(void *instance, int argc, char **argv);
  int (*new_instance)(void **instance, void *caller_handle);
  int (*run_string)(void *instance, const char *text, int user_errors, int *exit_code);
  void (*delete_instance)(void *instance);
};

// Quotes a value for /bin/sh as one bare word ('...' with embedded quotes
// escaped); a new text owned by the caller.
char *QuoteShellArgument(const char *value);

// Runs a command line through /bin/sh and returns its exit status (-1 when it
// could not be started); when verbose the command goes to the error hook.
int SystemCommand(bool verbose, const char *command);
// Starts a command line through /bin/sh: a trailing '&' runs it in the
// background (0 at once), a trailing '|' is dropped; otherwise waits and returns
// its exit status, 128 plus the signal number when a signal ended it, -1 when
// it could not be started.
int SpawnCommand(const char *command);

// Runs a Ghostscript command line through the interpreter library when it is
// available, else as the program without a shell; "-dSAFER" is always in
// effect. 0 on success, non-zero on failure.
int InvokeGhostscriptDelegate(bool verbose, const char *command);
// The entry-point table, loading the library when needed, or null.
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
