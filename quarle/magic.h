// Magic signatures: byte patterns that name a file's format from its first
// bytes, read from "magic.qrl" or a built-in table.
#ifndef QUARLE_MAGIC_H
#define QUARLE_MAGIC_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "quarle/error.h"

struct MagicInfo
{
  char *path;           // the configuration file that defined the entry
  char *name;           // the format tag to report
  char *target;         // the target attribute as written
  unsigned char *magic; // the decoded target
  std::uint32_t length; // the number of decoded bytes
  std::int32_t offset;  // where in the file the bytes must stand
  unsigned int stealth; // hidden from the listing
  unsigned long signature;
  MagicInfo *previous;
  MagicInfo *next;
};

// The first entry, in current list order, whose bytes stand at its offset in
// the length bytes of header; it is moved to the front of the list. Null when
// none matches. A null header or a zero length only loads the list and answers
// its head.
const MagicInfo *GetMagicInfo(const unsigned char *header, std::size_t length,
                              ExceptionInfo *exception);
// Reads one configuration text into the list: the file name searched for at
// depth 0, the full path of an included file deeper down. True when the list
// holds an entry afterwards.
bool ReadMagicConfigureFile(const char *path, unsigned long depth, ExceptionInfo *exception);
// Prints the list, grouped by the file each entry came from, to file (standard
// output for null); true.
bool ListMagicInfo(std::FILE *file, ExceptionInfo *exception);
// Frees every entry; the next lookup loads the list again.
void DestroyMagicInfo();

#endif
