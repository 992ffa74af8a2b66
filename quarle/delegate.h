// Delegates (outside programs that read or write formats the library does not
// code itself), the %-escape translation of texts, the process runner and the
// Ghostscript interpreter road.
#ifndef QUARLE_DELEGATE_H
#define QUARLE_DELEGATE_H

#include <cstddef>
#include <cstdio>

#include "quarle/error.h"
#include "quarle/image.h"

struct DelegateInfo
{
  char *path;
  char *decode;
  char *encode;
  char *commands;
  int mode; // 1 decode only, -1 encode only, 0 both directions
  bool stealth;
  bool spawn;
  unsigned long signature;
  DelegateInfo *previous;
  DelegateInfo *next;
};

// The Ghostscript interpreter's entry points, bound from the loaded library.
struct GhostscriptVectors
{
  int (*exit)(void *instance);
  int (*init_with_args)(void *instance, int argc, char **argv);
  int (*new_instance)(void **instance, void *caller_handle);
  int (*run_string)(void *instance, const char *text, int user_errors, int *exit_code);
  void (*delete_instance)(void *instance);
};

// The record for the tags (loading the registry on first use), moved to the
// front of the list; both tags "*" give the first record; null when none matches.
DelegateInfo *GetDelegateInfo(const char *decode, const char *encode, ExceptionInfo *exception);
// The first command of the matching delegate, translated with every inserted
// value quoted for the shell; a new text owned by the caller, or null.
char *GetDelegateCommand(const ImageInfo *image_info, Image *image, const char *decode,
                         const char *encode, ExceptionInfo *exception);
// Runs the matching delegate's commands; 0 when every command ended with status
// 0, non-zero on any failure (the reason is recorded in exception).
unsigned int InvokeDelegate(ImageInfo *image_info, Image *image, const char *decode,
                            const char *encode, ExceptionInfo *exception);
// Prints the registry (file null: standard output); returns true.
bool ListDelegateInfo(std::FILE *file, ExceptionInfo *exception);
// Adds a copy of the record, or gives an existing record with the same tags and
// mode the new commands; returns the first record.
DelegateInfo *SetDelegateInfo(const DelegateInfo *delegate_info);
// Reads a delegate configuration file at the include depth; true when the
// registry holds a record afterwards.
bool ReadDelegateConfigureFile(const char *path, unsigned long depth, ExceptionInfo *exception);
// Frees every record and the registry's lock.
void DestroyDelegateInfo();

// Options of TranslateTextWithOptions.
enum TranslateOptions : unsigned int
{
  TranslateDefault = 0,
  // Every inserted value is quoted for /bin/sh according to the quoting in
  // effect at its place in the text (bare, inside "..." or inside '...').
  TranslateQuoteForShell = 0x1,
  // A leading '@' is literal text, never the name of a file to read.
  TranslateNoFileExpansion = 0x2
};

// Expands the %-escapes of image and option properties and the \n and \r
// escapes; a text that begins with '@' naming a readable file is that file's
// content. A new text owned by the caller, or null for a null or empty text or
// an unreadable file. For texts the caller supplies, never for data from files.
char *TranslateText(const ImageInfo *image_info, Image *image, const char *text);
// TranslateText with the options above.
char *TranslateTextWithOptions(const ImageInfo *image_info, Image *image, const char *text,
                               unsigned int options);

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
