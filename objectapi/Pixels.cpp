// A pixel view of an object-API image: a region slot of its own on the image's
// pixel cache, through which rectangles are read, written and committed.
#include "objectapi/Pixels.h"

#include "objectapi/Exception.h"
#include "quarle/handles.h"

namespace Quarle
{
namespace
{
// The handle's image after the handle was made the sole owner of it and of
// its pixels, with one more core reference: the view's writes then reach no
// image that another handle shares.
::Image *ownPixels(Image &image)
{
  image.ownPixels();
  return ReferenceImage(image.image());
}
} // namespace

Pixels::Pixels(Image &image) : _image(ownPixels(image))
{
  _view = OpenCacheView(_image);
  if (_view == nullptr)
  {
    // No spare region slot: the reason, when the cache gave one, else ours.
    ExceptionInfo &record = _image->exception;
    char filename[MaxTextSize];
    CopyFixedText(filename, _image->filename);
    ImagePtr release(_image);
    _image = nullptr;
    throwException(record);
    throwExceptionExplicit(CacheError, "UnableToOpenCacheView", filename);
  }
}

Pixels::~Pixels()
{
  CloseCacheView(_view);
  _view = nullptr;
  DestroyImage(_image);
  _image = nullptr;
}

void Pixels::region(long x, long y, unsigned int columns, unsigned int rows)
{
  _x = x;
  _y = y;
  _columns = columns;
  _rows = rows;
}

PixelPacket *Pixels::get(long x, long y, unsigned int columns, unsigned int rows)
{
  region(x, y, columns, rows);
  PixelPacket *pixels = GetCacheViewPixels(_view, x, y, columns, rows);
  if (pixels == nullptr)
    throwException(_image->exception);
  return pixels;
}

const PixelPacket *Pixels::getConst(long x, long y, unsigned int columns, unsigned int rows)
{
  region(x, y, columns, rows);
  ScopedException exception;
  const PixelPacket *pixels = AcquireCacheViewPixels(_view, x, y, columns, rows, exception.get());
  if (pixels == nullptr)
    throwException(exception.record);
  return pixels;
}

PixelPacket *Pixels::set(long x, long y, unsigned int columns, unsigned int rows)
{
  region(x, y, columns, rows);
  PixelPacket *pixels = SetCacheViewPixels(_view, x, y, columns, rows);
  if (pixels == nullptr)
    throwException(_image->exception);
  return pixels;
}

void Pixels::sync()
{
  if (!SyncCacheViewPixels(_view))
  {
    throwException(_image->exception);
    throwExceptionExplicit(CacheError, "UnableToSyncCache", _image->filename);
  }
}

IndexPacket *Pixels::indexes()
{
  IndexPacket *indexes = GetCacheViewIndexes(_view);
  if (indexes == nullptr)
    throwException(_image->exception);
  return indexes;
}
} // namespace Quarle
