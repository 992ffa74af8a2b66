// What the text coders share: a failure the renderer recorded in the frame
// handed to the reader's caller.
#ifndef CODERS_TEXT_IMAGE_H
#define CODERS_TEXT_IMAGE_H

#include "quarle/error.h"
#include "quarle/image.h"

// Records the frame's own exception (the renderer's reason) in exception.
inline void PassImageException(ExceptionInfo *exception, const Image *image)
{
  if (image->exception.severity != UndefinedException)
    ThrowException(exception, image->exception.severity, image->exception.reason,
                   image->exception.description);
}

#endif
