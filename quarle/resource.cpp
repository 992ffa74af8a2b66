// Resource limits and temporary files (placeholder: every request is granted).
#include "quarle/resource.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

void InitializeQuarleResources() {}
void SetQuarleResourceLimit(ResourceType, unsigned long) {}
bool AcquireQuarleResource(ResourceType, QuarleSizeType) { return true; }
void ReleaseQuarleResource(ResourceType, QuarleSizeType) {}
QuarleSizeType GetQuarleResource(ResourceType) { return 0; }
bool ListQuarleResourceInfo(std::FILE *, ExceptionInfo *) { return true; }

void GetTemporaryFileTemplate(char *path)
{
  std::strcpy(path, "/tmp/magicXXXXXX");
}

int AcquireTemporaryFileDescriptor(char *path)
{
  GetTemporaryFileTemplate(path);
  return mkstemp(path);
}

void RelinquishTemporaryFile(const char *path)
{
  unlink(path);
}

void DestroyQuarleResources() {}
