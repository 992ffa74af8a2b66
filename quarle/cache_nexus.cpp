// The pixel cache's region slots: each thread's own slots and the slot table,
// binding a slot to a region, in place or through its staging buffer, moving
// staged regions to and from the storage, and regions with virtual pixels.
#include "quarle/cache.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <utility>

#include "quarle/cache_private.h"
#include "quarle/library_locks.h"
#include "quarle/memory.h"
#include "quarle/utility.h"

namespace
{
bool CacheKeepsIndexes(const CacheInfo *cache)
{
  return cache->storage_class == PseudoClass || cache->colorspace == CMYKColorspace;
}

// True when the region's first and last pixels, counted linearly, lie inside
// the cache: the test every writable region and every transfer passes.
bool RegionInCache(const CacheInfo *cache, __int128 x, __int128 y, __int128 columns, __int128 rows)
{
  if (columns == 0 || rows == 0)
    return false;
  const __int128 width = cache->columns;
  const __int128 first = y * width + x;
  const __int128 last = (y + rows - 1) * width + x + columns - 1;
  return first >= 0 && last < width * static_cast<__int128>(cache->rows);
}

bool RegionInsideImage(const CacheInfo *cache, __int128 x, __int128 y, __int128 columns,
                       __int128 rows)
{
  return x >= 0 && y >= 0 && x + columns <= cache->columns && y + rows <= cache->rows &&
         RegionInCache(cache, x, y, columns, rows);
}

// Guards every list of thread records, the caches' and the threads': a
// thread that ends and a record that goes may unlink neighbours on one list
// at once. Taken to add a record, to give records back, and by a thread
// whose own records were already given back; never to find a record a
// thread has, and never while binding.
std::mutex thread_records_mutex;
[[maybe_unused]] const bool thread_records_mutex_registered =
    RegisterLibraryLock(&thread_records_mutex);

// Serial numbers of threads and of cache records start at 1: 0 marks an
// empty entry of a thread's table of records.
std::atomic<unsigned long long> thread_serials{0};
std::atomic<unsigned long long> cache_serials{0};

// A thread's record in a cache, by the cache's serial number.
struct OwnRecord
{
  unsigned long long cache;
  ThreadNexus *slots;
};

// Every record of the thread, by its cache's serial number: an open table
// (linear probing, at most half full) that only its thread reads or writes,
// so that a lookup takes no lock and shares nothing with other threads,
// however many caches the thread goes round. Plain data, so that a lookup
// pays no guard of a thread-local's construction. Entries of caches that
// went stay until the table is made again from the thread's list of records
// as it fills; they never match, since serial numbers are never reused. An
// empty table is the one shared entry below, never written.
OwnRecord no_own_records[1];
thread_local OwnRecord *own_records = no_own_records;
thread_local unsigned long own_records_mask = 0; // entries - 1
thread_local unsigned long own_records_used = 0; // entries taken, of live caches or not

// The calling thread's serial number; 0 until it first looks a record up.
thread_local unsigned long long thread_serial = 0;
// Set when the thread's records were given back at its end: a record that a
// later destructor of the same thread makes stays with its cache.
thread_local bool thread_records_gone = false;

// Records of other threads walked past by the calling thread's lookups, for
// tests: a count of its own, so that lookups share no counter.
thread_local unsigned long long thread_slot_steps = 0;

// Where the search for a serial number starts in a table of mask + 1 entries:
// serial numbers come one after another, and the multiplication spreads them.
unsigned long OwnRecordStart(unsigned long long serial, unsigned long mask)
{
  const unsigned long long spread = serial * 0x9E3779B97F4A7C15ULL;
  return static_cast<unsigned long>(spread ^ (spread >> 32)) & mask;
}

// The calling thread's record of the cache with this serial number, or null.
ThreadNexus *FindOwnRecord(unsigned long long serial)
{
  const OwnRecord *table = own_records;
  const unsigned long mask = own_records_mask;
  for (unsigned long i = OwnRecordStart(serial, mask);; i = (i + 1) & mask)
  {
    if (table[i].cache == serial)
      return table[i].slots;
    // The table is never full, so every search ends at an empty entry.
    if (table[i].cache == 0)
      return nullptr;
  }
}

void InsertOwnRecord(OwnRecord *table, unsigned long mask, ThreadNexus *slots)
{
  unsigned long i = OwnRecordStart(slots->cache->serial, mask);
  while (table[i].cache != 0)
    i = (i + 1) & mask;
  table[i] = OwnRecord{slots->cache->serial, slots};
}

// Unlinks a record from its cache's list (under thread_records_mutex).
void UnlinkFromCache(ThreadNexus *slots)
{
  if (slots->previous != nullptr)
    slots->previous->next = slots->next;
  else
    slots->cache->thread_slots = slots->next;
  if (slots->next != nullptr)
    slots->next->previous = slots->previous;
}

// Frees records unlinked from every list, chained by next_of.
void FreeThreadSlots(ThreadNexus *slots, ThreadNexus *ThreadNexus::*next_of)
{
  while (slots != nullptr)
  {
    ThreadNexus *next = slots->*next_of;
    ReleaseMemory(&slots->own.staging);
    ReleaseMemory(&slots->spare.staging);
    ReleaseMemory(&slots);
    slots = next;
  }
}

void DropOwnRecords()
{
  if (own_records != no_own_records)
    ReleaseMemory(&own_records);
  own_records = no_own_records;
  own_records_mask = 0;
  own_records_used = 0;
}
} // namespace

// The records of one thread, in every cache it bound a slot of: given back
// when the thread ends, so that a cache holds records of the threads alive,
// not of every thread that ever read it.
struct ThreadRecords
{
  ThreadNexus *first = nullptr;
  // How many records the list holds: changed under thread_records_mutex, and
  // read without it by the list's thread, which alone adds to the list.
  std::atomic<unsigned long> live{0};
  ~ThreadRecords();
};

namespace
{
thread_local ThreadRecords thread_records;

// A table made ready, outside thread_records_mutex, to take the place of the
// calling thread's table as it fills.
struct OwnRecordTable
{
  OwnRecord *table = nullptr;
  unsigned long entries = 0;
};

// Whether the calling thread's table must be made again before one more
// record goes in: it would be over half full.
bool OwnRecordsFull()
{
  return (own_records_used + 1) * 2 > own_records_mask + 1;
}

// An empty table for the thread's live records and one more, four times
// their count in entries, so that it is made again only after at least as
// many records were added as were live. Made without thread_records_mutex:
// the count read now only falls meanwhile, since other threads only take
// records away. An empty result when memory runs out.
OwnRecordTable MakeOwnRecordTable(const ThreadRecords *records)
{
  const unsigned long live = records->live.load(std::memory_order_relaxed) + 1;
  unsigned long entries = 16;
  while (entries < 4 * live)
    entries *= 2;
  std::size_t bytes;
  if (!CheckedMultiply(entries, sizeof(OwnRecord), &bytes))
    return OwnRecordTable{};
  OwnRecord *table = static_cast<OwnRecord *>(AcquireMemory(bytes));
  if (table == nullptr)
    return OwnRecordTable{};
  for (unsigned long i = 0; i < entries; i++)
    table[i] = OwnRecord{};
  return OwnRecordTable{table, entries};
}

// Fills the new table from the thread's live records and puts it in place
// (under thread_records_mutex); the old table is left in made for the caller
// to free after the lock.
void InstallOwnRecordTable(const ThreadRecords *records, OwnRecordTable *made)
{
  unsigned long live = 0;
  for (ThreadNexus *slots = records->first; slots != nullptr; slots = slots->thread_next, live++)
    InsertOwnRecord(made->table, made->entries - 1, slots);
  OwnRecord *old = own_records;
  own_records = made->table;
  own_records_mask = made->entries - 1;
  own_records_used = live;
  made->table = old != no_own_records ? old : nullptr;
}
} // namespace

ThreadRecords::~ThreadRecords()
{
  ThreadNexus *gone;
  {
    std::lock_guard<std::mutex> lock(thread_records_mutex);
    gone = std::exchange(first, nullptr);
    for (ThreadNexus *slots = gone; slots != nullptr; slots = slots->thread_next)
      UnlinkFromCache(slots);
    thread_records_gone = true;
  }
  DropOwnRecords();
  FreeThreadSlots(gone, &ThreadNexus::thread_next);
}

namespace
{
// The calling thread's record in the cache, when its own table has none:
// made (with add), or, once the thread's records were given back at its end,
// found on the cache's list, which then holds the records the thread's later
// destructors made; null when there is none or memory runs out.
ThreadNexus *LookUpOwnSlots(const CacheInfo *cache, bool add)
{
  if (thread_serial == 0)
    thread_serial = thread_serials.fetch_add(1, std::memory_order_relaxed) + 1;
  const unsigned long long self = thread_serial;
  // First use registers the destructor, outside the lock.
  ThreadRecords *records = thread_records_gone ? nullptr : &thread_records;
  CacheInfo *mutable_cache = const_cast<CacheInfo *>(cache);
  // What a thread with a table of its own adds is made before the lock, so
  // that other threads never wait on an allocation of this one.
  OwnRecordTable made;
  ThreadNexus *found = nullptr;
  if (add && records != nullptr)
  {
    if (OwnRecordsFull() && (made = MakeOwnRecordTable(records)).table == nullptr)
      return nullptr;
    found = static_cast<ThreadNexus *>(AcquireMemory(sizeof(ThreadNexus)));
    if (found == nullptr)
    {
      ReleaseMemory(&made.table);
      return nullptr;
    }
  }
  {
    std::lock_guard<std::mutex> lock(thread_records_mutex);
    if (records == nullptr)
    {
      for (ThreadNexus *slots = cache->thread_slots; slots != nullptr; slots = slots->next)
      {
        thread_slot_steps++;
        if (slots->thread == self)
          return slots;
      }
      if (!add)
        return nullptr;
      found = static_cast<ThreadNexus *>(AcquireMemory(sizeof(ThreadNexus)));
      if (found == nullptr)
        return nullptr;
    }
    *found = ThreadNexus{};
    found->thread = self;
    found->cache = mutable_cache;
    found->next = mutable_cache->thread_slots;
    if (found->next != nullptr)
      found->next->previous = found;
    mutable_cache->thread_slots = found;
    if (records != nullptr)
    {
      if (made.table != nullptr)
        InstallOwnRecordTable(records, &made);
      found->owner = records;
      found->thread_next = records->first;
      if (found->thread_next != nullptr)
        found->thread_next->thread_previous = found;
      records->first = found;
      records->live.fetch_add(1, std::memory_order_relaxed);
      InsertOwnRecord(own_records, own_records_mask, found);
      own_records_used++;
    }
  }
  ReleaseMemory(&made.table);
  return found;
}

// The calling thread's slots on the cache, with add made at its first
// binding; null when it has none, or memory runs out.
ThreadNexus *OwnSlots(const CacheInfo *cache, bool add = true)
{
  ThreadNexus *found = FindOwnRecord(cache->serial);
  // The table holds every record of a thread whose records were not given
  // back yet: what it misses, the thread has not made.
  if (found == nullptr && (add || thread_records_gone))
    found = LookUpOwnSlots(cache, add);
  return found;
}
} // namespace

void ReleaseThreadSlots(CacheInfo *cache)
{
  ThreadNexus *gone;
  {
    std::lock_guard<std::mutex> lock(thread_records_mutex);
    gone = std::exchange(cache->thread_slots, nullptr);
    for (ThreadNexus *slots = gone; slots != nullptr; slots = slots->next)
    {
      if (slots->owner == nullptr)
        continue;
      if (slots->thread_previous != nullptr)
        slots->thread_previous->thread_next = slots->thread_next;
      else
        slots->owner->first = slots->thread_next;
      if (slots->thread_next != nullptr)
        slots->thread_next->thread_previous = slots->thread_previous;
      slots->owner->live.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  FreeThreadSlots(gone, &ThreadNexus::next);
}

void ForEachThreadSlot(CacheInfo *cache, void (*visit)(NexusInfo *))
{
  std::lock_guard<std::mutex> lock(thread_records_mutex);
  for (ThreadNexus *slots = cache->thread_slots; slots != nullptr; slots = slots->next)
  {
    visit(&slots->own);
    visit(&slots->spare);
  }
}

unsigned long long NewCacheSerial()
{
  return cache_serials.fetch_add(1, std::memory_order_relaxed) + 1;
}

unsigned long CountThreadSlots(const CacheInfo *cache)
{
  std::lock_guard<std::mutex> lock(thread_records_mutex);
  unsigned long count = 0;
  for (const ThreadNexus *slots = cache->thread_slots; slots != nullptr; slots = slots->next)
    count++;
  return count;
}

unsigned long long ThreadSlotSteps()
{
  return thread_slot_steps;
}

// The slot a number names: 0 the calling thread's own, the others a slot of
// the table.
NexusInfo *Nexus(const CacheInfo *cache, unsigned long nexus)
{
  if (cache == nullptr || cache->nexus_blocks == nullptr || nexus >= cache->nexus_count)
    return nullptr;
  if (nexus == 0)
  {
    ThreadNexus *mine = OwnSlots(cache);
    return mine != nullptr ? &mine->own : nullptr;
  }
  NexusInfo *block = cache->nexus_blocks[nexus / kNexusBlock];
  return block != nullptr ? &block[nexus % kNexusBlock] : nullptr;
}

namespace
{
// Notes the slot as the one the calling thread bound last.
void NoteBound(const CacheInfo *cache, const NexusInfo *n)
{
  ThreadNexus *mine = OwnSlots(cache);
  if (mine != nullptr)
    mine->last = n;
}
} // namespace

// Makes block b of the slot table, its slots free (slot 0 of the table is
// never handed out: each thread has its own); false when memory runs out.
bool MakeNexusBlock(CacheInfo *cache, unsigned long b)
{
  NexusInfo *block = static_cast<NexusInfo *>(AcquireMemory(kNexusBlock * sizeof(NexusInfo)));
  if (block == nullptr)
    return false;
  for (unsigned long i = 0; i < kNexusBlock; i++)
  {
    block[i] = NexusInfo{};
    block[i].available = b * kNexusBlock + i != 0 ? 1 : 0;
  }
  cache->nexus_blocks[b] = block;
  return true;
}

namespace
{
// Binds a slot to a region: straight into the storage when allowed and
// possible, else to the slot's staging buffer; null when that buffer cannot
// be had.
PixelPacket *BindNexus(const Image *image, const RectangleInfo &region, NexusInfo *n,
                       bool allow_direct)
{
  CacheInfo *cache = image->cache;
  if (n == nullptr)
    return nullptr;
  NoteBound(cache, n);
  n->x = region.x;
  n->y = region.y;
  n->columns = region.width;
  n->rows = region.height;
  n->assembled = 0;
  if (allow_direct && cache->pixels != nullptr && cache->type != DiskCache &&
      image->clip_mask == nullptr &&
      RegionInCache(cache, region.x, region.y, region.width, region.height) &&
      ((region.height == 1 && static_cast<__int128>(region.x) + region.width <= cache->columns) ||
       (region.x == 0 && region.width % cache->columns == 0)))
  {
    const std::size_t offset =
        static_cast<std::size_t>(region.y) * cache->columns + static_cast<std::size_t>(region.x);
    n->in_core = 1;
    n->pixels = cache->pixels + offset;
    n->indexes = cache->indexes != nullptr ? cache->indexes + offset : nullptr;
    return n->pixels;
  }
  n->in_core = 0;
  n->pixels = nullptr;
  n->indexes = nullptr;
  std::size_t count, bytes;
  if (!CheckedMultiply(region.width, region.height, &count))
    return nullptr;
  if (count < cache->columns)
    count = cache->columns;
  const std::size_t packet = sizeof(PixelPacket) + (CacheKeepsIndexes(cache) ? 1 : 0);
  if (!CheckedMultiply(count, packet, &bytes) || bytes > static_cast<std::size_t>(INT64_MAX))
    return nullptr;
  if (n->length < static_cast<SignedSize>(bytes))
  {
    ResizeMemory(&n->staging, bytes);
    n->length = n->staging != nullptr ? static_cast<SignedSize>(bytes) : 0;
    if (n->staging == nullptr)
      return nullptr;
  }
  n->pixels = n->staging;
  if (CacheKeepsIndexes(cache))
    n->indexes = reinterpret_cast<IndexPacket *>(n->staging + count);
  return n->pixels;
}

// Moves a staged region between its slot and the storage, row by row, or as
// one block when the region is as wide as the cache.
bool TransferNexus(CacheInfo *cache, const NexusInfo *n, bool write, bool indexes)
{
  if (n == nullptr)
    return false;
  if (n->in_core)
    return true;
  if (indexes && !CacheKeepsIndexes(cache))
    return false;
  if (n->pixels == nullptr || !RegionInCache(cache, n->x, n->y, n->columns, n->rows))
    return false;
  if (write && n->assembled)
    return false;
  const std::size_t unit = indexes ? 1 : sizeof(PixelPacket);
  unsigned char *buffer = indexes ? reinterpret_cast<unsigned char *>(n->indexes)
                                  : reinterpret_cast<unsigned char *>(n->pixels);
  const std::size_t width = cache->columns;
  std::size_t rows = n->rows;
  std::size_t row_bytes = n->columns * unit;
  if (n->columns == width)
  {
    row_bytes *= rows;
    rows = 1;
  }
  // The region passed the linear test, so every offset below is inside the cache.
  const std::size_t first =
      static_cast<std::size_t>(static_cast<__int128>(n->y) * static_cast<__int128>(width) + n->x);
  if (cache->type == MemoryCache || cache->type == MapCache)
  {
    unsigned char *storage = indexes ? reinterpret_cast<unsigned char *>(cache->indexes)
                                     : reinterpret_cast<unsigned char *>(cache->pixels);
    if (storage == nullptr)
      return false;
    for (std::size_t i = 0; i < rows; i++)
    {
      unsigned char *at = storage + (first + i * width) * unit;
      if (write)
        std::memcpy(at, buffer + i * row_bytes, row_bytes);
      else
        std::memcpy(buffer + i * row_bytes, at, row_bytes);
    }
    return true;
  }
  if (cache->type != DiskCache)
    return false;
  // A pixel file attached by name is read through the descriptor that was
  // checked when it was attached, not opened again by its name.
  const bool kept = !write && cache->file >= 0;
  FileHandle opened(kept ? -1
                         : open(cache->cache_filename, (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC));
  const int file = kept ? cache->file : opened.get();
  if (file < 0)
    return false;
  const SignedSize base =
      cache->offset +
      (indexes ? static_cast<SignedSize>(sizeof(PixelPacket) * width * cache->rows) : 0);
  for (std::size_t i = 0; i < rows; i++)
  {
    const SignedSize at = base + static_cast<SignedSize>((first + i * width) * unit);
    const bool moved = write ? WriteFully(file, buffer + i * row_bytes, row_bytes, at)
                             : ReadFully(file, buffer + i * row_bytes, row_bytes, at);
    if (!moved)
      return false;
  }
  if (n->y % 256 == 0 || static_cast<unsigned long>(n->y) + 1 == cache->rows)
    LogCacheEvent("%lux%lu%+ld%+ld", n->columns, n->rows, n->x, n->y);
  return true;
}

// Where a pixel outside the image is read from.
long VirtualCoordinate(VirtualPixelMethod method, __int128 v, __int128 size)
{
  __int128 mapped;
  switch (method)
  {
  case MirrorVirtualPixelMethod:
    if (v < 0)
      mapped = (-v) % size;
    else if (v >= size)
      mapped = size - (v % size);
    else
      mapped = v;
    break;
  case TileVirtualPixelMethod:
    if (v >= 0)
      mapped = v % size;
    else
      mapped = (-v) % size == 0 ? 0 : size - ((-v) % size);
    break;
  default:
    mapped = v;
    break;
  }
  // Every method ends inside the image: Edge and Constant by clamping, and a
  // mirror of an exact multiple of the size (which the formula puts one past
  // the edge) on the last row or column.
  if (mapped < 0)
    mapped = 0;
  if (mapped >= size)
    mapped = size - 1;
  return static_cast<long>(mapped);
}

const PixelPacket *AcquireNexus(const Image *image, long x, long y, unsigned long columns,
                                unsigned long rows, NexusInfo *n, ExceptionInfo *exception);

// Assembles a region that is not wholly inside the image, pixel by pixel, into
// the slot's staging buffer.
const PixelPacket *AcquireVirtualRegion(const Image *image, const RectangleInfo &region,
                                        NexusInfo *slot, ExceptionInfo *exception)
{
  CacheInfo *cache = image->cache;
  PixelPacket *pixels = BindNexus(image, region, slot, false);
  if (pixels == nullptr)
  {
    ThrowException(exception, CacheError, "MemoryAllocationFailed", image->filename);
    return nullptr;
  }
  slot->assembled = 1;
  IndexPacket *indexes = slot->indexes;
  // Memory and mapped storage is read in place; a disk cache through the
  // calling thread's spare slot.
  const PixelPacket *storage = cache->pixels;
  const IndexPacket *storage_indexes = cache->indexes;
  NexusInfo *spare = nullptr;
  if (storage == nullptr)
  {
    ThreadNexus *mine = OwnSlots(cache);
    if (mine == nullptr)
    {
      ThrowException(exception, CacheError, "UnableToGetCacheNexus", image->filename);
      return nullptr;
    }
    spare = &mine->spare;
  }
  // The colour of constant virtual pixels is the image's background; the
  // record's copy of it is left alone, since other threads may be reading.
  const PixelPacket constant_pixel = image->background_color;
  const VirtualPixelMethod method = cache->virtual_pixel_method;
  const __int128 width = cache->columns, height = cache->rows;
  for (unsigned long row = 0; row < region.height; row++)
  {
    const __int128 v = static_cast<__int128>(region.y) + row;
    PixelPacket *q = pixels + row * region.width;
    IndexPacket *qi = indexes != nullptr ? indexes + row * region.width : nullptr;
    for (unsigned long u = 0; u < region.width;)
    {
      const __int128 px = static_cast<__int128>(region.x) + u;
      if (px >= 0 && px < width && v >= 0 && v < height)
      {
        unsigned long run = region.width - u;
        if (static_cast<__int128>(run) > width - px)
          run = static_cast<unsigned long>(width - px);
        const PixelPacket *p;
        const IndexPacket *pi;
        if (storage != nullptr)
        {
          const std::size_t at = static_cast<std::size_t>(v * width + px);
          p = storage + at;
          pi = storage_indexes != nullptr ? storage_indexes + at : nullptr;
        }
        else
        {
          p = AcquireNexus(image, static_cast<long>(px), static_cast<long>(v), run, 1, spare,
                           exception);
          pi = spare->indexes;
        }
        if (p == nullptr)
          break;
        std::memcpy(q + u, p, run * sizeof(PixelPacket));
        if (qi != nullptr && pi != nullptr)
          std::memcpy(qi + u, pi, run);
        u += run;
        continue;
      }
      const long mx = VirtualCoordinate(method, px, width);
      const long my = VirtualCoordinate(method, v, height);
      const bool constant = method == ConstantVirtualPixelMethod;
      const PixelPacket *p = nullptr;
      const IndexPacket *pi = nullptr;
      if (storage != nullptr)
      {
        const std::size_t at =
            static_cast<std::size_t>(my) * cache->columns + static_cast<std::size_t>(mx);
        p = storage + at;
        pi = storage_indexes != nullptr ? storage_indexes + at : nullptr;
      }
      else if (!constant || qi != nullptr)
      {
        p = AcquireNexus(image, mx, my, 1, 1, spare, exception);
        pi = spare->indexes;
        if (p == nullptr)
          break;
      }
      q[u] = constant ? constant_pixel : *p;
      if (qi != nullptr && pi != nullptr)
        qi[u] = *pi;
      u++;
    }
  }
  NoteBound(cache, slot);
  return pixels;
}

// Binds a writable region, opening or splitting the cache first; with read,
// a staged region is filled with the stored pixels. The indexes of a staged
// region are always read: they then hold what the cache holds, as those of a
// region bound in place do, so that a caller writing pixels alone (a CMYK
// image without alpha) leaves them as they were (cleared, in a fresh cache),
// not as the staging buffer held them.
PixelPacket *BindWritableRegion(Image *image, long x, long y, unsigned long columns,
                                unsigned long rows, unsigned long nexus, bool read)
{
  if (image->cache == nullptr || !ModifyCache(image) || !RefreshPixelCache(image))
    return nullptr;
  CacheInfo *cache = image->cache;
  if (!RegionInCache(cache, x, y, columns, rows))
    return nullptr;
  const RectangleInfo region = {columns, rows, x, y};
  NexusInfo *n = Nexus(cache, nexus);
  PixelPacket *pixels = BindNexus(image, region, n, true);
  if (pixels == nullptr)
  {
    ThrowException(&image->exception, CacheError, "MemoryAllocationFailed", image->filename);
    return nullptr;
  }
  if (n->in_core)
    return pixels;
  bool ok = !read || TransferNexus(cache, n, false, false);
  if (ok && CacheKeepsIndexes(cache))
    ok = TransferNexus(cache, n, false, true);
  if (!ok)
  {
    ThrowException(&image->exception, CacheError, "UnableToGetPixelsFromCache", image->filename);
    return nullptr;
  }
  return pixels;
}
} // namespace

SignedSize GetPixelCacheArea(const Image *image)
{
  const CacheInfo *cache = image->cache;
  if (cache == nullptr)
    return 0;
  if (cache->nexus_blocks == nullptr)
    return static_cast<SignedSize>(cache->columns) * static_cast<SignedSize>(cache->rows);
  const ThreadNexus *mine = OwnSlots(cache, false);
  const NexusInfo *n = mine != nullptr ? mine->last : nullptr;
  if (n == nullptr)
    return 0;
  return static_cast<SignedSize>(n->columns) * static_cast<SignedSize>(n->rows);
}

// Region slots.

unsigned long GetNexus(CacheInfo *cache)
{
  if (cache == nullptr || cache->nexus_blocks == nullptr)
    return 0;
  // Views of one image may be opened and closed on several threads.
  SemaphoreLock lock(&cache->semaphore);
  for (unsigned long i = 1; i < cache->nexus_count; i++)
  {
    const unsigned long b = i / kNexusBlock;
    if (cache->nexus_blocks[b] == nullptr && !MakeNexusBlock(cache, b))
      return 0;
    NexusInfo *slot = &cache->nexus_blocks[b][i % kNexusBlock];
    if (slot->available)
    {
      slot->available = 0;
      return i;
    }
  }
  return 0;
}

void DestroyCacheNexus(CacheInfo *cache, unsigned long nexus)
{
  // Slot 0 is no view's: each thread keeps its own until it ends or the
  // record goes.
  NexusInfo *n = nexus != 0 ? Nexus(cache, nexus) : nullptr;
  if (n == nullptr)
    return;
  SemaphoreLock lock(&cache->semaphore);
  ReleaseMemory(&n->staging);
  *n = NexusInfo{};
  n->available = 1;
}

PixelPacket *SetCacheNexus(const Image *image, const RectangleInfo *region, unsigned long nexus)
{
  return BindNexus(image, *region, Nexus(image->cache, nexus), true);
}

namespace
{
const PixelPacket *AcquireNexus(const Image *image, long x, long y, unsigned long columns,
                                unsigned long rows, NexusInfo *n, ExceptionInfo *exception)
{
  CacheInfo *cache = image->cache;
  if (columns == 0 || rows == 0 || n == nullptr)
    return nullptr;
  const RectangleInfo region = {columns, rows, x, y};
  if (!RegionInsideImage(cache, x, y, columns, rows))
    return AcquireVirtualRegion(image, region, n, exception);
  PixelPacket *pixels = BindNexus(image, region, n, true);
  if (pixels == nullptr)
  {
    ThrowException(exception, CacheError, "MemoryAllocationFailed", image->filename);
    return nullptr;
  }
  if (n->in_core)
    return pixels;
  bool ok = TransferNexus(cache, n, false, false);
  if (ok && CacheKeepsIndexes(cache))
    ok = TransferNexus(cache, n, false, true);
  if (!ok)
  {
    ThrowException(exception, CacheError, "UnableToReadPixelCache", image->filename);
    return nullptr;
  }
  return pixels;
}
} // namespace

const PixelPacket *AcquireCacheNexus(const Image *image, long x, long y, unsigned long columns,
                                     unsigned long rows, unsigned long nexus,
                                     ExceptionInfo *exception)
{
  CacheInfo *cache = image->cache;
  if (cache == nullptr || cache->type == UndefinedCache)
  {
    ThrowException(exception, CacheError, "PixelCacheIsNotOpen", image->filename);
    return nullptr;
  }
  return AcquireNexus(image, x, y, columns, rows, Nexus(cache, nexus), exception);
}

PixelPacket *GetCacheNexus(Image *image, long x, long y, unsigned long columns, unsigned long rows,
                           unsigned long nexus)
{
  return BindWritableRegion(image, x, y, columns, rows, nexus, true);
}

PixelPacket *SetCacheNexusPixels(Image *image, long x, long y, unsigned long columns,
                                 unsigned long rows, unsigned long nexus)
{
  return BindWritableRegion(image, x, y, columns, rows, nexus, false);
}

bool SyncCacheNexus(Image *image, unsigned long nexus)
{
  CacheInfo *cache = image->cache;
  if (cache == nullptr || cache->type == UndefinedCache)
    ThrowBinaryException(&image->exception, CacheError, "PixelCacheIsNotOpen", image->filename);
  image->taint = 1;
  const NexusInfo *n = Nexus(cache, nexus);
  if (n != nullptr && n->in_core)
    return true;
  if (image->clip_mask != nullptr && !ClipCacheNexus(image, nexus))
    return false;
  // A failed write of a disk cache says why (a full disk).
  errno = 0;
  bool ok = WriteCachePixels(cache, nexus);
  if (ok && CacheKeepsIndexes(cache))
    ok = WriteCacheIndexes(cache, nexus);
  if (!ok)
  {
    ThrowSystemException(&image->exception, CacheError, "UnableToSyncCache", image->filename,
                         errno);
    return false;
  }
  return true;
}

bool ClipCacheNexus(Image *image, unsigned long nexus)
{
  CacheInfo *cache = image->cache;
  Image *mask = image->clip_mask;
  const NexusInfo *n = Nexus(cache, nexus);
  if (n == nullptr || mask == nullptr || mask->cache == nullptr)
    return false;
  const unsigned long image_nexus = GetNexus(cache);
  const unsigned long mask_nexus = GetNexus(mask->cache);
  if (image_nexus == 0 || mask_nexus == 0)
  {
    if (image_nexus != 0)
      DestroyCacheNexus(cache, image_nexus);
    if (mask_nexus != 0)
      DestroyCacheNexus(mask->cache, mask_nexus);
    ThrowBinaryException(&image->exception, CacheError, "UnableToGetCacheNexus", image->filename);
  }
  const PixelPacket *p = GetCacheNexus(image, n->x, n->y, n->columns, n->rows, image_nexus);
  const PixelPacket *r =
      AcquireCacheNexus(mask, n->x, n->y, n->columns, n->rows, mask_nexus, &image->exception);
  PixelPacket *q = n->pixels;
  if (p != nullptr && r != nullptr && q != nullptr)
  {
    // Where the mask is white the stored pixel stays: those pixels are protected.
    const std::size_t count = static_cast<std::size_t>(n->columns) * n->rows;
    for (std::size_t i = 0; i < count; i++)
    {
      if (r[i].red == MaxSample)
        q[i].red = p[i].red;
      if (r[i].green == MaxSample)
        q[i].green = p[i].green;
      if (r[i].blue == MaxSample)
        q[i].blue = p[i].blue;
      if (r[i].opacity == MaxSample)
        q[i].opacity = p[i].opacity;
    }
  }
  DestroyCacheNexus(cache, image_nexus);
  DestroyCacheNexus(mask->cache, mask_nexus);
  NoteBound(cache, n);
  return p != nullptr && r != nullptr;
}

bool ReadCachePixels(CacheInfo *cache, unsigned long nexus)
{
  return TransferNexus(cache, Nexus(cache, nexus), false, false);
}

bool ReadCacheIndexes(CacheInfo *cache, unsigned long nexus)
{
  return TransferNexus(cache, Nexus(cache, nexus), false, true);
}

bool WriteCachePixels(CacheInfo *cache, unsigned long nexus)
{
  return TransferNexus(cache, Nexus(cache, nexus), true, false);
}

bool WriteCacheIndexes(CacheInfo *cache, unsigned long nexus)
{
  return TransferNexus(cache, Nexus(cache, nexus), true, true);
}

PixelPacket *GetNexusPixels(const CacheInfo *cache, unsigned long nexus)
{
  if (cache == nullptr || cache->storage_class == UndefinedClass)
    return nullptr;
  const NexusInfo *n = Nexus(cache, nexus);
  return n != nullptr ? n->pixels : nullptr;
}

IndexPacket *GetNexusIndexes(const CacheInfo *cache, unsigned long nexus)
{
  if (cache == nullptr || cache->storage_class == UndefinedClass)
    return nullptr;
  const NexusInfo *n = Nexus(cache, nexus);
  return n != nullptr ? n->indexes : nullptr;
}
