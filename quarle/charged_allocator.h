// Working memory whose size a file decides (the points of a drawing's
// primitives), charged to the memory limit before it is allocated and given
// back when it is freed: an allocator for the buffers the caller owns, and a
// charge held for the buffers a routine it calls will make.
#ifndef QUARLE_CHARGED_ALLOCATOR_H
#define QUARLE_CHARGED_ALLOCATOR_H

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

#include "quarle/resource.h"

// A block the memory limit refuses throws std::bad_alloc, as one the system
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
    if (!AcquireQuarleResource(MemoryResource, static_cast<SignedSize>(bytes)))
      throw std::bad_alloc();
    try
    {
      return std::allocator<T>().allocate(count);
    }
    catch (...)
    {
      ReleaseQuarleResource(MemoryResource, static_cast<SignedSize>(bytes));
      throw;
    }
  }
  void deallocate(T *block, std::size_t count) noexcept
  {
    std::allocator<T>().deallocate(block, count);
    ReleaseQuarleResource(MemoryResource, static_cast<SignedSize>(count * sizeof(T)));
  }
  template <typename U> bool operator==(const ChargedAllocator<U> &) const noexcept { return true; }
};

// Holds bytes of the memory limit for one scope: the buffers a routine makes
// while the charge is held (whose size the caller can tell beforehand).
class WorkingMemoryCharge
{
public:
  explicit WorkingMemoryCharge(std::size_t bytes)
      : bytes_(bytes <= static_cast<std::size_t>(std::numeric_limits<SignedSize>::max())
                   ? static_cast<SignedSize>(bytes)
                   : -1)
  {
    granted_ = bytes_ >= 0 && AcquireQuarleResource(MemoryResource, bytes_);
  }
  ~WorkingMemoryCharge()
  {
    if (granted_)
      ReleaseQuarleResource(MemoryResource, bytes_);
  }
  WorkingMemoryCharge(const WorkingMemoryCharge &) = delete;
  WorkingMemoryCharge &operator=(const WorkingMemoryCharge &) = delete;
  bool Granted() const { return granted_; }

private:
  SignedSize bytes_;
  bool granted_ = false;
};

#endif
