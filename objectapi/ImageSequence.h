// Sequences of image handles in standard containers (animations, montage
// pages): moving a core frame list into a container and back, and reading,
// writing, montage, morph, append and coalesce over a range of handles.
// Between calls every handle holds one frame without links; a range is linked
// into a core list only for the length of one core call.
#ifndef QUARLE_OBJECTAPI_IMAGESEQUENCE_H
#define QUARLE_OBJECTAPI_IMAGESEQUENCE_H

#include <algorithm>
#include <string>
#include <vector>

#include "objectapi/Blob.h"
#include "objectapi/Exception.h"
#include "objectapi/FunctionObjects.h"
#include "objectapi/Image.h"
#include "objectapi/Montage.h"
#include "quarle/read_write.h"
#include "quarle/fx.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/montage.h"
#include "quarle/path.h"
#include "quarle/transform.h"

namespace Quarle
{
// Appends one handle per frame of the core list to the container, which then
// owns every frame; each frame is detached from its neighbours first.
template <typename Container> void insertImages(Container *sequence, ::Image *images)
{
  // The frames not yet handed to a handle are freed if an append throws.
  ImageListPtr rest(images);
  while (rest != nullptr)
  {
    ::Image *frame = rest.release();
    ::Image *next = frame->next;
    frame->next = nullptr;
    if (next != nullptr)
      next->previous = nullptr;
    rest.reset(next);
    frame->previous = nullptr;
    sequence->push_back(Image(frame));
  }
}

// Clears the links of the core image of every handle in the range.
template <typename InputIterator> void unlinkImages(InputIterator first, InputIterator last)
{
  for (InputIterator image = first; image != last; ++image)
  {
    image->image()->previous = nullptr;
    image->image()->next = nullptr;
  }
}

// Makes each handle of the range the sole owner of its image and links the
// images in order into one core list, numbering their scenes from 0. When a
// handle cannot be made the sole owner the links already made are cleared
// before the exception passes on, so no handle is left in a half-made list.
template <typename InputIterator> void linkImages(InputIterator first, InputIterator last)
{
  ::Image *previous = nullptr;
  unsigned long scene = 0;
  for (InputIterator image = first; image != last; ++image)
  {
    try
    {
      image->modifyImage();
    }
    catch (...)
    {
      unlinkImages(first, image);
      throw;
    }
    ::Image *current = image->image();
    current->previous = previous;
    current->next = nullptr;
    if (previous != nullptr)
      previous->next = current;
    current->scene = scene++;
    previous = current;
  }
}

namespace detail
{
// Links a range for one core call and clears the links however the call ends.
template <typename InputIterator> class LinkedRange
{
public:
  LinkedRange(InputIterator first, InputIterator last) : _first(first), _last(last)
  {
    linkImages(first, last);
  }
  ~LinkedRange() { unlinkImages(_first, _last); }
  LinkedRange(const LinkedRange &) = delete;
  LinkedRange &operator=(const LinkedRange &) = delete;
  // The head of the linked list, null for an empty range.
  ::Image *head() const { return _first != _last ? _first->image() : nullptr; }

private:
  InputIterator _first;
  InputIterator _last;
};

// Handles sharing the range's images, so that a result container may be the
// input's own without its frames going away mid-call.
template <typename InputIterator>
std::vector<Image> copyRange(InputIterator first, InputIterator last)
{
  return std::vector<Image>(first, last);
}

// Runs a core list operation over a copy of the range and puts the frames it
// returns into the container in place of the container's contents.
template <typename Container, typename InputIterator, typename Operation>
void replaceWithResult(Container *sequence, InputIterator first, InputIterator last,
                       Operation operation)
{
  std::vector<Image> input = copyRange(first, last);
  ScopedException exception;
  ::Image *result;
  {
    const LinkedRange<std::vector<Image>::iterator> linked(input.begin(), input.end());
    if (linked.head() == nullptr)
      throwExceptionExplicit(OptionError, "NoImagesDefined", "the sequence is empty");
    result = operation(linked.head(), exception.get());
  }
  sequence->clear();
  if (result != nullptr)
    insertImages(sequence, result);
  throwException(exception.record);
}
} // namespace detail

// Reads every frame of the file (the library's file-name syntax) into new
// handles at the end of the container; throws what the read recorded.
template <typename Container>
void readImageSequence(Container *sequence, const std::string &imageSpec)
{
  ImageInfoPtr info(CloneImageInfo(nullptr));
  ScopedException exception;
  if (!CopyFileName(info->filename, imageSpec, exception.get()))
    throwException(exception.record);
  ::Image *images = ReadImage(info.get(), exception.get());
  info.reset();
  if (images != nullptr)
    insertImages(sequence, images);
  throwException(exception.record);
}

// Encodes the range into the blob in the first handle's format, as one file
// when adjoin is set.
template <typename InputIterator>
void writeImageSequence(InputIterator first, InputIterator last, Blob *blob, bool adjoin = true)
{
  if (first == last)
    throwExceptionExplicit(OptionError, "NoImagesDefined", "the sequence is empty");
  first->adjoin(adjoin);
  ScopedException exception;
  void *data = nullptr;
  std::size_t length = 0;
  {
    const detail::LinkedRange<InputIterator> linked(first, last);
    data = ImageToBlob(first->constImageInfo(), linked.head(), &length, exception.get());
  }
  if (data != nullptr)
    blob->updateNoCopy(data, length, Blob::CoreAllocator);
  throwException(exception.record);
  if (data == nullptr)
    throwExceptionExplicit(BlobError, "UnableToCreateBlob", first->constImage()->format);
}

// Lays the range out on montage pages, which replace the container's
// contents; the range itself is left as it was (the label goes to a copy of
// its first frame), and the container may be the range's own. A valid
// transparent colour is applied to the pages.
template <typename Container, typename InputIterator>
void montageSequence(Container *montageImages, InputIterator first, InputIterator last,
                     const Montage &options)
{
  std::vector<Image> input = detail::copyRange(first, last);
  if (input.empty())
    throwExceptionExplicit(OptionError, "NoImagesDefined", "the sequence is empty");
  MontageInfoPtr montageInfo = allocateMontageInfo();
  options.updateMontageInfo(*montageInfo);
  if (!options.label().empty())
    input.front().label(options.label());
  ScopedException exception;
  ::Image *pages;
  {
    const detail::LinkedRange<std::vector<Image>::iterator> linked(input.begin(), input.end());
    pages = MontageImageList(linked.head(), montageInfo.get(), exception.get());
  }
  montageInfo.reset();
  montageImages->clear();
  if (pages != nullptr)
    insertImages(montageImages, pages);
  throwException(exception.record);
  if (!montageImages->empty() && options.transparentColor().isValid())
    std::for_each(montageImages->begin(), montageImages->end(),
                  ApplyTransparent(options.transparentColor()));
  ScopedException frameException;
  GetImageException(input.front().image(), frameException.get());
  throwException(frameException.record);
}

// The range with frames blended in between each pair, in place of the
// container's contents.
template <typename Container, typename InputIterator>
void morphSequence(Container *morphedImages, InputIterator first, InputIterator last,
                   unsigned int frames)
{
  detail::replaceWithResult(morphedImages, first, last,
                            [frames](::Image *images, ExceptionInfo *exception)
                            { return MorphImageList(images, frames, exception); });
}

// The range side by side (stack: top to bottom) as one image in the handle;
// a failure installs a blank image.
template <typename InputIterator>
void appendSequence(Image *appendedImage, InputIterator first, InputIterator last,
                    bool stack = false)
{
  std::vector<Image> input = detail::copyRange(first, last);
  ScopedException exception;
  ::Image *result;
  {
    const detail::LinkedRange<std::vector<Image>::iterator> linked(input.begin(), input.end());
    if (linked.head() == nullptr)
      throwExceptionExplicit(OptionError, "NoImagesDefined", "the sequence is empty");
    result = AppendImageList(linked.head(), stack, exception.get());
  }
  appendedImage->replaceImage(result);
  throwException(exception.record);
}

// The frames of the range drawn over one another as an animation shows them,
// in place of the container's contents.
template <typename Container, typename InputIterator>
void coalesceSequence(Container *coalescedImages, InputIterator first, InputIterator last)
{
  detail::replaceWithResult(coalescedImages, first, last,
                            [](::Image *images, ExceptionInfo *exception)
                            { return CoalesceImageList(images, exception); });
}
} // namespace Quarle

#endif
