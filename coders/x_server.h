// The answers of the coders that need an X server, which the library never
// reaches: reads and writes record MissingDelegateError
// "XWindowLibraryIsNotAvailable".
#ifndef CODERS_X_SERVER_H
#define CODERS_X_SERVER_H

#include "quarle/error.h"
#include "quarle/image.h"

// Records why in exception (the file name as description); no image.
inline Image *RefuseXServerRead(const ImageInfo *image_info, ExceptionInfo *exception)
{
  ThrowException(exception, MissingDelegateError, "XWindowLibraryIsNotAvailable",
                 image_info->filename);
  return nullptr;
}

// Records why in the image's exception record; false.
inline bool RefuseXServerWrite(Image *image)
{
  if (image != nullptr)
    ThrowException(&image->exception, MissingDelegateError, "XWindowLibraryIsNotAvailable",
                   image->filename);
  return false;
}

#endif
