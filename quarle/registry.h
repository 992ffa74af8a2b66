// The in-memory image registry: image lists, image options or bytes parked
// under a numeric id, handed back as copies.
#ifndef QUARLE_REGISTRY_H
#define QUARLE_REGISTRY_H

#include <cstddef>

#include "quarle/image.h"

// Any other value stores raw bytes.
enum RegistryType
{
  UndefinedRegistryType = 0,
  ImageRegistryType = 1,
  ImageInfoRegistryType = 2
};

struct RegistryInfo
{
  long id;
  RegistryType type;
  void *blob;
  std::size_t length;
  unsigned long signature;
  RegistryInfo *previous;
  RegistryInfo *next;
};

// Stores a copy of data (an image list, an ImageInfo, or length raw bytes); the
// new id, or -1 with the reason in exception.
long SetQuarleRegistry(RegistryType type, const void *data, std::size_t length,
                       ExceptionInfo *exception);
// A new copy of the entry's data with its type and length (0 and 0 first), or
// null with the reason in exception. The caller owns the copy.
void *GetQuarleRegistry(long id, RegistryType *type, std::size_t *length, ExceptionInfo *exception);
// A copy of the first registered image list whose first frame has the file
// name (compared without regard to case) and its id (-1 first); null with the
// reason in exception.
Image *GetImageFromQuarleRegistry(const char *name, long *id, ExceptionInfo *exception);
// True when an entry with the id was removed.
bool DeleteQuarleRegistry(long id);
// Removes every entry and frees the lock; ids are never handed out again.
void DestroyQuarleRegistry();

#endif
