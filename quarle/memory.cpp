// Heap routines: thin wrappers over the C heap.
#include "quarle/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

std::size_t MemoryPageSize()
{
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

void *AcquireMemory(std::size_t size)
{
  return std::malloc(size == 0 ? 1 : size);
}

void *AcquireLargeMemory(std::size_t size)
{
  void *block = AcquireMemory(size);
#ifdef MADV_HUGEPAGE
  // The advice covers every page the block touches, up to the end of what the
  // heap handed out. A block the heap maps on its own is then advised whole:
  // advice on part of a mapping would split it, after which a resize could
  // no longer grow it in place but would copy it. Inside the heap's shared
  // area the advice only marks pages; what it means is unchanged.
  if (block != nullptr)
  {
    const std::uintptr_t page = MemoryPageSize();
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = start & ~(page - 1);
    const std::uintptr_t last = (start + malloc_usable_size(block) + page - 1) & ~(page - 1);
    (void)madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
  }
#endif
  return block;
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
