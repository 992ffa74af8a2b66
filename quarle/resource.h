// Resource limits (open temporary files, memory, maps, disk) and temporary files.
#ifndef QUARLE_RESOURCE_H
#define QUARLE_RESOURCE_H

#include <cstdio>

#include "quarle/error.h"
#include "quarle/studio.h"

enum ResourceType
{
  UndefinedResource = 0,
  FileResource = 1,
  MemoryResource = 2,
  MapResource = 3,
  DiskResource = 4
};

void InitializeQuarleResources();
void SetQuarleResourceLimit(ResourceType type, unsigned long limit);
// True when the request fits its limit; the usage counts the request either way.
bool AcquireQuarleResource(ResourceType type, QuarleSizeType size);
void ReleaseQuarleResource(ResourceType type, QuarleSizeType size);
QuarleSizeType GetQuarleResource(ResourceType type);
bool ListQuarleResourceInfo(std::FILE *file, ExceptionInfo *exception);
void GetTemporaryFileTemplate(char *path);
// An open descriptor of a new temporary file (its path written into path), or -1.
int AcquireTemporaryFileDescriptor(char *path);
// Deletes the file and forgets it, only when the library created it.
void RelinquishTemporaryFile(const char *path);
void DestroyQuarleResources();

#endif
