// Owners of the library's records for C++ code inside the library and in its
// tests: images, options, frame lists, exception records and temporary files
// freed by their own destroy functions at scope end.
#ifndef QUARLE_HANDLES_H
#define QUARLE_HANDLES_H

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "quarle/error.h"
#include "quarle/image.h"
#include "quarle/list.h"
#include "quarle/resource.h"
#include "quarle/base_types.h"
#include "quarle/utility.h"

struct ImageDestroyer
{
  void operator()(Image *image) const { DestroyImage(image); }
};
struct ImageInfoDestroyer
{
  void operator()(ImageInfo *image_info) const { DestroyImageInfo(image_info); }
};
struct ImageListDestroyer
{
  void operator()(Image *images) const { DestroyImageList(images); }
};

// One frame (DestroyImage: the frames linked to it stay).
using ImagePtr = std::unique_ptr<Image, ImageDestroyer>;
// One set of options.
using ImageInfoPtr = std::unique_ptr<ImageInfo, ImageInfoDestroyer>;
// A whole frame list, given by any of its frames.
using ImageListPtr = std::unique_ptr<Image, ImageListDestroyer>;

// An exception record, initialised here and destroyed at scope end.
class ScopedException
{
public:
  ScopedException() { InitializeExceptionInfo(&record); }
  ~ScopedException() { DestroyExceptionInfo(&record); }
  ScopedException(const ScopedException &) = delete;
  ScopedException &operator=(const ScopedException &) = delete;

  ExceptionInfo *get() { return &record; }
  const ExceptionInfo *get() const { return &record; }
  // The recorded reason and description, empty when there is none.
  std::string reason() const { return record.reason != nullptr ? record.reason : ""; }
  std::string description() const
  {
    return record.description != nullptr ? record.description : "";
  }

  ExceptionInfo record;
};

// A temporary file of the resource module, relinquished (deleted and no longer
// counted) at scope end. Empty until Create or Adopt gives it a file.
class TemporaryFile
{
public:
  TemporaryFile() { path_[0] = '\0'; }
  ~TemporaryFile() { Relinquish(); }
  TemporaryFile(const TemporaryFile &) = delete;
  TemporaryFile &operator=(const TemporaryFile &) = delete;

  // Makes a new, empty temporary file (relinquishing the one held) and
  // returns its open descriptor, or -1 when none could be made (the file
  // limit reached, no folder); the caller closes the descriptor.
  int Create()
  {
    Relinquish();
    const int file = AcquireTemporaryFileDescriptor(path_);
    if (file == -1)
      path_[0] = '\0';
    return file;
  }
  // Takes over a temporary file the resource module made under path (the
  // one held is relinquished first, unless it is the same).
  void Adopt(const char *path)
  {
    if (std::strcmp(path, path_) == 0)
      return;
    Relinquish();
    CopyFixedText(path_, path);
  }
  // Deletes the file now; the object is empty after.
  void Relinquish()
  {
    if (path_[0] != '\0')
      RelinquishTemporaryFile(path_);
    path_[0] = '\0';
  }
  // Gives up ownership: the file stays and the object is empty.
  void Release() { path_[0] = '\0'; }

  bool empty() const { return path_[0] == '\0'; }
  const char *path() const { return path_; }

private:
  char path_[MaxTextSize];
};

#endif
