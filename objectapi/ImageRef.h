// The counted holder that handles of one image share: the core frame list,
// its options and its registry id.
#ifndef QUARLE_OBJECTAPI_IMAGEREF_H
#define QUARLE_OBJECTAPI_IMAGEREF_H

#include "objectapi/Mutex.h"
#include "objectapi/Options.h"
#include "quarle/image.h"

namespace Quarle
{
class Image;

// One per distinct core image. Its count and id change only while its lock is
// held; a holder with a count of 1 may be changed in place.
class ImageRef
{
public:
  // A blank core image with default options. Throws what the new image
  // recorded.
  ImageRef();
  // Takes over the frame list (null: none) with default options.
  explicit ImageRef(::Image *image);
  // Takes over the frame list with a copy of the options.
  ImageRef(::Image *image, const Options *options);
  // Deletes the registry entry, the whole frame list and the options.
  ~ImageRef();
  ImageRef(const ImageRef &) = delete;
  ImageRef &operator=(const ImageRef &) = delete;

  // Destroys the held list and takes over the given one.
  void image(::Image *image);
  ::Image *image() const { return _image; }
  // Deletes the held options and takes over the given ones.
  void options(Options *options);
  Options *options() const { return _options; }
  // Deletes the registry entry of the id held (when there is one) and keeps
  // the new id. Callers hold the lock.
  void id(long id);
  long id() const { return _id; }

  // Counts one more handle.
  void increase();
  // Counts one handle less; true when it was the last, and the caller then
  // deletes the holder.
  bool decrease();

private:
  friend class Image;

  ::Image *_image = nullptr;
  Options *_options = nullptr;
  long _id = -1;
  int _references = 1;
  MutexLock _mutexLock;
};
} // namespace Quarle

#endif
