// The clipboard as one image slot shared by the threads of the process.
#include "platform/clipboard.h"

#include <mutex>

#include "quarle/colorspace.h"
#include "quarle/list.h"

namespace
{
std::mutex clipboard_lock;
[[maybe_unused]] const bool clipboard_lock_registered = RegisterLibraryLock(&clipboard_lock);
Image *clipboard_image = nullptr; // owned; null when empty

// Puts image (owned, or null) in the slot and frees what it held, outside the
// lock.
void ReplaceClipboardImage(Image *image)
{
  Image *previous;
  {
    const std::lock_guard<std::mutex> lock(clipboard_lock);
    previous = clipboard_image;
    clipboard_image = image;
  }
  if (previous != nullptr)
    DestroyImage(previous);
}
} // namespace

bool SetClipboardImage(const Image *image, ExceptionInfo *exception)
{
  if (image == nullptr)
    return false;
  if (image->columns == 0 || image->rows == 0)
  {
    ThrowException(exception, ImageError, "NegativeOrZeroImageSize", image->filename);
    return false;
  }
  Image *copy = CloneImage(image, 0, 0, true, exception);
  if (copy == nullptr)
    return false;
  // The clipboard carries RGB pixels.
  if (copy->colorspace != RGBColorspace && !TransformRGBImage(copy, copy->colorspace))
  {
    ThrowException(exception, copy->exception.severity, copy->exception.reason,
                   copy->exception.description);
    DestroyImage(copy);
    return false;
  }
  ReplaceClipboardImage(copy);
  return true;
}

Image *GetClipboardImage(ExceptionInfo *exception)
{
  const std::lock_guard<std::mutex> lock(clipboard_lock);
  if (clipboard_image == nullptr)
    return nullptr;
  return CloneImage(clipboard_image, 0, 0, true, exception);
}

void EmptyClipboard()
{
  ReplaceClipboardImage(nullptr);
}
