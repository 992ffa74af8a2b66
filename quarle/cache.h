// The pixel cache: where an image keeps its pixels (heap, disk file or mapped
// file), the region slots through which they are read and written, the virtual
// pixels outside the image, copy-on-write sharing (persistent caches: cache_persist.h).
#ifndef QUARLE_CACHE_H
#define QUARLE_CACHE_H

#include "quarle/blob.h"
#include "quarle/image_record.h"

enum CacheType
{
  UndefinedCache = 0,
  MemoryCache = 1,
  DiskCache = 2,
  MapCache = 3
};

using AcquireOnePixelFromHandler = PixelPacket (*)(const Image *image, long x, long y,
                                                   ExceptionInfo *exception);
using AcquirePixelHandler = const PixelPacket *(*)(const Image *image, long x, long y,
                                                   unsigned long columns, unsigned long rows,
                                                   ExceptionInfo *exception);
using DestroyPixelHandler = void (*)(Image *image);
using GetIndexesFromHandler = IndexPacket *(*)(const Image *image);
using GetOnePixelFromHandler = PixelPacket (*)(Image *image, long x, long y);
using GetPixelHandler = PixelPacket *(*)(Image *image, long x, long y, unsigned long columns,
                                         unsigned long rows);
using GetPixelsFromHandler = PixelPacket *(*)(const Image *image);
using SetPixelHandler = PixelPacket *(*)(Image *image, long x, long y, unsigned long columns,
                                         unsigned long rows);
using SyncPixelHandler = bool (*)(Image *image);

// The nine pixel methods every image reaches its pixels through.
struct PixelCacheMethods
{
  AcquireOnePixelFromHandler acquire_one_pixel_from_handler;
  AcquirePixelHandler acquire_pixel_handler;
  DestroyPixelHandler destroy_pixel_handler;
  GetIndexesFromHandler get_indexes_from_handler;
  GetOnePixelFromHandler get_one_pixel_from_handler;
  GetPixelHandler get_pixel_handler;
  GetPixelsFromHandler get_pixels_from_handler;
  SetPixelHandler set_pixel_handler;
  SyncPixelHandler sync_pixel_handler;
};

// One region slot: the region last bound and where its pixels are.
struct NexusInfo
{
  long x, y;
  SignedSize length;    // bytes of the staging buffer
  PixelPacket *staging; // owned; only grows
  PixelPacket *pixels;  // into the storage, or the staging buffer
  IndexPacket *indexes; // likewise, or null
  unsigned long columns, rows;
  unsigned int available;
  unsigned int in_core;   // bound straight into the storage (no copy)
  unsigned int assembled; // a read-only region with virtual pixels: never written back
};

// A thread's slots on one cache: its slot 0, the spare through which its
// reads of virtual pixels fetch the pixels of a disk cache, and the slot it
// bound last. Each record is on two lists: the cache's records and the
// thread's own. It goes when either ends, the thread or the cache.
struct ThreadRecords;
struct ThreadNexus
{
  unsigned long long thread;                  // serial number of the owning thread
  ThreadNexus *next, *previous;               // among the cache's records
  ThreadNexus *thread_next, *thread_previous; // among the thread's records
  ThreadRecords *owner; // null when made after the thread gave its records back
  CacheInfo *cache;
  const NexusInfo *last;
  NexusInfo own, spare;
};

struct CacheInfo
{
  // Slot 0 of each live thread that bound one: the slot the image's methods
  // bind belongs to the thread that binds it, so several threads may read one
  // picture. Added by each thread as it first binds, given back when the
  // thread ends or the record goes.
  ThreadNexus *thread_slots;
  NexusInfo **nexus_blocks; // slot table: blocks made as slots are handed out
  ClassType storage_class;  // at the last open; UndefinedClass: never opened
  ColorspaceType colorspace;
  CacheType type;
  unsigned long columns, rows;
  SignedSize offset;        // of the pixel area inside the cache file
  SignedSize length;        // packet size x columns x rows
  PixelPacket *pixels;      // heap block or mapped view; null for disk
  std::size_t mapped_bytes; // of a memory cache's own mapping; 0 for a heap block
  IndexPacket *indexes;     // behind the pixels when the cache keeps indexes
  VirtualPixelMethod virtual_pixel_method;
  int file; // descriptor kept open, or -1
  // The cache file is a temporary file of the library's own whose every block
  // is reserved: only such a file is mapped, since a store into a page the
  // disk has no room for, or a read of a page another process cut from a
  // file it may change, is a bus error rather than a failure with a reason.
  unsigned int reserved_file;
  char filename[MaxTextSize]; // "name[index]" of the image, for the log
  char cache_filename[MaxTextSize];
  PixelCacheMethods methods;
  long reference_count;
  SemaphoreInfo *semaphore;
  unsigned long signature;
  unsigned long nexus_count;                         // number of slots
  SignedSize memory_charge, map_charge, disk_charge; // bytes granted by the limits
  // Never 0 and never given to another record: a thread's memory of its
  // record in a cache is checked by it, so a new record at the address of a
  // freed one is never taken for it.
  unsigned long long serial;
};

// Pixel access of an image, through the image's methods. Read-only regions may
// extend past the image (virtual pixels); writable regions must lie in the cache.
// The region these bind (and GetPixels and GetIndexes give) is the calling
// thread's own: several threads may read one image (or images sharing its
// cache) at once, while a writable region stays with one thread at a time.
// Each answers null (pointers), false (flags) or the background colour
// (one-pixel calls) when it fails or the image has no such method.
const PixelPacket *AcquireImagePixels(const Image *image, long x, long y, unsigned long columns,
                                      unsigned long rows, ExceptionInfo *exception);
PixelPacket *GetImagePixels(Image *image, long x, long y, unsigned long columns,
                            unsigned long rows);
// The pixels of a region to overwrite; its indexes hold what the cache holds.
PixelPacket *SetImagePixels(Image *image, long x, long y, unsigned long columns,
                            unsigned long rows);
// True when the last writable region was committed.
[[nodiscard]] bool SyncImagePixels(Image *image);
PixelPacket *GetPixels(const Image *image);
// Indexes of the last region; null unless the image is PseudoClass or CMYK.
IndexPacket *GetIndexes(const Image *image);
PixelPacket AcquireOnePixel(const Image *image, long x, long y, ExceptionInfo *exception);
// One pixel through the writable path: it replaces the image's current region.
PixelPacket GetOnePixel(Image *image, long x, long y);
void DestroyImagePixels(Image *image);
VirtualPixelMethod GetImageVirtualPixelMethod(const Image *image);
// False when the image has no cache.
bool SetImageVirtualPixelMethod(const Image *image, VirtualPixelMethod method);
// Pixels of the region the calling thread bound most recently (the cache's
// size before any).
SignedSize GetPixelCacheArea(const Image *image);

// The record. GetCacheInfo returns a new unopened record (fatal on allocation
// failure); DestroyCacheInfo drops one reference and frees it at zero.
CacheInfo *GetCacheInfo();
void DestroyCacheInfo(CacheInfo *cache);
// The heap a record holds whatever the size of its pixels, each block with
// the allocator's header: the record, and once opened its slot table and its
// first block of slots.
SignedSize GetCacheRecordBytes();
// Adds one reference and returns cache.
CacheInfo *ReferenceCache(CacheInfo *cache);
ClassType GetCacheClass(const CacheInfo *cache);
ColorspaceType GetCacheColorspace(const CacheInfo *cache);
void SetPixelCacheMethods(CacheInfo *cache, AcquirePixelHandler acquire_pixel,
                          GetPixelHandler get_pixel, SetPixelHandler set_pixel,
                          SyncPixelHandler sync_pixel, GetPixelsFromHandler get_pixels_from,
                          GetIndexesFromHandler get_indexes_from,
                          AcquireOnePixelFromHandler acquire_one_pixel_from,
                          GetOnePixelFromHandler get_one_pixel_from,
                          DestroyPixelHandler destroy_pixel);
void ClonePixelCacheMethods(CacheInfo *destination, const CacheInfo *source);

// How the pixels of new storage start out. UnclearedPixels lets a new memory
// cache reuse a pooled block without clearing it, so it may hold the pixels of
// an earlier image: only for a caller that writes every pixel (and index)
// before the image can be read, and destroys the image when it cannot.
enum CacheFill
{
  ClearedPixels,
  UnclearedPixels
};

// (Re)opens the image's cache for its size, class and colourspace: memory when
// the limits allow, else a disk file (mapped when it may be). False with the
// reason in the image's exception.
bool OpenCache(Image *image, MapMode mode, CacheFill fill = ClearedPixels);
// Opens the fresh cache of a result image that nobody has seen yet for the
// caller to overwrite, and answers its pixel area (the indexes, when kept, are
// at cache->indexes) when that lies in memory or a mapped view, so that rows
// are written straight in. The area may hold the pixels of an earlier image:
// the caller writes or clears every pixel and index before the image is
// returned, or destroys it. Null when the cache is on disk, the image has a
// clip mask or the cache could not be opened; the caller then goes through the
// pixel methods, which open it as usual.
PixelPacket *OpenCacheForOverwrite(Image *result);
// Reopens the cache when the image's class or colourspace changed; true when
// the cache is usable.
bool RefreshPixelCache(Image *image);
// Gives the image a private copy of a shared cache; true on success.
bool ModifyCache(Image *image);
// Copies the pixels (and indexes) of source's cache into destination's opened
// cache; false with the reason in destination's exception.
[[nodiscard]] bool ClonePixelCache(const Image *source, Image *destination);

// Region slots. GetNexus claims a spare slot (0 when none is free); slot 0 is
// the calling thread's own slot of the image's methods.
unsigned long GetNexus(CacheInfo *cache);
void DestroyCacheNexus(CacheInfo *cache, unsigned long nexus);
// Binds a slot to a region; the slot's pixels, or null when a staging buffer
// cannot be had.
PixelPacket *SetCacheNexus(const Image *image, const RectangleInfo *region, unsigned long nexus);
const PixelPacket *AcquireCacheNexus(const Image *image, long x, long y, unsigned long columns,
                                     unsigned long rows, unsigned long nexus,
                                     ExceptionInfo *exception);
PixelPacket *GetCacheNexus(Image *image, long x, long y, unsigned long columns, unsigned long rows,
                           unsigned long nexus);
PixelPacket *SetCacheNexusPixels(Image *image, long x, long y, unsigned long columns,
                                 unsigned long rows, unsigned long nexus);
bool SyncCacheNexus(Image *image, unsigned long nexus);
bool ClipCacheNexus(Image *image, unsigned long nexus);
// Moves a staged region between its slot and the storage; true for a direct
// binding, false when the storage could not be read or written.
bool ReadCachePixels(CacheInfo *cache, unsigned long nexus);
bool ReadCacheIndexes(CacheInfo *cache, unsigned long nexus);
bool WriteCachePixels(CacheInfo *cache, unsigned long nexus);
bool WriteCacheIndexes(CacheInfo *cache, unsigned long nexus);
// Pointers of a slot; null for a null or never-opened record.
PixelPacket *GetNexusPixels(const CacheInfo *cache, unsigned long nexus);
IndexPacket *GetNexusIndexes(const CacheInfo *cache, unsigned long nexus);
// Makes the file at least length bytes long, reserving the blocks of what it
// adds where the file system can; true on success, else false with the
// reason in errno (a full disk: ENOSPC).
bool ExtendCache(int file, SignedSize length);

#endif
