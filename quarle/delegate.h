// Delegates: outside programs that read or write formats the library does not
// code itself; their registry and the running of their commands. The text
// translation and the process runner they use have their own headers, included
// here; InvokeDelegate, which also writes a delegate's input image, is in
// read_write.h.
#ifndef QUARLE_DELEGATE_H
#define QUARLE_DELEGATE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "quarle/error.h"
#include "quarle/image.h"
#include "quarle/spawn.h"
#include "quarle/translate.h"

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

// The record for the tags (loading the registry on first use), moved to the
// front of the list; both tags "*" give the first record; null when none matches.
DelegateInfo *GetDelegateInfo(const char *decode, const char *encode, ExceptionInfo *exception);
// The first command of the matching delegate, translated with every inserted
// value quoted for the shell; a new text owned by the caller, or null.
char *GetDelegateCommand(const ImageInfo *image_info, Image *image, const char *decode,
                         const char *encode, ExceptionInfo *exception);
// Runs the commands of the record, each translated with every inserted value
// quoted for the shell, within the resource limits (CurrentDelegateLimits) and
// the deadline (DelegateDeadline, 0 for none): stopped at the time limit
// ("TimeLimitExceeded") or when a file it writes passes the disk limit
// ("DiskLimitExceeded"); a spawned delegate is not waited for. 0 when every
// command ended with status 0, non-zero on any failure (the reason is recorded
// in exception, tag names the delegate in it). InvokeDelegate (read_write.h)
// prepares the files and runs a delegate through here.
unsigned int RunDelegateCommands(ImageInfo *image_info, Image *image,
                                 const DelegateInfo *delegate_info, const char *tag,
                                 std::int64_t deadline, ExceptionInfo *exception);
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

#endif
