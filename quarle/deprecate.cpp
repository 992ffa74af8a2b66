// Entry points kept for programs written against earlier versions.
#include "quarle/deprecate.h"
#include "quarle/blob_private.h"

#include <cstring>

#include "quarle/colorspace.h"
#include "quarle/effect.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/path.h"
#include "quarle/quantize.h"
#include "quarle/resource.h"
#include "quarle/semaphore.h"

namespace
{
// One Deprecate record: the source line stands for the entry point.
void LogDeprecated(unsigned long line, const char *text)
{
  (void)LogEvent(DeprecateEvent, "quarle/deprecate", "unknown", line, "%s", text);
}

// The frame offset places after the first of the list, or null.
Image *FrameAt(const Image *images, long offset)
{
  if (images == nullptr || offset < 0)
    return nullptr;
  // Counting starts at the head of the list, even when images points into its middle.
  Image *image = GetFirstImageInList(images);
  // Running off the end leaves null: in a list of three, offset 2 gives the last frame and offset
  // 3 gives null.
  for (long i = 0; i < offset && image != nullptr; i++)
    image = image->next;
  return image;
}
} // namespace

bool ChannelThresholdImageCompat(Image *image, const char *threshold)
{
  // The number is a constant that identifies the entry point in the log, so moving the code does
  // not change it.
  LogDeprecated(95, "last use: v5.5.3");
  return ChannelThresholdImage(image, threshold);
}

bool DeleteImageAtCompat(Image *images, long offset)
{
  LogDeprecated(129, "last use: v5.5.2");
  Image *image = FrameAt(images, offset);
  if (image == nullptr)
    return false;
  // Only the local pointer is passed on, so the caller's images keeps its old value, even if it
  // pointed at the removed frame.
  DeleteImageFromList(&image);
  return true;
}

void DestroyImageListCompat(Image *images)
{
  LogDeprecated(209, "last use: v5.4.3");
  DestroyImageList(images);
}

unsigned int ParseSizeOrPageGeometryCompat(const Image *image, const char *geometry,
                                           bool size_to_fit, RectangleInfo *region)
{
  LogDeprecated(371, "last use: v5.5.4");
  return size_to_fit ? ParseSizeGeometry(image, geometry, region)
                     : ParsePageGeometry(image, geometry, region);
}

Image *CloneImageAtCompat(const Image *images, long offset, ExceptionInfo *exception)
{
  LogDeprecated(408, "last use: v5.5.2");
  // A negative offset is turned away here and ends in the same NoSuchImage error as an offset for
  // which no frame is found.
  const Image *image = offset >= 0 ? GetImageFromList(images, offset) : nullptr;
  if (image == nullptr)
  {
    ThrowException(exception, OptionError, "NoSuchImage", nullptr);
    return nullptr;
  }
  return CloneImage(image, 0, 0, true, exception);
}

long GetImageIndexInListCompat(const Image *image)
{
  LogDeprecated(438, "last use: v5.5.2");
  return GetImageIndexInList(image);
}

unsigned long GetImageListLengthCompat(const Image *image)
{
  LogDeprecated(467, "last use: v5.5.2");
  return GetImageListLength(image);
}

unsigned int ParseMetaGeometryCompat(const char *geometry, long *x, long *y, unsigned long *width,
                                     unsigned long *height)
{
  LogDeprecated(507, "last use: v5.5.3");
  return ParseMetaGeometry(geometry, x, y, width, height);
}

Image *GetNextImageInListCompat(const Image *image)
{
  LogDeprecated(536, "last use: v5.5.2");
  return GetNextImageInList(image);
}

unsigned long CountImagesInListCompat(const Image *image)
{
  LogDeprecated(565, "last use: v5.5.2");
  // Gives the same count as GetImageListLengthCompat; only the log record tells the two apart.
  return GetImageListLength(image);
}

Image *GetPreviousImageInListCompat(const Image *image)
{
  LogDeprecated(594, "last use: v5.5.2");
  return GetPreviousImageInList(image);
}

unsigned int ParseResizeGeometryCompat(const char *geometry, long *x, long *y, unsigned long *width,
                                       unsigned long *height)
{
  LogDeprecated(708, "last use: v5.5.1");
  // Same parser as ParseMetaGeometryCompat, so both read a geometry alike.
  return ParseMetaGeometry(geometry, x, y, width, height);
}

Image *RemoveLastImageFromListCompat(Image **images)
{
  LogDeprecated(737, "last use: v5.5.2");
  return RemoveLastImageFromList(images);
}

char *GetPageGeometryCompat(const char *page_geometry)
{
  LogDeprecated(769, "last use: v5.5.1");
  return GetPageGeometry(page_geometry);
}

bool AppendImageCloneToListCompat(Image **images, const Image *image, ExceptionInfo *exception)
{
  LogDeprecated(804, "last use: v5.5.2");
  // The whole list of image is cloned, and the clone is what gets linked in, so the source list
  // stays separate. If cloning fails, *images has not been touched.
  Image *clone = CloneImageList(image, exception);
  if (clone == nullptr)
    return false;
  AppendImageToList(images, clone);
  return true;
}

bool GetImageQuantizeErrorCompat(Image *image)
{
  LogDeprecated(853, "last use: v5.5.3");
  return GetImageQuantizeError(image);
}

void SetCacheThresholdCompat(unsigned long megabytes)
{
  LogDeprecated(885, "last use: v5.5.1");
  // One old threshold sets two limits, with twice as much for mapped memory: 64 gives 64 for
  // memory and 128 for map.
  SetQuarleResourceLimit(MemoryResource, megabytes);
  SetQuarleResourceLimit(MapResource, 2 * megabytes);
}

bool InsertImageCloneAtCompat(Image **images, const Image *image, long offset,
                              ExceptionInfo *exception)
{
  LogDeprecated(929, "last use: v5.5.2");
  // The position is looked up before anything is cloned, so a bad offset returns with nothing to
  // free. An empty list has no frame at any offset and also gives false.
  Image *at = FrameAt(*images, offset);
  if (at == nullptr)
    return false;
  Image *clone = CloneImageList(image, exception);
  if (clone == nullptr)
    return false;
  // Works on the local pointer; the caller's pointer is then set to the head of the list, even if
  // it pointed further in before.
  InsertImageInList(&at, clone);
  *images = GetFirstImageInList(at);
  return true;
}

Image *RemoveFirstImageFromListCompat(Image **images)
{
  LogDeprecated(968, "last use: v5.5.2");
  return RemoveFirstImageFromList(images);
}

SignedSize GetBlobSizeCompat(const Image *image)
{
  LogDeprecated(1000, "last use: v5.4.3");
  return GetBlobSize(image);
}

// Splices a clone of the splice list in at the frame offset places from the head. Null means that
// there was no such frame or that cloning failed, and in both cases the list is unchanged. On
// success the result is the local position after the splice, not the head of the list.
Image *SpliceImageCloneAtCompat(Image *images, long offset, unsigned long length,
                                const Image *splice, ExceptionInfo *exception)
{
  LogDeprecated(1047, "last use: v5.5.2");
  Image *at = FrameAt(images, offset);
  if (at == nullptr)
    return nullptr;
  Image *clone = CloneImageList(splice, exception);
  if (clone == nullptr)
    return nullptr;
  SpliceImageIntoList(&at, length, clone);
  return at;
}

bool ReserveTemporaryFileNameCompat(char *path)
{
  LogDeprecated(1086, "last use: v5.5.6");
  if (!CreateTemporaryFileName(path))
    return false;
  // The file is made only to obtain its name. It is given up again here, and the caller receives
  // just the name in path.
  RelinquishTemporaryFile(path);
  return true;
}

bool SetImageColorspaceCompat(Image *image, ColorspaceType colorspace)
{
  LogDeprecated(1125, "last use: v5.5.6");
  return SetImageColorspace(image, colorspace);
}

bool PrependImageCloneToListCompat(Image **images, const Image *image, ExceptionInfo *exception)
{
  LogDeprecated(1160, "last use: v5.5.2");
  Image *clone = CloneImageList(image, exception);
  if (clone == nullptr)
    return false;
  PrependImageToList(images, clone);
  return true;
}

IndexPacket CheckColormapIndexCompat(Image *image, unsigned long index)
{
  LogDeprecated(1199, "last use: v5.4.4");
  // Valid indexes run from 0 to colors - 1: with 256 colors, 255 is returned as it is and 256 is
  // an error. The error result 0 is also a valid index, so only the image's exception tells the
  // two apart.
  if (index < image->colors)
    return static_cast<IndexPacket>(index);
  ThrowException(&image->exception, CorruptImageError, "InvalidColormapIndex", image->filename);
  return 0;
}

bool ExportImagePixelsCompat(const Image *image, long x, long y, unsigned long columns,
                             unsigned long rows, const char *map, StorageType type, void *pixels,
                             ExceptionInfo *exception)
{
  // From here on the entry points write no deprecation record.
  return ExportImagePixels(image, x, y, columns, rows, map, type, pixels, exception);
}

void SetIdentityAffineCompat(AffineMatrix *affine)
{
  // Clearing the whole matrix first leaves the two scales as its only nonzero members, so a point
  // maps to itself.
  std::memset(affine, 0, sizeof(*affine));
  affine->sx = 1.0;
  affine->sy = 1.0;
}

// Drops one reference and frees the blob with the last one. The blob must come from new, since it
// ends in delete, and the caller must not use its pointer afterwards unless it holds another
// reference.
void DestroyBlobInfoCompat(BlobInfo *blob)
{
  if (blob == nullptr)
    return;
  {
    // The inner block ends the lock before the semaphore is destroyed below. With a count of 2,
    // the first call leaves 1 and returns here.
    SemaphoreLock lock(&blob->semaphore);
    if (--blob->reference_count > 0)
      return;
  }
  // The kind of storage decides how the data is released, and the first match wins. Data that is
  // neither mapped nor owned is left alone, as it belongs to someone else.
  if (blob->file_area != nullptr)
    DetachBlob(blob);
  else if (blob->mapped)
    (void)UnmapBlob(blob->data, blob->length);
  else if (blob->owned)
    ReleaseMemory(&blob->data);
  // Runs while the blob still holds its target and temporary paths, which are released next.
  DiscardReplacementFile(blob);
  ReleaseMemory(&blob->target_path);
  ReleaseMemory(&blob->temporary_path);
  DestroySemaphoreInfo(&blob->semaphore);
  delete blob;
}

bool IsSceneSpecificationCompat(const char *text, bool strict)
{
  // Decides by exclusion: an x marks a size such as 100x50, and other text is not examined for
  // digits. So 0-3 passes in both modes, while 1,3 passes only when strict is false.
  if (text == nullptr || std::strpbrk(text, "xX") != nullptr)
    return false;
  return !(strict && std::strchr(text, ',') != nullptr);
}

// Compares red, green and blue as a distance in colour space; opacity plays no part.
bool FuzzyColorMatchCompat(const PixelPacket *p, const PixelPacket *q, double fuzz)
{
  if (fuzz == 0.0 && p->red == q->red && p->green == q->green && p->blue == q->blue)
    return true;
  const double dr = static_cast<double>(p->red) - q->red;
  const double dg = static_cast<double>(p->green) - q->green;
  const double db = static_cast<double>(p->blue) - q->blue;
  // Comparing squares avoids a square root, and the limit itself still matches. With fuzz 5,
  // differences of 3, 4 and 0 give 25 and match, while 3, 4 and 1 give 26 and do not.
  const double limit = fuzz * fuzz;
  // The partial sums can only grow, so a pixel already past the limit is rejected without the blue
  // term.
  if (dr * dr > limit || dr * dr + dg * dg > limit)
    return false;
  return dr * dr + dg * dg + db * db <= limit;
}
