// Heap routines: thin wrappers over the C heap.
#include "quarle/memory.h"

#include <cstdlib>
#include <cstring>

void *AcquireMemory(std::size_t size)
{
  return std::malloc(size == 0 ? 1 : size);
}

void ResizeMemory(void **pointer, std::size_t size)
{
  if (*pointer == nullptr)
  {
    *pointer = AcquireMemory(size);
    return;
  }
  void *resized = std::realloc(*pointer, size == 0 ? 1 : size);
  if (resized == nullptr)
    std::free(*pointer);
  *pointer = resized;
}

void ReleaseMemory(void **pointer)
{
  if (*pointer != nullptr)
    std::free(*pointer);
  *pointer = nullptr;
}

void *CopyMemoryBlock(void *destination, const void *source, std::size_t size)
{
  if (size != 0)
    std::memmove(destination, source, size);
  return destination;
}
