// What the filter and effect modules share: the image and buffer owners, the
// result image every filter starts from, and a sample store that never wraps.
#ifndef QUARLE_EFFECT_FRAME_H
#define QUARLE_EFFECT_FRAME_H

#include <cstddef>
#include <memory>
#include <new>

#include "quarle/image.h"
#include "quarle/studio.h"

namespace detail
{
struct ImageDeleter
{
  void operator()(Image *image) const { DestroyImage(image); }
};
// An image destroyed at scope end unless released.
using ImageOwner = std::unique_ptr<Image, ImageDeleter>;

// A buffer of count values, or null when the count overflows or memory runs
// out; the filters turn null into their "MemoryAllocationFailed" error.
template <typename T> std::unique_ptr<T[]> TryAllocate(std::size_t count)
{
  std::size_t bytes;
  if (count == 0 || !CheckedMultiply(count, sizeof(T), &bytes))
    return nullptr;
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]());
}

// The result every filter starts from: an orphan clone of the source's size
// (with its own empty pixel cache), DirectClass. Null with the clone's reason.
inline Image *CloneResultImage(const Image *image, ExceptionInfo *exception)
{
  Image *result = CloneImage(image, image->columns, image->rows, true, exception);
  if (result != nullptr)
    result->storage_class = DirectClass;
  return result;
}

// A real sample truncated to 0..255 (not a number gives 0).
inline Quantum TruncateToQuantum(double value)
{
  if (!(value > 0.0))
    return 0;
  if (value >= 255.0)
    return 255;
  return static_cast<Quantum>(value);
}
} // namespace detail

#endif
