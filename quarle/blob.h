// Blob I/O: the byte stream behind an image.
#ifndef QUARLE_BLOB_H
#define QUARLE_BLOB_H

#include "quarle/image.h"

struct BlobInfo
{
  long reference_count;
  SemaphoreInfo *semaphore;
  unsigned long signature;
};

void GetBlobInfo(BlobInfo *blob);
// A new record copied from blob (or fresh for null); fatal on allocation failure.
BlobInfo *CloneBlobInfo(const BlobInfo *blob);
BlobInfo *ReferenceBlob(BlobInfo *blob);
// Drops one reference of the image's blob; frees it at zero and nulls image->blob.
void DestroyBlobInfo(Image *image);

#endif
