// Large pixel memory: anonymous mappings for memory caches, and a small pool
// that keeps the mappings of freed caches for the next caches of a fitting
// size, so that a process that reads or makes many images pays the first
// touch of their pages once.
#ifndef QUARLE_PIXEL_POOL_H
#define QUARLE_PIXEL_POOL_H

#include <cstddef>

// A block of at least bytes whose first bytes are zero, taken from the pool
// when a block of a fitting size is there, else freshly mapped; *mapped
// receives the length of the mapping (a whole number of pages), which the
// calls below need. Null when memory runs out. With clear false a pooled block
// is handed out as it is and may hold the pixels of its last owner: only for a
// caller that writes every byte before anyone can read the block.
void *AcquirePixelMemory(std::size_t bytes, std::size_t *mapped, bool clear = true);
// Gives a block of AcquirePixelMemory back: it goes to the pool while the pool
// stays within its bounds and the memory limit, else back to the system.
void RelinquishPixelMemory(void *block, std::size_t mapped);
// Makes *block hold bytes: the first old_bytes (or bytes, when fewer) are
// kept and the rest up to bytes reads as zero. The block may move. False when
// memory runs out; the block is then released and *block is null.
bool ResizePixelMemory(void **block, std::size_t *mapped, std::size_t old_bytes, std::size_t bytes);
// The one owner of a block of pixel memory outside the pixel cache (a
// blob's file area, a coder's working block): the block goes back through
// RelinquishPixelMemory when the owner ends, is released or takes another.
// What the block holds is charged apart, by a WorkingMemoryCharge beside it,
// when it is working memory.
class PixelMemoryBlock
{
public:
  PixelMemoryBlock() = default;
  PixelMemoryBlock(PixelMemoryBlock &&other) noexcept : block_(other.block_), mapped_(other.mapped_)
  {
    other.block_ = nullptr;
    other.mapped_ = 0;
  }
  PixelMemoryBlock &operator=(PixelMemoryBlock &&other) noexcept
  {
    if (this != &other)
    {
      Release();
      block_ = other.block_;
      mapped_ = other.mapped_;
      other.block_ = nullptr;
      other.mapped_ = 0;
    }
    return *this;
  }
  ~PixelMemoryBlock() { Release(); }
  // Gives back the block held, then takes a block of at least bytes as
  // AcquirePixelMemory does (clear false: only for a caller that writes every
  // byte before anyone reads it). False, holding nothing, when memory runs out.
  bool Acquire(std::size_t bytes, bool clear = true)
  {
    Release();
    block_ = AcquirePixelMemory(bytes, &mapped_, clear);
    return block_ != nullptr;
  }
  void Release()
  {
    RelinquishPixelMemory(block_, mapped_);
    block_ = nullptr;
    mapped_ = 0;
  }
  explicit operator bool() const { return block_ != nullptr; }
  // The block (null when none is held), as bytes or as T.
  unsigned char *data() const { return static_cast<unsigned char *>(block_); }
  template <typename T> T *as() const { return static_cast<T *>(block_); }
  // The length of the mapping, a whole number of pages (0 when none is held).
  std::size_t mapped() const { return mapped_; }

private:
  void *block_ = nullptr;
  std::size_t mapped_ = 0;
};
// Gives every pooled block back to the system (teardown, or on demand).
void DrainPixelMemoryPool();
// Drops pooled blocks until the pool fits in what the memory limit still
// allows; the resource table calls it (as its memory room hook) whenever the
// memory limit is set or memory is granted.
void TrimPixelMemoryPool();

struct PixelMemoryPoolInfo
{
  std::size_t blocks; // pooled blocks
  std::size_t bytes;  // their mapped bytes
};
PixelMemoryPoolInfo GetPixelMemoryPoolInfo();

#endif
