// The object API's counted block of bytes: copies share one holder.
#ifndef QUARLE_OBJECTAPI_BLOB_H
#define QUARLE_OBJECTAPI_BLOB_H

#include <cstddef>
#include <string>

namespace Quarle
{
class BlobRef;

class Blob
{
public:
  // How a holder's bytes were obtained, and so how they are freed.
  enum BlobAllocator
  {
    CoreAllocator = 0,  // AcquireMemory, freed with ReleaseMemory
    ArrayAllocator = 1, // array new, freed with array delete
  };

  // An empty blob: null data, length 0.
  Blob();
  // A blob with a copy of length bytes at data (empty when data is null).
  Blob(const void *data, std::size_t length);
  // Shares the other blob's bytes.
  Blob(const Blob &blob);
  virtual ~Blob();
  Blob &operator=(const Blob &blob);

  // Replaces the bytes with a copy of length bytes at data (empty when null).
  void update(const void *data, std::size_t length);
  // Takes over the buffer itself; it must come from the named allocator and
  // belongs to the blob from now on.
  void updateNoCopy(void *data, std::size_t length, BlobAllocator allocator);

  // Replaces the bytes with the decoding of Base64 text; text that is not
  // Base64 leaves the blob unchanged.
  void base64(const std::string &base64);
  // The bytes as Base64 text (RFC 2045, "=" padding, no line breaks); "" when
  // empty or when the text cannot be made.
  std::string base64() const;

  // The bytes (null when empty) and their count.
  const void *data() const;
  std::size_t length() const;

private:
  BlobRef *_blobRef;
};
} // namespace Quarle

#endif
