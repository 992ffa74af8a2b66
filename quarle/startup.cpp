// Library start-up and teardown.
#include "quarle/startup.h"

#include "quarle/semaphore.h"
#include "quarle/utility.h"

void InitializeQuarle(const char *path)
{
  InitializeSemaphore();
  if (path != nullptr && *path != '\0')
    SetClientPath(path);
}

void DestroyQuarle()
{
  DestroySemaphore();
}
