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
