// Heap routines: thin wrappers over the C heap.
#include "quarle/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{
constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
} // namespace

void *AcquireMemory(std::size_t size)
{
  return std::malloc(size == 0 ? 1 : size);
}

void *AcquireLargeMemory(std::size_t size)
{
  void *block = AcquireMemory(size);
#ifdef MADV_HUGEPAGE
  // Only the aligned huge pages inside the block: the rest of its pages may be
  // shared with neighbouring blocks of the heap.
  if (block != nullptr)
  {
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (start + size) & ~(kHugePage - 1);
    if (last > first)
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
