// The in-memory image registry: one process-wide list of entries in the order
// they were made, each holding its own copy of what was stored.
#include "quarle/registry.h"

#include <cstring>
#include <new>

#include "quarle/list.h"
#include "quarle/memory.h"
#include "quarle/utility.h"

namespace
{
// Entries are appended at the tail, so a walk from here meets the oldest first. The list and
// next_id are touched with registry_semaphore held.
RegistryInfo *registry_list = nullptr;
SemaphoreInfo *registry_semaphore = nullptr;
// The variable exists to make the registration call run during static initialisation; its value is
// not read, hence maybe_unused.
[[maybe_unused]] const bool registry_semaphore_registered =
    RegisterLibraryRecord(&registry_semaphore);
// Ids are never reused, not even after the registry was emptied.
long next_id = 0;

// A copy of an entry's data, or null.
void *CopyEntryData(const RegistryInfo *entry, ExceptionInfo *exception)
{
  // Both callers reach an entry with the registry lock held and keep it until the copy is done, so
  // a delete on another thread cannot free the blob halfway. The type picks the cast, so it must
  // be the one SetQuarleRegistry stored the blob under.
  switch (entry->type)
  {
  case ImageRegistryType:
    return CloneImageList(static_cast<const Image *>(entry->blob), exception);
  case ImageInfoRegistryType:
    return CloneImageInfo(static_cast<const ImageInfo *>(entry->blob));
  default:
  {
    // An entry of length 0 still gets one byte. The copy is then not null, and GetQuarleRegistry,
    // which takes null for a failure, returns it as found.
    void *copy = AcquireMemory(entry->length != 0 ? entry->length : 1);
    if (copy == nullptr)
    {
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                     "UnableToGetFromRegistry");
      return nullptr;
    }
    if (entry->length != 0)
      std::memcpy(copy, entry->blob, entry->length);
    return copy;
  }
  }
}

// Releases the blob in the way that matches how SetQuarleRegistry made it. The neighbours' links
// are not mended here, so the entry must already be off the list or the whole list on its way out.
void FreeEntry(RegistryInfo *entry)
{
  switch (entry->type)
  {
  case ImageRegistryType:
    DestroyImageList(static_cast<Image *>(entry->blob));
    break;
  case ImageInfoRegistryType:
    DestroyImageInfo(static_cast<ImageInfo *>(entry->blob));
    break;
  default:
    ReleaseMemory(&entry->blob);
    break;
  }
  entry->signature = 0;
  delete entry;
}

// The caller holds the lock, and the result stays valid while it does, or after it has unlinked
// the entry itself.
RegistryInfo *FindLocked(long id)
{
  for (RegistryInfo *p = registry_list; p != nullptr; p = p->next)
    if (p->id == id)
      return p;
  return nullptr;
}
} // namespace

// Checks and copies the data first, without the lock, so that cloning a long image list does not
// hold up other threads. A refusal or failed copy returns -1 before an id is taken.
long SetQuarleRegistry(RegistryType type, const void *data, std::size_t length,
                       ExceptionInfo *exception)
{
  void *copy = nullptr;
  switch (type)
  {
  case ImageRegistryType:
  {
    // For the two structure types length is the size of one structure, not of the list behind it;
    // it shows that the caller was built with the same layout. The whole list is cloned below.
    if (length != sizeof(Image))
    {
      ThrowException(exception, RegistryError, "UnableToSetRegistry", "StructureSizeMismatch");
      return -1;
    }
    const auto *image = static_cast<const Image *>(data);
    if (image == nullptr || image->signature != QuarleSignature)
    {
      ThrowException(exception, RegistryError, "UnableToSetRegistry", "ImageExpected");
      return -1;
    }
    copy = CloneImageList(image, exception);
    break;
  }
  case ImageInfoRegistryType:
  {
    if (length != sizeof(ImageInfo))
    {
      ThrowException(exception, RegistryError, "UnableToSetRegistry", "StructureSizeMismatch");
      return -1;
    }
    const auto *image_info = static_cast<const ImageInfo *>(data);
    if (image_info == nullptr || image_info->signature != QuarleSignature)
    {
      ThrowException(exception, RegistryError, "UnableToSetRegistry", "ImageInfoExpected");
      return -1;
    }
    copy = CloneImageInfo(image_info);
    break;
  }
  default:
    // Null data is accepted for raw bytes when length is 0, which stores an empty entry.
    if (data == nullptr && length != 0)
      return -1;
    copy = AcquireMemory(length != 0 ? length : 1);
    if (copy != nullptr && length != 0)
      std::memcpy(copy, data, length);
    break;
  }
  if (copy == nullptr)
    return -1;
  RegistryInfo *entry = new (std::nothrow) RegistryInfo{};
  // The lines below use entry without another test, so they rely on this call not returning.
  if (entry == nullptr)
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed",
                     "UnableToAllocateRegistryInfo");
  entry->type = type;
  entry->blob = copy;
  entry->length = length;
  entry->signature = QuarleSignature;
  SemaphoreLock lock(&registry_semaphore);
  // The id is drawn under the same lock as the append, so ids rise along the list. If entry 0 is
  // stored and deleted, the next one still gets 1.
  entry->id = next_id++;
  if (registry_list == nullptr)
    registry_list = entry;
  else
  {
    RegistryInfo *last = registry_list;
    while (last->next != nullptr)
      last = last->next;
    last->next = entry;
    entry->previous = last;
  }
  // The id is read before the lock's destructor runs; after that another thread could delete the
  // entry.
  return entry->id;
}

void *GetQuarleRegistry(long id, RegistryType *type, std::size_t *length, ExceptionInfo *exception)
{
  *type = UndefinedRegistryType;
  *length = 0;
  void *copy = nullptr;
  {
    SemaphoreLock lock(&registry_semaphore);
    const RegistryInfo *entry = FindLocked(id);
    if (entry != nullptr)
    {
      *type = entry->type;
      *length = entry->length;
      // Type and length are already set here, so after a failed copy they describe the entry
      // although the result is null. Callers must test the pointer.
      copy = CopyEntryData(entry, exception);
    }
  }
  if (copy == nullptr)
  {
    char description[MaxTextSize];
    FormatString(description, "id=%ld", id);
    ThrowException(exception, RegistryError, "UnableToLocateRegistryID", description);
  }
  return copy;
}

Image *GetImageFromQuarleRegistry(const char *name, long *id, ExceptionInfo *exception)
{
  *id = -1;
  {
    SemaphoreLock lock(&registry_semaphore);
    for (const RegistryInfo *p = registry_list; p != nullptr; p = p->next)
    {
      if (p->type != ImageRegistryType)
        continue;
      const auto *image = static_cast<const Image *>(p->blob);
      if (LocaleCompare(image->filename, name) != 0)
        continue;
      *id = p->id;
      // The clone is finished before the return leaves the locked block, so the entry cannot
      // disappear while it is copied.
      return CloneImageList(image, exception);
    }
  }
  ThrowException(exception, RegistryError, "UnableToLocateImage", name);
  return nullptr;
}

bool DeleteQuarleRegistry(long id)
{
  RegistryInfo *entry;
  {
    SemaphoreLock lock(&registry_semaphore);
    entry = FindLocked(id);
    if (entry == nullptr)
      return false;
    // Without a predecessor the entry is the head, so the head moves on instead. Deleting the
    // middle one of A, B, C links A to C in both directions.
    if (entry->previous != nullptr)
      entry->previous->next = entry->next;
    else
      registry_list = entry->next;
    if (entry->next != nullptr)
      entry->next->previous = entry->previous;
  }
  // Once unlinked, the entry cannot be found by another thread, and copies in progress had to
  // finish before the lock was granted, so it can be freed outside the lock.
  FreeEntry(entry);
  return true;
}

void DestroyQuarleRegistry()
{
  {
    SemaphoreLock lock(&registry_semaphore);
    while (registry_list != nullptr)
    {
      RegistryInfo *entry = registry_list;
      // The head moves on before the entry is freed, because next is gone afterwards.
      registry_list = entry->next;
      FreeEntry(entry);
    }
  }
  // The block above ends first, so that the lock is released before it is destroyed.
  DestroySemaphoreInfo(&registry_semaphore);
}
