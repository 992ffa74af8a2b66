// The blob's file road: a regular file read by name, held for its decoder in
// memory that the file's blocks come into as the reads reach them, and the
// descriptor that format detection opened, handed on to the read; and the
// mapping of a file's bytes into memory.
#include "quarle/blob_private.h"

#include "quarle/blob.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "quarle/memory.h"
#include "quarle/pixel_pool.h"
#include "quarle/resource.h"

namespace
{
// A file area is brought in by blocks of this size: a decoder that reads a
// few bytes of a large file holds one block of it.
constexpr std::size_t FileAreaBlock = std::size_t(1) << 20;

// A ping reads headers only: its blocks are smaller, so that the few bytes
// its decoder looks at bring in little beside them. Files larger than
// PingBlockFiles keep the full block, which bounds the list of blocks.
constexpr std::size_t PingAreaBlock = std::size_t(64) << 10;
constexpr std::size_t PingBlockFiles = std::size_t(1) << 30;

// Areas at least this large are offered huge pages (2 MB on x86-64).
constexpr std::size_t HugeAreaSize = std::size_t(2) << 20;

// A read of at least this many bytes that the area does not hold goes from
// the file straight into the caller's room: a decoder that reads its rows in
// batches into a buffer of its own costs no copy of the file in the area.
constexpr std::size_t DirectReadBytes = std::size_t(64) << 10;

// At most this many missing blocks come in with one read of the file: the
// time limit is asked and the working memory charged between reads.
constexpr std::size_t FileAreaRun = 8;

// The bytes ReadFileBytes has read (GetBlobFileBytesRead).
std::atomic<std::uint64_t> file_bytes_read{0};

// Reads up to size bytes at offset of the file open on descriptor file into
// area; the count read (less when the file ends first), or -1 on a read
// error.
SignedSize ReadFileBytes(int file, unsigned char *area, std::size_t size, std::size_t offset)
{
  std::size_t length = 0;
  while (length < size)
  {
    const ssize_t n =
        pread(file, area + length, size - length, static_cast<off_t>(offset + length));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    length += static_cast<std::size_t>(n);
  }
  file_bytes_read.fetch_add(length, std::memory_order_relaxed);
  return static_cast<SignedSize>(length);
}
} // namespace

bool IsFileArea(const BlobInfo *blob)
{
  return blob->mapped || blob->file_area != nullptr;
}

bool ReadSmallFile(BlobInfo *blob, int file, std::size_t size)
{
  auto *area = static_cast<unsigned char *>(AcquireMemory(size));
  if (area == nullptr)
    return false;
  const SignedSize length = ReadFileBytes(file, area, size, 0);
  if (length < 0)
  {
    ReleaseMemory(&area);
    return false;
  }
  AttachBlob(blob, area, static_cast<std::size_t>(length));
  blob->owned = 1;
  return true;
}

// The file behind a memory blob that brings it in as it is read. The area is
// anonymous memory, never a view of the file: a file cut short by another
// process while it is read gives short reads, never a fault.
struct BlobFileArea
{
  int file = -1;          // our own descriptor of the file
  std::size_t extent = 0; // the file's size, or where a read found its end
  std::size_t block = 0;  // bytes of a block (FileAreaBlock or PingAreaBlock)
  unsigned char *area = nullptr;
  std::size_t reserved = 0;        // bytes of the area (pooled: the block's mapped size)
  std::vector<unsigned char> held; // per block: 1 when in memory
  WorkingMemoryCharge charge;      // the blocks in memory (pooled: the block)
  PixelMemoryBlock pooled;         // the area when it is a block of the pool, charged whole
};

namespace
{
// The end of the bytes in memory from position on, looking at least up to
// at_least and at most 64 blocks past that.
std::size_t HeldRunEnd(const BlobFileArea *area, std::size_t position, std::size_t at_least)
{
  if (position >= area->extent)
    return area->extent;
  std::size_t block = position / area->block;
  const std::size_t last = std::max(at_least, position) / area->block + 64;
  while (block < area->held.size() && block <= last && area->held[block] != 0)
    block++;
  return std::max(position, std::min(block * area->block, area->extent));
}

// Gives back, for memory, the blocks of an area not pooled that lie wholly
// inside [0, position) and are held.
void DiscardHeldBlocks(BlobFileArea *area, std::size_t position)
{
  if (area->pooled)
    return;
  const std::size_t end = std::min(position / area->block, area->held.size());
  std::size_t block = 0;
  while (block < end)
  {
    if (area->held[block] == 0)
    {
      block++;
      continue;
    }
    std::size_t run = block;
    while (run < end && area->held[run] != 0)
      area->held[run++] = 0;
    // The reserved size, not the extent: a read may since have found the
    // file shorter than these blocks.
    const std::size_t from = block * area->block;
    const std::size_t to = std::min(run * area->block, area->reserved);
    (void)madvise(area->area + from, to - from, MADV_DONTNEED);
    area->charge.Release(to - from);
    block = run;
  }
}
} // namespace

void ReleaseFileArea(BlobInfo *blob)
{
  BlobFileArea *area = blob->file_area;
  if (area == nullptr)
    return;
  if (!area->pooled && area->area != nullptr)
    (void)munmap(area->area, area->reserved);
  if (area->file != -1)
    close(area->file);
  delete area;
  blob->file_area = nullptr;
  blob->data = nullptr;
}

void UpdateHeldLength(BlobInfo *blob, std::size_t at_least)
{
  const auto position = static_cast<std::size_t>(std::max<SignedSize>(blob->offset, 0));
  blob->length = HeldRunEnd(blob->file_area, position, at_least);
}

bool OpenFileArea(const ImageInfo *image_info, BlobInfo *blob, int file, std::size_t size,
                  bool sequential)
{
  auto area = std::make_unique<BlobFileArea>();
  area->block = image_info->ping && size <= PingBlockFiles ? PingAreaBlock : FileAreaBlock;
  const std::size_t blocks = size / area->block + (size % area->block != 0);
  try
  {
    area->held.assign(blocks, 0);
  }
  catch (const std::bad_alloc &)
  {
    return false;
  }
  area->extent = size;
  // A file a decoder reads front to back, nearly all of it, takes pooled
  // pages for its area when the pool holds enough: they are in memory
  // already (no clearing) and are charged at once. Any other file gets fresh
  // pages reserved for its size and filled as its blocks are read.
  if (!image_info->ping && sequential && GetPixelMemoryPoolInfo().bytes >= size)
  {
    PixelMemoryBlock block;
    if (block.Acquire(size, false) && area->charge.Acquire(block.mapped()))
    {
      area->area = block.data();
      area->reserved = block.mapped();
      area->pooled = std::move(block);
    }
  }
  if (area->area == nullptr)
  {
    // Address space only: pages come when a block is read into them.
    void *reserved = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED)
      return false;
    area->area = static_cast<unsigned char *>(reserved);
    area->reserved = size;
#ifdef MADV_HUGEPAGE
    // A read brings blocks in a megabyte at a time, and a decoder that holds
    // the whole file (libtiff's view of it) all of them: huge pages take a
    // block in one fault instead of 256. A ping's few small blocks keep small
    // pages.
    if (!image_info->ping && size >= HugeAreaSize)
      (void)madvise(reserved, size, MADV_HUGEPAGE);
#endif
  }
  area->file = fcntl(file, F_DUPFD_CLOEXEC, 0);
  if (area->file == -1)
  {
    BlobInfo holder{};
    holder.file_area = area.release();
    ReleaseFileArea(&holder);
    return false;
  }
  AttachBlob(blob, area->area, 0);
  blob->file_area = area.release();
  return true;
}

std::size_t ReadFileAreaMemory(Image *image, unsigned char *data, std::size_t n)
{
  BlobInfo *blob = image->blob;
  BlobFileArea *area = blob->file_area;
  std::size_t done = 0;
  while (done < n)
  {
    const auto offset = static_cast<std::size_t>(std::max<SignedSize>(blob->offset, 0));
    if (offset < blob->length)
    {
      const std::size_t count = std::min(n - done, blob->length - offset);
      std::memcpy(data + done, blob->data + offset, count);
      blob->offset += static_cast<SignedSize>(count);
      done += count;
      continue;
    }
    if (offset >= area->extent)
      break;
    const std::size_t wanted = std::min(n - done, area->extent - offset);
    const std::size_t block = offset / area->block;
    if (wanted >= DirectReadBytes && area->held[block] == 0)
    {
      if (CheckTimeLimit(&image->exception, image->filename))
        break;
      const std::size_t count = std::min(wanted, FileAreaRun * area->block);
      const SignedSize got = ReadFileBytes(area->file, data + done, count, offset);
      if (got < 0)
      {
        ThrowException(&image->exception, CorruptImageError, "UnableToReadImageData",
                       image->filename);
        break;
      }
      blob->offset += got;
      done += static_cast<std::size_t>(got);
      if (static_cast<std::size_t>(got) < count)
      {
        area->extent = offset + static_cast<std::size_t>(got);
        break;
      }
      UpdateHeldLength(blob);
      continue;
    }
    if (!LoadBlobBytes(image, offset, offset + wanted) || blob->length <= offset)
      break;
  }
  UpdateHeldLength(blob);
  if (done < n)
    blob->eof = 1;
  return done;
}

namespace
{
thread_local FileReadScope *innermost_read_scope = nullptr;
}

FileReadScope::FileReadScope(const ImageInfo *image_info)
    : image_info_(image_info), outer_(innermost_read_scope)
{
  innermost_read_scope = this;
}

FileReadScope::~FileReadScope()
{
  Close();
  innermost_read_scope = outer_;
}

SignedSize FileReadScope::Open(const char *filename, unsigned char *head, std::size_t length)
{
  Close();
  if (std::strlen(filename) >= sizeof(filename_))
    return -1;
  // Only a regular file is opened: a FIFO opened and closed again here would
  // let a writer waiting for its reader in and then fail its writes. Without
  // waiting all the same, for a name that becomes a FIFO meanwhile; a lease
  // on the file is waited for as a write waits for it.
  struct stat attributes;
  if (stat(filename, &attributes) != 0 || !S_ISREG(attributes.st_mode))
    return -1;
  const int file = OpenPastLease(AT_FDCWD, filename, O_RDONLY | O_CLOEXEC);
  if (file == -1)
    return -1;
  ssize_t n = -1;
  if (fstat(file, &attributes) == 0 && S_ISREG(attributes.st_mode))
    do
      n = pread(file, head, length, 0);
    while (n < 0 && errno == EINTR);
  if (n < 0)
  {
    close(file);
    return -1;
  }
  file_ = file;
  std::strcpy(filename_, filename);
  return n;
}

void FileReadScope::Close()
{
  if (file_ != -1)
    close(file_);
  file_ = -1;
}

int FileReadScope::Take(const ImageInfo *image_info, const char *filename)
{
  FileReadScope *scope = innermost_read_scope;
  if (scope == nullptr || scope->file_ == -1 || scope->image_info_ != image_info ||
      std::strcmp(scope->filename_, filename) != 0)
    return -1;
  const int file = scope->file_;
  scope->file_ = -1;
  return file;
}

namespace
{
thread_local BlobWriteScope *innermost_write_scope = nullptr;
}

BlobWriteScope::BlobWriteScope(const BlobInfo *blob, int file)
    : blob_(blob), file_(file), outer_(innermost_write_scope)
{
  innermost_write_scope = this;
}

BlobWriteScope::~BlobWriteScope()
{
  innermost_write_scope = outer_;
}

bool BlobWriteScope::Take(const BlobInfo *blob, int *file)
{
  const BlobWriteScope *scope = innermost_write_scope;
  if (scope == nullptr || scope->blob_ != blob)
    return false;
  // Emptied, as a name opened for writing is.
  *file = ftruncate(scope->file_, 0) == 0 && lseek(scope->file_, 0, SEEK_SET) == 0
              ? fcntl(scope->file_, F_DUPFD_CLOEXEC, 0)
              : -1;
  return true;
}

bool LoadBlobBytes(Image *image, std::size_t start, std::size_t end)
{
  BlobInfo *blob = image->blob;
  BlobFileArea *area = blob->file_area;
  if (blob->type != MemoryStream || area == nullptr)
    return true;
  end = std::min(end, area->extent);
  if (!area->pooled && end - std::min(start, end) > FileAreaRun * area->block)
  {
    // A range of more than one read is not fetched in part when it cannot
    // all be held: the blocks missing must fit under the limit together (a
    // decoder that asks for a whole file of gigabytes is told at once).
    std::uint64_t missing = 0;
    for (std::size_t block = start / area->block; block * area->block < end; block++)
      if (area->held[block] == 0)
        missing += std::min((block + 1) * area->block, area->extent) - block * area->block;
    WorkingMemoryCharge room;
    if (missing != 0 && !room.Acquire(missing))
    {
      ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                     image->filename);
      return false;
    }
  }
  bool loaded = true;
  // Bytes at or past the end of the file bring in nothing.
  for (std::size_t block = start / area->block; start < end && block * area->block < end; block++)
  {
    if (area->held[block] != 0)
      continue;
    // The run of missing blocks that one read brings in.
    std::size_t run = block + 1;
    while (run - block < FileAreaRun && run * area->block < end && area->held[run] == 0)
      run++;
    const std::size_t from = block * area->block;
    const std::size_t bytes = std::min(run * area->block, area->extent) - from;
    if (CheckTimeLimit(&image->exception, image->filename))
    {
      loaded = false;
      break;
    }
    if (!area->pooled && !area->charge.Acquire(bytes))
    {
      ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                     image->filename);
      loaded = false;
      break;
    }
    const SignedSize got = ReadFileBytes(area->file, area->area + from, bytes, from);
    if (got < 0)
    {
      if (!area->pooled)
        area->charge.Release(bytes);
      ThrowException(&image->exception, CorruptImageError, "UnableToReadImageData",
                     image->filename);
      loaded = false;
      break;
    }
    std::fill(area->held.begin() + static_cast<std::ptrdiff_t>(block),
              area->held.begin() + static_cast<std::ptrdiff_t>(run), 1);
    if (static_cast<std::size_t>(got) < bytes)
    {
      // Cut short since it was opened: the file ends here now.
      area->extent = from + static_cast<std::size_t>(got);
      end = std::min(end, area->extent);
    }
    block = run - 1;
  }
  UpdateHeldLength(blob, end);
  return loaded;
}

bool PeekBlobBytes(Image *image, std::size_t at, std::size_t count, unsigned char *bytes)
{
  BlobInfo *blob = image->blob;
  BlobFileArea *area = blob->file_area;
  std::size_t end;
  if (blob->type != MemoryStream || !CheckedAdd(at, count, &end) || end > GetBlobExtent(blob))
    return false;
  if (area == nullptr)
  {
    std::memcpy(bytes, blob->data + at, count);
    return true;
  }
  // Held blocks are copied; the rest is read where it lies.
  std::size_t done = 0;
  while (done < count)
  {
    const std::size_t offset = at + done;
    const std::size_t block = offset / area->block;
    const std::size_t piece = std::min(count - done, (block + 1) * area->block - offset);
    if (area->held[block] != 0)
      std::memcpy(bytes + done, area->area + offset, piece);
    else
    {
      if (CheckTimeLimit(&image->exception, image->filename))
        return false;
      const SignedSize got = ReadFileBytes(area->file, bytes + done, piece, offset);
      if (got < 0)
      {
        ThrowException(&image->exception, CorruptImageError, "UnableToReadImageData",
                       image->filename);
        return false;
      }
      if (static_cast<std::size_t>(got) < piece)
        return false;
    }
    done += piece;
  }
  return true;
}

void DiscardBlobBytes(Image *image, std::size_t position)
{
  BlobInfo *blob = image->blob;
  if (blob->type != MemoryStream || blob->file_area == nullptr)
    return;
  DiscardHeldBlocks(blob->file_area, position);
  UpdateHeldLength(blob);
}

std::uint64_t GetBlobFileBytesRead()
{
  return file_bytes_read.load(std::memory_order_relaxed);
}

std::size_t GetBlobExtent(const BlobInfo *blob)
{
  return blob->file_area != nullptr ? blob->file_area->extent : blob->length;
}

void *MapBlob(int file, MapMode mode, SignedSize offset, std::size_t length)
{
  if (file == -1 || offset < 0)
    return nullptr;
  int protection = PROT_READ, sharing = MAP_PRIVATE;
  if (mode == WriteMode)
  {
    protection = PROT_WRITE;
    sharing = MAP_SHARED;
  }
  else if (mode == IOMode)
  {
    protection = PROT_READ | PROT_WRITE;
    sharing = MAP_SHARED;
  }
  void *map = mmap(nullptr, length, protection, sharing, file, static_cast<off_t>(offset));
  return map == MAP_FAILED ? nullptr : map;
}

bool UnmapBlob(void *map, std::size_t length)
{
  return munmap(map, length) == 0;
}
