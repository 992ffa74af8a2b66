// Large pixel memory and the pool of freed blocks.
//
// Touching fresh pages is what a large memory cache costs most: the kernel
// faults and zeroes every page on its first write, about 0.2 s for the 48 MB
// of a 4000x3000 picture. Clearing a block that is already resident costs a
// few milliseconds, so freed blocks are kept and handed out again, cleared.
//
// Bounds: at most kMaxBlocks blocks and kMaxBytes bytes, and never more than a
// quarter of the memory limit: a pipeline rarely has more than a source, a
// result and a couple of intermediate images of one size in flight, and idle
// memory beyond that is better given back. The pooled bytes are not counted
// as in use; instead the pool never holds more than the memory limit leaves
// free: a block that would not fit is given back to the system, and every
// grant of memory by the resource table drops pooled blocks until the pool
// fits again. So the live memory and the pool together stay within the limit.
#include "quarle/pixel_pool.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <sys/mman.h>

#include "quarle/cpu.h"
#include "quarle/memory.h"
#include "quarle/resource.h"
#include "quarle/library_locks.h"

namespace
{
constexpr std::size_t kMaxBlocks = 4;
constexpr std::size_t kMaxBytes = std::size_t(256) << 20;
constexpr std::size_t kHugePage = std::size_t(2) << 20;
// Blocks of at least this many bytes are offered huge pages.
constexpr std::size_t kHugePageThreshold = 4 * kHugePage;

struct PooledBlock
{
  void *block;
  std::size_t mapped;
};

// Newest first.
std::mutex pool_mutex;
[[maybe_unused]] const bool pool_mutex_registered = RegisterLibraryLock(&pool_mutex);
PooledBlock pool[kMaxBlocks];
std::size_t pool_count = 0;
std::atomic<std::size_t> pool_bytes{0};

std::size_t RoundToPages(std::size_t bytes)
{
  const std::size_t page = MemoryPageSize();
  if (bytes == 0)
    return page;
  return bytes > SIZE_MAX - page ? 0 : (bytes + page - 1) / page * page;
}

// A block of mapped bytes may serve a request of need bytes as it stands when
// it is at most a quarter larger: that is the index area of a PseudoClass
// image of the same size, which a gray or palette conversion then grows into
// without new pages. A larger block is cut down to the request.
bool KeepsSlack(std::size_t mapped, std::size_t need)
{
  return mapped >= need && mapped <= RoundToPages(need + need / 4);
}

void AdviseHugePages(void *block, std::size_t mapped)
{
#ifdef MADV_HUGEPAGE
  // The advice covers the whole mapping: advice on part of it would split it,
  // and mremap cannot grow a range that spans the parts.
  if (mapped >= kHugePageThreshold)
    madvise(block, mapped, MADV_HUGEPAGE);
#else
  (void)block;
  (void)mapped;
#endif
}

// The free memory the limit leaves for the pool, in bytes.
std::size_t PoolRoom()
{
  std::size_t room = kMaxBytes;
  const unsigned long limit = GetQuarleResourceLimit(MemoryResource);
  if (limit < ResourceInfinity)
    room = std::min<std::size_t>(room, (std::size_t(limit) << 20) / 4);
  const SignedSize available = GetQuarleResourceAvailable(MemoryResource);
  if (available >= 0)
    room = std::min<std::size_t>(room, static_cast<std::size_t>(available));
  return room;
}

// Removes entry i of the pool (the lock held) and answers it.
PooledBlock TakeEntry(std::size_t i)
{
  const PooledBlock entry = pool[i];
  for (std::size_t j = i; j + 1 < pool_count; j++)
    pool[j] = pool[j + 1];
  pool_count--;
  pool_bytes.fetch_sub(entry.mapped, std::memory_order_relaxed);
  return entry;
}

// Drops the oldest blocks (the lock held) until at most count blocks of at
// most room bytes stay; the dropped ones go to dropped, to be unmapped after
// the lock is let go.
std::size_t DropOldest(std::size_t count, std::size_t room, PooledBlock *dropped)
{
  std::size_t n = 0;
  while (pool_count > 0 &&
         (pool_count > count || pool_bytes.load(std::memory_order_relaxed) > room))
    dropped[n++] = TakeEntry(pool_count - 1);
  return n;
}

void Unmap(const PooledBlock *blocks, std::size_t count)
{
  for (std::size_t i = 0; i < count; i++)
    munmap(blocks[i].block, blocks[i].mapped);
}

// The pooled block that best serves need bytes, taken out of the pool; a null
// block when none fits. The smallest block at least as large is best, else
// the largest smaller one; blocks under half or over twice the request are
// left for requests of their own size.
PooledBlock TakeFittingBlock(std::size_t need)
{
  std::lock_guard<std::mutex> lock(pool_mutex);
  std::size_t best = kMaxBlocks;
  for (std::size_t i = 0; i < pool_count; i++)
  {
    const std::size_t mapped = pool[i].mapped;
    if (mapped < need / 2 || mapped / 2 > need)
      continue;
    if (best == kMaxBlocks)
    {
      best = i;
      continue;
    }
    const std::size_t current = pool[best].mapped;
    const bool better = mapped >= need ? (current < need || mapped < current)
                                       : (current < need && mapped > current);
    if (better)
      best = i;
  }
  if (best == kMaxBlocks)
    return {nullptr, 0};
  return TakeEntry(best);
}

// Moves *block to a mapping of need bytes (need a whole number of pages);
// false, with the block unchanged, when it cannot.
bool RemapBlock(void **block, std::size_t *mapped, std::size_t need)
{
#ifdef QUARLE_THREAD_SANITIZER
  // The thread sanitizer does not follow mremap: it would take moved pages
  // for the memory that lay at their new place before. A new mapping and a
  // copy keep its view right.
  void *moved = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (moved == MAP_FAILED)
    return false;
  std::memcpy(moved, *block, std::min(need, *mapped));
  munmap(*block, *mapped);
#else
  void *moved = mremap(*block, *mapped, need, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED)
    return false;
#endif
  if (need > *mapped)
    AdviseHugePages(moved, need);
  *block = moved;
  *mapped = need;
  return true;
}
} // namespace

void *AcquirePixelMemory(std::size_t bytes, std::size_t *mapped, bool clear)
{
  const std::size_t need = RoundToPages(bytes);
  *mapped = 0;
  if (need == 0)
    return nullptr;
  PooledBlock entry = TakeFittingBlock(need);
  if (entry.block != nullptr)
  {
    // The pages the block had are all cleared below, unless the caller
    // overwrites them; pages a growth adds are new and zero.
    const std::size_t resident = entry.mapped;
    if (!KeepsSlack(entry.mapped, need) && !RemapBlock(&entry.block, &entry.mapped, need))
    {
      munmap(entry.block, entry.mapped);
      entry.block = nullptr;
    }
    if (entry.block != nullptr)
    {
      if (clear)
        std::memset(entry.block, 0, std::min(bytes, resident));
      *mapped = entry.mapped;
      return entry.block;
    }
  }
  void *block = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED)
  {
    // Pooled memory is the first to go when the system runs short.
    DrainPixelMemoryPool();
    block = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
      return nullptr;
  }
  AdviseHugePages(block, need);
  *mapped = need;
  return block;
}

void RelinquishPixelMemory(void *block, std::size_t mapped)
{
  if (block == nullptr)
    return;
  const std::size_t room = PoolRoom();
  PooledBlock dropped[kMaxBlocks + 1];
  std::size_t count = 0;
  if (mapped > room)
    dropped[count++] = {block, mapped};
  else
  {
    std::lock_guard<std::mutex> lock(pool_mutex);
    if (pool_count == kMaxBlocks)
      dropped[count++] = TakeEntry(pool_count - 1);
    for (std::size_t i = pool_count; i > 0; i--)
      pool[i] = pool[i - 1];
    pool[0] = {block, mapped};
    pool_count++;
    pool_bytes.fetch_add(mapped, std::memory_order_relaxed);
    count += DropOldest(kMaxBlocks, room, dropped + count);
  }
  Unmap(dropped, count);
}

bool ResizePixelMemory(void **block, std::size_t *mapped, std::size_t old_bytes, std::size_t bytes)
{
  const std::size_t need = RoundToPages(bytes);
  const std::size_t resident = *mapped;
  if (need == 0 || (!KeepsSlack(*mapped, need) && !RemapBlock(block, mapped, need)))
  {
    munmap(*block, *mapped);
    *block = nullptr;
    *mapped = 0;
    return false;
  }
  // Bytes past the old size that were mapped before may hold pixels of an
  // earlier, larger size or an earlier owner; pages added now are zero.
  if (bytes > old_bytes && resident > old_bytes)
    std::memset(static_cast<unsigned char *>(*block) + old_bytes, 0,
                std::min(bytes, resident) - old_bytes);
  return true;
}

void DrainPixelMemoryPool()
{
  PooledBlock dropped[kMaxBlocks];
  std::size_t count;
  {
    std::lock_guard<std::mutex> lock(pool_mutex);
    count = DropOldest(0, 0, dropped);
  }
  Unmap(dropped, count);
}

void TrimPixelMemoryPool()
{
  if (pool_bytes.load(std::memory_order_relaxed) == 0)
    return;
  const std::size_t room = PoolRoom();
  PooledBlock dropped[kMaxBlocks];
  std::size_t count;
  {
    std::lock_guard<std::mutex> lock(pool_mutex);
    count = DropOldest(kMaxBlocks, room, dropped);
  }
  Unmap(dropped, count);
}

PixelMemoryPoolInfo GetPixelMemoryPoolInfo()
{
  std::lock_guard<std::mutex> lock(pool_mutex);
  return {pool_count, pool_bytes.load(std::memory_order_relaxed)};
}
