// The clipboard: a process-local slot holding one image, guarded by a lock.
#ifndef QUARLE_CLIPBOARD_H
#define QUARLE_CLIPBOARD_H

#include "quarle/error.h"
#include "quarle/image.h"

// Puts a copy of the image (its pixels, not the frames after it) on the
// clipboard in place of what was there. False, with the reason in exception,
// for an image without pixels ("NegativeOrZeroImageSize") or when the copy
// cannot be made; the clipboard then keeps what it held.
bool SetClipboardImage(const Image *image, ExceptionInfo *exception);
// A new copy of the clipboard's image; null when the clipboard is empty (no
// reason recorded) or the copy cannot be made (the reason in exception).
Image *GetClipboardImage(ExceptionInfo *exception);
// Empties the clipboard.
void EmptyClipboard();

#endif
