// A pixel view of an object-API image: a region slot of its own on the image's
// pixel cache, through which rectangles are read, written and committed.
#ifndef QUARLE_OBJECTAPI_PIXELS_H
#define QUARLE_OBJECTAPI_PIXELS_H

#include "objectapi/Image.h"
#include "quarle/stream.h"

namespace Quarle
{
// Writes through a view change the image of the handle it was made for (and
// of handles that copy that handle later), never an image another handle
// shared before. A view keeps the image it was opened on, also when the
// handle later takes another. One view must not be used by two threads at
// once.
class Pixels
{
public:
  // Makes the handle the sole owner of its pixels, then opens a view on them.
  explicit Pixels(Image &image);
  ~Pixels();
  Pixels(const Pixels &) = delete;
  Pixels &operator=(const Pixels &) = delete;

  // Writable pixels of a region inside the image; null (or an exception) on
  // failure.
  PixelPacket *get(long x, long y, unsigned int columns, unsigned int rows);
  // Read-only pixels of a region (outside the image: virtual pixels).
  const PixelPacket *getConst(long x, long y, unsigned int columns, unsigned int rows);
  // Write-only pixels of a region inside the image; their contents are
  // undefined until written.
  PixelPacket *set(long x, long y, unsigned int columns, unsigned int rows);
  // Commits the last region to the image.
  void sync();
  // The indexes of the last region (colormap indexes, or a CMYK image's alpha).
  IndexPacket *indexes();

  // The last region asked for, whether the request succeeded or not.
  long x() const { return _x; }
  long y() const { return _y; }
  unsigned int columns() const { return _columns; }
  unsigned int rows() const { return _rows; }

private:
  void region(long x, long y, unsigned int columns, unsigned int rows);

  // The handle's image, kept alive by a core reference rather than a handle
  // copy: a copy would make the handle shared, and its next change would
  // leave this view behind on the old image.
  ::Image *_image = nullptr;
  CacheView *_view = nullptr;
  long _x = 0;
  long _y = 0;
  unsigned int _columns = 0;
  unsigned int _rows = 0;
};
} // namespace Quarle

#endif
