// The object API's counted block of bytes: copies share one holder.
#include "objectapi/Blob.h"

#include <cstring>

#include "objectapi/Exception.h"
#include "objectapi/Mutex.h"
#include "quarle/base64.h"
#include "quarle/error.h"
#include "quarle/memory.h"
#include "quarle/utility.h"

namespace Quarle
{
namespace
{
// Frees a buffer with the allocator it came from.
void freeBytes(void *data, Blob::BlobAllocator allocator)
{
  if (allocator == Blob::ArrayAllocator)
    delete[] static_cast<unsigned char *>(data);
  else
    ReleaseMemory(&data);
}
} // namespace

// The shared holder: its bytes never change once made, only its count.
class BlobRef
{
public:
  // A copy of length bytes at data; no bytes (and length 0) when data is null.
  BlobRef(const void *data, std::size_t length)
  {
    if (data != nullptr && length != 0)
    {
      unsigned char *bytes = new unsigned char[length];
      std::memcpy(bytes, data, length);
      _data = bytes;
      _length = length;
    }
  }
  // Adopts a buffer from the named allocator.
  BlobRef(void *data, std::size_t length, Blob::BlobAllocator allocator)
      : _data(data), _length(data != nullptr ? length : 0), _allocator(allocator)
  {
  }
  ~BlobRef() { freeBytes(_data, _allocator); }
  BlobRef(const BlobRef &) = delete;
  BlobRef &operator=(const BlobRef &) = delete;

  void *_data = nullptr;
  std::size_t _length = 0;
  Blob::BlobAllocator _allocator = Blob::ArrayAllocator;
  int _references = 1;
  MutexLock _mutexLock;
};

namespace
{
void share(BlobRef *ref)
{
  Lock lock(&ref->_mutexLock);
  ++ref->_references;
}

// Drops one reference; the holder is destroyed after its lock is let go.
void release(BlobRef *ref)
{
  int left;
  {
    Lock lock(&ref->_mutexLock);
    left = --ref->_references;
  }
  if (left == 0)
    delete ref;
}
} // namespace

Blob::Blob() : _blobRef(new BlobRef(nullptr, 0)) {}

Blob::Blob(const void *data, std::size_t length) : _blobRef(new BlobRef(data, length)) {}

Blob::Blob(const Blob &blob) : _blobRef(blob._blobRef)
{
  share(_blobRef);
}

Blob::~Blob()
{
  // A destructor must not throw: a lock failure becomes a warning.
  try
  {
    release(_blobRef);
  }
  catch (const Exception &e)
  {
    QuarleWarning(OptionWarning, "UnableToReleaseBlob", e.what());
  }
  _blobRef = nullptr;
}

Blob &Blob::operator=(const Blob &blob)
{
  if (this == &blob || _blobRef == blob._blobRef)
    return *this;
  share(blob._blobRef);
  BlobRef *old = _blobRef;
  _blobRef = blob._blobRef;
  release(old);
  return *this;
}

void Blob::update(const void *data, std::size_t length)
{
  // The copy is made first: data may lie inside this blob's own bytes.
  BlobRef *fresh = new BlobRef(data, length);
  BlobRef *old = _blobRef;
  _blobRef = fresh;
  release(old);
}

void Blob::updateNoCopy(void *data, std::size_t length, BlobAllocator allocator)
{
  BlobRef *fresh;
  try
  {
    fresh = new BlobRef(data, length, allocator);
  }
  catch (...)
  {
    // The buffer was handed over: free it even when no holder could be made.
    freeBytes(data, allocator);
    throw;
  }
  BlobRef *old = _blobRef;
  _blobRef = fresh;
  release(old);
}

void Blob::base64(const std::string &base64)
{
  std::size_t length = 0;
  unsigned char *decoded = Base64Decode(base64.c_str(), &length);
  if (decoded != nullptr)
    updateNoCopy(decoded, length, CoreAllocator);
}

std::string Blob::base64() const
{
  std::size_t length = 0;
  char *encoded = Base64Encode(static_cast<const unsigned char *>(data()), this->length(), &length);
  if (encoded == nullptr)
    return {};
  std::string text(encoded, length);
  ReleaseMemory(&encoded);
  return text;
}

const void *Blob::data() const
{
  return _blobRef->_data;
}

std::size_t Blob::length() const
{
  return _blobRef->_length;
}
} // namespace Quarle
