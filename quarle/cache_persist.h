// Persistent pixel caches: an image's pixels kept in a pixel file that
// outlives the image.
#ifndef QUARLE_CACHE_PERSIST_H
#define QUARLE_CACHE_PERSIST_H

#include <string>

#include "quarle/image_record.h"

// Makes the image's pixels persistent in filename at *offset (attach: reads an
// existing file), and advances *offset past them; false on failure.
[[nodiscard]] bool PersistCache(Image *image, const char *filename, bool attach, SignedSize *offset,
                                ExceptionInfo *exception);

// A new pixel file written beside its final name, so that a file of that name
// stays whole until the new one is complete: PersistCache fills path(),
// Replace renames it over the name, and a file not renamed is removed when
// the object ends (or by the termination-signal handler).
class PixelFileReplacement
{
public:
  PixelFileReplacement() = default;
  ~PixelFileReplacement();
  PixelFileReplacement(const PixelFileReplacement &) = delete;
  PixelFileReplacement &operator=(const PixelFileReplacement &) = delete;

  // Creates the new file beside filename (with the permissions of a file
  // already there). False, with nothing created, when filename names
  // something other than a regular file or a file not there yet, or when its
  // folder takes no new file: the pixels then go to filename itself.
  bool Begin(const char *filename);
  // The new file's path; empty before Begin and after Replace.
  const std::string &path() const { return path_; }
  // Renames the new file over the name; false with the system's reason in
  // errno, the new file then being removed when the object ends.
  bool Replace();

private:
  std::string path_, target_;
};

#endif
