// The pixel signature of an image: the SHA-256 digest of its pixels.
#include "quarle/signature.h"

#include <cstring>
#include <new>
#include <vector>

#include "quarle/attribute.h"
#include "quarle/cache.h"
#include "quarle/error.h"
#include "quarle/image.h"
#include "quarle/base_types.h"
#include "quarle/utility.h"

bool SignatureImage(Image *image)
{
  // A pixel is at most five 4-byte groups, each one sample four times over.
  constexpr std::size_t bytes_per_pixel = 20;
  std::size_t row_size = 0;
  std::vector<unsigned char> row;
  bool allocated = CheckedMultiply(image->columns, bytes_per_pixel, &row_size);
  if (allocated)
  {
    try
    {
      row.resize(row_size);
    }
    catch (const std::bad_alloc &)
    {
      allocated = false;
    }
    catch (const std::length_error &)
    {
      allocated = false;
    }
  }
  if (!allocated)
  {
    SetImageAttribute(image, "signature", nullptr);
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToComputeImageSignature");
    return false;
  }
  const bool cmyk = image->colorspace == CMYKColorspace;
  SignatureInfo digest;
  InitializeSignatureInfo(&digest);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &image->exception);
    // A row that cannot be read leaves no digest: one of the rows read so
    // far would pass for the pixels' signature.
    if (p == nullptr)
    {
      if (image->exception.severity < ErrorException)
        ThrowException(&image->exception, CacheError, "UnableToGetPixelsFromCache",
                       "UnableToComputeImageSignature");
      SetImageAttribute(image, "signature", nullptr);
      return false;
    }
    const IndexPacket *indexes = GetIndexes(image);
    unsigned char *q = row.data();
    const auto put = [&q](unsigned int sample)
    {
      std::memset(q, static_cast<int>(sample), 4);
      q += 4;
    };
    for (unsigned long x = 0; x < image->columns; x++)
    {
      put(p[x].red);
      put(p[x].green);
      put(p[x].blue);
      if (!cmyk)
        put(image->matte ? p[x].opacity : 0);
      else
      {
        put(p[x].opacity);
        put(image->matte && indexes != nullptr ? indexes[x] : 0);
      }
    }
    UpdateSignature(&digest, row.data(), static_cast<std::size_t>(q - row.data()));
  }
  FinalizeSignature(&digest);
  char text[MaxTextSize];
  FormatString(
      text, "%08lx%08lx%08lx%08lx%08lx%08lx%08lx%08lx",
      static_cast<unsigned long>(digest.digest[0]), static_cast<unsigned long>(digest.digest[1]),
      static_cast<unsigned long>(digest.digest[2]), static_cast<unsigned long>(digest.digest[3]),
      static_cast<unsigned long>(digest.digest[4]), static_cast<unsigned long>(digest.digest[5]),
      static_cast<unsigned long>(digest.digest[6]), static_cast<unsigned long>(digest.digest[7]));
  // Setting a key that exists appends to it: remove the old signature first.
  SetImageAttribute(image, "signature", nullptr);
  SetImageAttribute(image, "signature", text);
  return true;
}
