// Working memory whose size a file decides (the points of a drawing's
// primitives), charged before it is allocated and given back when it is
// freed: an allocator for the containers that hold it.
#ifndef QUARLE_CHARGED_ALLOCATOR_H
#define QUARLE_CHARGED_ALLOCATOR_H

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

#include "quarle/resource.h"

// A block the working-memory bound refuses throws std::bad_alloc, as one the system
// refuses does; the containers' callers report both as
// ResourceLimitError "MemoryAllocationFailed".
template <typename T> struct ChargedAllocator
{
  using value_type = T;

  ChargedAllocator() = default;
  template <typename U> ChargedAllocator(const ChargedAllocator<U> &) noexcept {}

  T *allocate(std::size_t count)
  {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, sizeof(T), &bytes) ||
        bytes > static_cast<std::size_t>(std::numeric_limits<SignedSize>::max()))
      throw std::bad_alloc();
    if (!AcquireWorkingMemory(static_cast<SignedSize>(bytes)))
      throw std::bad_alloc();
    try
    {
      return std::allocator<T>().allocate(count);
    }
    catch (...)
    {
      ReleaseWorkingMemory(static_cast<SignedSize>(bytes));
      throw;
    }
  }
  void deallocate(T *block, std::size_t count) noexcept
  {
    std::allocator<T>().deallocate(block, count);
    ReleaseWorkingMemory(static_cast<SignedSize>(count * sizeof(T)));
  }
  template <typename U> bool operator==(const ChargedAllocator<U> &) const noexcept { return true; }
};

#endif
