// Image lists: queries and changes of the doubly linked frames of a sequence.
#include "quarle/list.h"

#include "quarle/memory.h"

// Walks and relinks frames chained through previous and next. There is no separate head: a pointer
// to one frame stands for its whole list and null for the empty one, so the ends are found by
// walking each time. The changes take the address of the caller's frame pointer and move it only
// when the list was empty, its frame is removed or the order is reversed. Nothing here locks or
// frees a frame.
Image *NewImageList()
{
  return nullptr;
}

Image *GetFirstImageInList(const Image *image)
{
  if (image == nullptr)
    return nullptr;
  while (image->previous != nullptr)
    image = image->previous;
  return const_cast<Image *>(image);
}

Image *GetLastImageInList(const Image *image)
{
  if (image == nullptr)
    return nullptr;
  while (image->next != nullptr)
    image = image->next;
  return const_cast<Image *>(image);
}

Image *GetNextImageInList(const Image *image)
{
  return image == nullptr ? nullptr : image->next;
}

Image *GetPreviousImageInList(const Image *image)
{
  return image == nullptr ? nullptr : image->previous;
}

Image *GetImageFromList(const Image *images, long n)
{
  if (n < 0)
    return nullptr;
  Image *p = GetFirstImageInList(images);
  for (; p != nullptr && n > 0; n--)
    p = p->next;
  return p;
}

long GetImageIndexInList(const Image *image)
{
  if (image == nullptr)
    return -1;
  long index = 0;
  for (const Image *p = image->previous; p != nullptr; p = p->previous)
    index++;
  return index;
}

unsigned long GetImageListLength(const Image *images)
{
  unsigned long length = 0;
  for (const Image *p = GetFirstImageInList(images); p != nullptr; p = p->next)
    length++;
  return length;
}

Image **ImageListToArray(const Image *images, ExceptionInfo *exception)
{
  if (images == nullptr)
    return nullptr;
  const unsigned long length = GetImageListLength(images);
  std::size_t bytes;
  Image **group = nullptr;
  // The product is checked, so a length too large for the byte count leaves group null and ends in
  // the same exception as a failed allocation.
  if (CheckedMultiply(length, sizeof(Image *), &bytes))
    group = static_cast<Image **>(AcquireMemory(bytes));
  if (group == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToCreateImageGroup");
    return nullptr;
  }
  Image *p = GetFirstImageInList(images);
  for (unsigned long i = 0; i < length; i++, p = p->next)
    group[i] = p;
  return group;
}

// Joins the end of one list to the start of the other, whichever frames the two pointers name. The
// lists must be separate: joining a list to itself would make a ring, and the walks to its ends
// would not stop.
void AppendImageToList(Image **images, Image *image)
{
  if (image == nullptr)
    return;
  if (*images == nullptr)
  {
    *images = image;
    return;
  }
  Image *last = GetLastImageInList(*images);
  Image *first = GetFirstImageInList(image);
  last->next = first;
  first->previous = last;
}

void PrependImageToList(Image **images, Image *image)
{
  // With the roles swapped, the caller's list is linked behind the last frame of image's list.
  // Only the local parameter's address is passed, so *images still names the same frame.
  AppendImageToList(&image, *images);
}

void InsertImageInList(Image **images, Image *image)
{
  if (image == nullptr)
    return;
  if (*images == nullptr)
  {
    *images = image;
    return;
  }
  // With nothing after the current frame the split yields null and the image
  // simply follows it: a frame is never dropped.
  Image *rest = SplitImageList(*images);
  AppendImageToList(images, image);
  AppendImageToList(images, rest);
}

Image *RemoveFirstImageFromList(Image **images)
{
  Image *first = GetFirstImageInList(*images);
  if (first == nullptr)
    return nullptr;
  // A caller's pointer on another frame stays where it is; in a list of one frame it becomes null.
  if (*images == first)
    *images = first->next;
  if (first->next != nullptr)
    first->next->previous = nullptr;
  first->next = nullptr;
  return first;
}

Image *RemoveLastImageFromList(Image **images)
{
  Image *last = GetLastImageInList(*images);
  if (last == nullptr)
    return nullptr;
  if (*images == last)
    *images = last->previous;
  if (last->previous != nullptr)
    last->previous->next = nullptr;
  last->previous = nullptr;
  return last;
}

void ReverseImageList(Image **images)
{
  if (*images == nullptr)
    return;
  Image *last = GetLastImageInList(*images);
  for (Image *p = last; p != nullptr;)
  {
    // Saved first because the swap overwrites it. Walking from the old last frame, A-B-C becomes
    // C-B-A and *images ends on C.
    Image *previous = p->previous;
    p->previous = p->next;
    p->next = previous;
    p = previous;
  }
  *images = last;
}

Image *SplitImageList(Image *image)
{
  if (image == nullptr || image->next == nullptr)
    return nullptr;
  Image *rest = image->next;
  image->next = nullptr;
  rest->previous = nullptr;
  return rest;
}
