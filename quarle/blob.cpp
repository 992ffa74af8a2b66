// Blob I/O (placeholder: the record and its reference count only).
#include "quarle/blob.h"

#include <new>

void GetBlobInfo(BlobInfo *blob)
{
  *blob = BlobInfo{};
  blob->reference_count = 1;
  blob->signature = QuarleSignature;
}

BlobInfo *CloneBlobInfo(const BlobInfo *blob)
{
  BlobInfo *clone = new (std::nothrow) BlobInfo;
  if (clone == nullptr)
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed", "UnableToCloneBlobInfo");
  GetBlobInfo(clone);
  (void)blob;
  return clone;
}

BlobInfo *ReferenceBlob(BlobInfo *blob)
{
  SemaphoreLock lock(&blob->semaphore);
  blob->reference_count++;
  return blob;
}

void DestroyBlobInfo(Image *image)
{
  BlobInfo *blob = image->blob;
  if (blob == nullptr)
    return;
  {
    SemaphoreLock lock(&blob->semaphore);
    if (--blob->reference_count > 0)
      return;
  }
  DestroySemaphoreInfo(&blob->semaphore);
  delete blob;
  image->blob = nullptr;
}
