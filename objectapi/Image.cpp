// The object API's image handle: sharing and copy-on-write, the registry id,
// reading, writing, pixel access, the signature and the image's attributes.
#include "objectapi/Image.h"

#include <cstdint>

#include "objectapi/Exception.h"
#include "objectapi/ImageRef.h"
#include "quarle/attribute.h"
#include "quarle/cache.h"
#include "quarle/read_write.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/registry.h"
#include "quarle/signature.h"

namespace Quarle
{
const std::string borderGeometryDefault = "6x6+0+0";
const std::string frameGeometryDefault = "25x25+6+6";
const std::string raiseGeometryDefault = "6x6+0+0";

namespace
{
// Drops one handle of the holder; the last one destroys it, after its lock is
// let go.
void release(ImageRef *ref)
{
  if (ref->decrease())
    delete ref;
}

// Runs a read of a reading constructor, which ignores warnings.
template <typename Read> void ignoringWarnings(Read read)
{
  try
  {
    read();
  }
  catch (const Warning &)
  {
  }
}
} // namespace

// --------------------------------------------------------------- sharing

Image::Image() : _imgRef(new ImageRef) {}

Image::Image(const std::string &imageSpec) : Image()
{
  ignoringWarnings([&] { read(imageSpec); });
}

Image::Image(const Geometry &size, const Color &color) : Image()
{
  ignoringWarnings(
      [&]
      {
        this->size(size);
        read("xc:" + std::string(color));
      });
}

Image::Image(const Blob &blob) : Image()
{
  ignoringWarnings([&] { read(blob); });
}

Image::Image(const Blob &blob, const Geometry &size) : Image()
{
  ignoringWarnings([&] { read(blob, size); });
}

Image::Image(const Blob &blob, const Geometry &size, unsigned int depth) : Image()
{
  ignoringWarnings([&] { read(blob, size, depth); });
}

Image::Image(const Blob &blob, const Geometry &size, unsigned int depth, const std::string &tag)
    : Image()
{
  ignoringWarnings([&] { read(blob, size, depth, tag); });
}

Image::Image(const Blob &blob, const Geometry &size, const std::string &tag) : Image()
{
  ignoringWarnings([&] { read(blob, size, tag); });
}

Image::Image(unsigned int width, unsigned int height, const std::string &map, StorageType type,
             const void *pixels)
    : Image()
{
  ignoringWarnings([&] { read(width, height, map, type, pixels); });
}

Image::Image(::Image *image)
    : _imgRef(new ImageRef(image != nullptr ? image : AllocateImage(nullptr)))
{
}

Image::Image(const Image &image) : _imgRef(image._imgRef)
{
  _imgRef->increase();
}

Image::~Image()
{
  // A destructor must not throw: a lock failure becomes a warning.
  try
  {
    release(_imgRef);
  }
  catch (const Exception &e)
  {
    QuarleWarning(OptionWarning, "UnableToReleaseImage", e.what());
  }
  _imgRef = nullptr;
}

Image &Image::operator=(const Image &image)
{
  if (this == &image)
    return *this;
  // One lock at a time: the other holder's count rises first, so a holder
  // shared by both never reaches 0 in between.
  ImageRef *other = image._imgRef;
  other->increase();
  ImageRef *old = _imgRef;
  _imgRef = other;
  release(old);
  return *this;
}

void Image::modifyImage()
{
  ScopedException exception;
  ::Image *copy;
  {
    Lock lock(&_imgRef->_mutexLock);
    if (_imgRef->_references == 1)
    {
      // The registry entry was made for the content about to change.
      _imgRef->id(-1);
      return;
    }
    // Every frame is copied (their pixels stay shared inside the core until
    // one side writes); the lock keeps other handles of the holder from
    // changing the image meanwhile.
    copy = CloneImageList(_imgRef->_image, exception.get());
  }
  if (copy == nullptr)
  {
    // The handle keeps sharing the image it had.
    throwException(exception.record);
    throwExceptionExplicit(ResourceLimitError, "MemoryAllocationFailed", "UnableToCloneImage");
  }
  replaceImage(copy);
  throwException(exception.record);
}

::Image *Image::replaceImage(::Image *image)
{
  if (image != nullptr && image == constImage())
    return image;
  ::Image *replacement = image != nullptr ? image : AllocateImage(constImageInfo());
  {
    Lock lock(&_imgRef->_mutexLock);
    if (_imgRef->_references == 1)
    {
      _imgRef->id(-1);
      _imgRef->image(replacement);
      return replacement;
    }
  }
  ImageRef *fresh = new ImageRef(replacement, _imgRef->_options);
  ImageRef *old = _imgRef;
  _imgRef = fresh;
  release(old);
  return replacement;
}

void Image::installResult(::Image *result, ExceptionInfo &exception)
{
  if (result == nullptr)
  {
    throwException(exception);
    throwExceptionExplicit(ImageError, "UnableToProcessImage", constImage()->filename);
  }
  replaceImage(result);
  throwException(exception);
}

void Image::throwImageException() const
{
  throwException(const_cast<::Image *>(constImage())->exception);
}

long Image::registerId()
{
  Lock lock(&_imgRef->_mutexLock);
  if (_imgRef->_id < 0)
  {
    ScopedException exception;
    _imgRef->id(
        SetQuarleRegistry(ImageRegistryType, _imgRef->_image, sizeof(::Image), exception.get()));
    throwException(exception.record);
  }
  return _imgRef->_id;
}

void Image::unregisterId()
{
  modifyImage();
  Lock lock(&_imgRef->_mutexLock);
  _imgRef->id(-1);
}

bool Image::isValid() const
{
  return constImage()->rows != 0 && constImage()->columns != 0;
}

void Image::ownPixels()
{
  modifyImage();
  if (image()->cache != nullptr && !ModifyCache(image()))
  {
    throwImageException();
    throwExceptionExplicit(CacheError, "UnableToCloneCache", constImage()->filename);
  }
}

void Image::isValid(bool isValid)
{
  if (!isValid)
  {
    ImageRef *fresh = new ImageRef;
    ImageRef *old = _imgRef;
    _imgRef = fresh;
    release(old);
    return;
  }
  if (this->isValid())
    return;
  size(Geometry(1, 1));
  read("xc:#000000");
}

Options *Image::options()
{
  return _imgRef->_options;
}

const Options *Image::constOptions() const
{
  return _imgRef->_options;
}

::Image *Image::image()
{
  return _imgRef->_image;
}

const ::Image *Image::constImage() const
{
  return _imgRef->_image;
}

ImageInfo *Image::imageInfo()
{
  return _imgRef->_options->imageInfo();
}

const ImageInfo *Image::constImageInfo() const
{
  return _imgRef->_options->imageInfo();
}

QuantizeInfo *Image::quantizeInfo()
{
  return _imgRef->_options->quantizeInfo();
}

const QuantizeInfo *Image::constQuantizeInfo() const
{
  return _imgRef->_options->quantizeInfo();
}

// --------------------------------------------------------------- reading

void Image::installRead(::Image *image, ExceptionInfo &exception)
{
  replaceImage(image);
  // What the new image recorded belongs to this read: it joins the read's
  // record (which wins a tie of severity) and is thrown once, rather than
  // surfacing again at a later call.
  ExceptionInfo &own = this->image()->exception;
  if (own.severity != UndefinedException)
    ThrowException(&exception, own.severity, own.reason, own.description);
  DestroyExceptionInfo(&own);
  InitializeExceptionInfo(&own);
  throwException(exception);
}

void Image::read(const std::string &imageSpec)
{
  // The name goes into options of this handle's own: a shared holder is left
  // to the others before anything is stored.
  replaceImage(nullptr);
  options()->fileName(imageSpec);
  ScopedException exception;
  ::Image *image = ReadImage(constImageInfo(), exception.get());
  // Only the first frame is kept.
  DestroyImageList(SplitImageList(image));
  installRead(image, exception.record);
}

void Image::read(const Geometry &size, const std::string &imageSpec)
{
  this->size(size);
  read(imageSpec);
}

void Image::read(const Blob &blob)
{
  ScopedException exception;
  ::Image *image = BlobToImage(constImageInfo(), blob.data(), blob.length(), exception.get());
  installRead(image, exception.record);
}

void Image::read(const Blob &blob, const Geometry &size)
{
  this->size(size);
  read(blob);
}

void Image::read(const Blob &blob, const Geometry &size, unsigned int depth)
{
  this->size(size);
  this->depth(depth);
  read(blob);
}

void Image::read(const Blob &blob, const Geometry &size, unsigned int depth, const std::string &tag)
{
  this->size(size);
  this->depth(depth);
  quarle(tag);
  read(blob);
}

void Image::read(const Blob &blob, const Geometry &size, const std::string &tag)
{
  this->size(size);
  quarle(tag);
  read(blob);
}

void Image::read(unsigned int width, unsigned int height, const std::string &map, StorageType type,
                 const void *pixels)
{
  ScopedException exception;
  ::Image *image = ConstituteImage(width, height, map.c_str(), type, pixels, exception.get());
  installRead(image, exception.record);
}

void Image::ping(const std::string &imageSpec)
{
  replaceImage(nullptr);
  options()->fileName(imageSpec);
  ScopedException exception;
  ::Image *image = PingImage(constImageInfo(), exception.get());
  installRead(image, exception.record);
}

void Image::ping(const Blob &blob)
{
  ScopedException exception;
  ::Image *image = PingBlob(constImageInfo(), blob.data(), blob.length(), exception.get());
  installRead(image, exception.record);
}

// --------------------------------------------------------------- writing

void Image::write(const std::string &imageSpec)
{
  modifyImage();
  fileName(imageSpec);
  const bool written = WriteImage(constImageInfo(), image());
  throwImageException();
  if (!written)
    throwExceptionExplicit(ImageError, "UnableToWriteImage", imageSpec.c_str());
}

void Image::write(Blob *blob)
{
  modifyImage();
  ScopedException exception;
  std::size_t length = 0;
  void *data = ImageToBlob(constImageInfo(), image(), &length, exception.get());
  // The bytes go to the blob before anything is thrown: they belong to it.
  if (data != nullptr)
    blob->updateNoCopy(data, length, Blob::CoreAllocator);
  throwException(exception.record);
  throwImageException();
  if (data == nullptr)
    throwExceptionExplicit(BlobError, "UnableToCreateBlob", constImage()->format);
}

void Image::write(Blob *blob, const std::string &tag)
{
  quarle(tag);
  write(blob);
}

void Image::write(Blob *blob, const std::string &tag, unsigned int depth)
{
  quarle(tag);
  this->depth(depth);
  write(blob);
}

void Image::write(long x, long y, unsigned int columns, unsigned int rows, const std::string &map,
                  StorageType type, void *pixels)
{
  ScopedException exception;
  const bool exported = ExportImagePixels(constImage(), x, y, columns, rows, map.c_str(), type,
                                          pixels, exception.get());
  throwException(exception.record);
  if (!exported)
    throwExceptionExplicit(OptionError, "UnableToExportImagePixels", map.c_str());
}

// ----------------------------------------------------------- pixel access

const PixelPacket *Image::getConstPixels(long x, long y, unsigned int columns,
                                         unsigned int rows) const
{
  ScopedException exception;
  const PixelPacket *pixels =
      AcquireImagePixels(constImage(), x, y, columns, rows, exception.get());
  throwException(exception.record);
  return pixels;
}

const IndexPacket *Image::getConstIndexes() const
{
  const IndexPacket *indexes = GetIndexes(constImage());
  if (indexes == nullptr)
    throwImageException();
  return indexes;
}

IndexPacket *Image::getIndexes()
{
  // Pixels still shared with another image (a clone made by copy-on-write)
  // are made private first; their region is then gone and there are no
  // writable indexes to give.
  ownPixels();
  IndexPacket *indexes = GetIndexes(image());
  if (indexes == nullptr)
    throwImageException();
  return indexes;
}

PixelPacket *Image::getPixels(long x, long y, unsigned int columns, unsigned int rows)
{
  modifyImage();
  PixelPacket *pixels = GetImagePixels(image(), x, y, columns, rows);
  if (pixels == nullptr)
    throwImageException();
  return pixels;
}

PixelPacket *Image::setPixels(long x, long y, unsigned int columns, unsigned int rows)
{
  modifyImage();
  PixelPacket *pixels = SetImagePixels(image(), x, y, columns, rows);
  if (pixels == nullptr)
    throwImageException();
  return pixels;
}

void Image::syncPixels()
{
  const bool synced = SyncImagePixels(image());
  throwImageException();
  if (!synced)
    throwExceptionExplicit(CacheError, "UnableToSyncCache", constImage()->filename);
}

void Image::readPixels(QuantumType quantum, const unsigned char *source, std::size_t length)
{
  // As for the indexes: the region written must be one of private pixels.
  ownPixels();
  const bool imported = ImportPixelQuantum(image(), quantum, source, length);
  throwImageException();
  if (!imported)
    throwExceptionExplicit(CacheError, "UnableToImportPixels", constImage()->filename);
}

void Image::writePixels(QuantumType quantum, unsigned char *destination, std::size_t length)
{
  const bool exported =
      ExportPixelQuantum(const_cast<::Image *>(constImage()), quantum, destination, length);
  throwImageException();
  if (!exported)
    throwExceptionExplicit(CacheError, "UnableToExportPixels", constImage()->filename);
}

// -------------------------------------------------------------- signature

std::string Image::signature(bool force) const
{
  // The signature is derived from the pixels, so it may be stored in an image
  // that other handles share; the lock keeps them from computing at once.
  Lock lock(&_imgRef->_mutexLock);
  ::Image *image = _imgRef->_image;
  const ImageAttribute *attribute = force ? nullptr : GetImageAttribute(image, "Signature");
  if (force || attribute == nullptr || image->taint != 0)
  {
    if (!SignatureImage(image))
      throwException(image->exception);
    attribute = GetImageAttribute(image, "Signature");
  }
  return attribute != nullptr && attribute->value != nullptr ? attribute->value : "";
}

// ------------------------------------------------------------- comparison

bool operator==(const Image &left, const Image &right)
{
  return left.constImage()->rows == right.constImage()->rows &&
         left.constImage()->columns == right.constImage()->columns &&
         left.signature() == right.signature();
}

bool operator!=(const Image &left, const Image &right)
{
  return !(left == right);
}

bool operator<(const Image &left, const Image &right)
{
  // Areas as unsigned 32-bit products.
  const auto area = [](const Image &image)
  {
    return static_cast<std::uint32_t>(image.constImage()->rows) *
           static_cast<std::uint32_t>(image.constImage()->columns);
  };
  return area(left) < area(right);
}

bool operator>(const Image &left, const Image &right)
{
  // The larger area, as < is the smaller one: two images of one area and
  // different pixels are neither smaller nor greater than each other.
  return right < left;
}

bool operator<=(const Image &left, const Image &right)
{
  return left < right || left == right;
}

bool operator>=(const Image &left, const Image &right)
{
  return left > right || left == right;
}
} // namespace Quarle
