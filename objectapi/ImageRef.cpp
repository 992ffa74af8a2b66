// The counted holder that handles of one image share: the core frame list,
// its options and its registry id.
#include "objectapi/ImageRef.h"

#include <memory>

#include "objectapi/Exception.h"
#include "quarle/list.h"
#include "quarle/registry.h"

namespace Quarle
{
ImageRef::ImageRef() : _options(new Options)
{
  _image = AllocateImage(_options->imageInfo());
  // The constructor may throw below: the destructor would not run then.
  try
  {
    throwException(_image->exception);
  }
  catch (...)
  {
    DestroyImageList(_image);
    delete _options;
    throw;
  }
}

ImageRef::ImageRef(::Image *image) : _image(image)
{
  try
  {
    _options = new Options;
  }
  catch (...)
  {
    DestroyImageList(image);
    throw;
  }
}

ImageRef::ImageRef(::Image *image, const Options *options) : _image(image)
{
  try
  {
    _options = new Options(*options);
  }
  catch (...)
  {
    DestroyImageList(image);
    throw;
  }
}

ImageRef::~ImageRef()
{
  if (_id >= 0)
    (void)DeleteQuarleRegistry(_id);
  _id = -1;
  DestroyImageList(_image);
  _image = nullptr;
  delete _options;
  _options = nullptr;
}

void ImageRef::image(::Image *image)
{
  if (image == _image)
    return;
  DestroyImageList(_image);
  _image = image;
}

void ImageRef::options(Options *options)
{
  if (options == _options)
    return;
  delete _options;
  _options = options;
}

void ImageRef::increase()
{
  Lock lock(&_mutexLock);
  ++_references;
}

bool ImageRef::decrease()
{
  Lock lock(&_mutexLock);
  return --_references == 0;
}

void ImageRef::id(long id)
{
  if (_id >= 0 && _id != id)
    (void)DeleteQuarleRegistry(_id);
  _id = id;
}
} // namespace Quarle
