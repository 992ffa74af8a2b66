// The four thin heap routines on which every record of the library is allocated.
#ifndef QUARLE_MEMORY_H
#define QUARLE_MEMORY_H

#include <cstddef>

// A new block of size bytes, or null when the heap is exhausted.
void *AcquireMemory(std::size_t size);
// Resizes *pointer (allocates when null); on failure frees the old block and
// leaves *pointer null.
void ResizeMemory(void **pointer, std::size_t size);
// Frees *pointer when non-null and sets it to null.
void ReleaseMemory(void **pointer);
// The bytes the C heap adds to every block it hands out (its header, and the
// rounding to its alignment, on a 64-bit glibc): what a small record really
// costs is its size and this.
constexpr std::size_t HeapBlockOverhead = 16;
// The size of a page of memory, in bytes.
std::size_t MemoryPageSize();
// A heap block like AcquireMemory, for a large area about to be filled: its
// pages are advised to be huge pages, so that filling it takes a few page
// faults rather than one per 4 KB page. Resized and freed like any other
// block.
void *AcquireLargeMemory(std::size_t size);
// Copies size bytes (the regions may overlap) and returns destination.
void *CopyMemoryBlock(void *destination, const void *source, std::size_t size);

// Typed conveniences over the routines above.
template <typename T> inline void ResizeMemory(T **pointer, std::size_t size)
{
  void *p = *pointer;
  ResizeMemory(&p, size);
  *pointer = static_cast<T *>(p);
}
template <typename T> inline void ReleaseMemory(T **pointer)
{
  void *p = const_cast<void *>(static_cast<const void *>(*pointer));
  ReleaseMemory(&p);
  *pointer = nullptr;
}

#endif
