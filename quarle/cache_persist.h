// Persistent pixel caches: an image's pixels kept in a pixel file that
// outlives the image.
#ifndef QUARLE_CACHE_PERSIST_H
#define QUARLE_CACHE_PERSIST_H

#include "quarle/image_record.h"

// Makes the image's pixels persistent in filename at *offset (attach: reads an
// existing file), and advances *offset past them; false on failure.
[[nodiscard]] bool PersistCache(Image *image, const char *filename, bool attach, SignedSize *offset,
                                ExceptionInfo *exception);

#endif
