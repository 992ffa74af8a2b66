// The image and image-info records: defaults, creation, copies, references,
// the exceptions of a sequence, the clip mask and the sample depth; the frame
// list changes that free or copy frames, and the image-relative geometry.
#include "quarle/image.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/resource.h"
#include "quarle/geometry.h"
#include "quarle/list.h"
#include "quarle/memory.h"
#include "quarle/semaphore.h"
#include "quarle/utility.h"

namespace
{
// The default colours: "#ffffffffffff", "#dfdfdfdfdfdf" and "#bdbdbdbdbdbd",
// opaque, as the colour parser reads them at 8 bits per sample.
constexpr PixelPacket kBackgroundColor = {255, 255, 255, FullyOpaque};
constexpr PixelPacket kBorderColor = {223, 223, 223, FullyOpaque};
constexpr PixelPacket kMatteColor = {189, 189, 189, FullyOpaque};

// Null stays null, so an option that was not set remains unset in the copy.
char *CloneText(const char *text)
{
  return text == nullptr ? nullptr : AcquireString(text);
}

// A private copy of length bytes, or null (also for an empty block).
unsigned char *CloneBytes(const unsigned char *data, std::size_t length)
{
  if (data == nullptr || length == 0)
    return nullptr;
  unsigned char *copy = static_cast<unsigned char *>(AcquireMemory(length));
  if (copy != nullptr)
    std::memcpy(copy, data, length);
  return copy;
}

// Copies a profile into new storage; false when that storage cannot be had.
bool CloneProfile(ProfileInfo *destination, const ProfileInfo &source)
{
  *destination = ProfileInfo{};
  // A profile of length 0 leaves the destination entirely empty, without even the name.
  if (source.length == 0)
    return true;
  destination->length = source.length;
  if (source.name != nullptr)
    destination->name = AcquireString(source.name);
  destination->info = CloneBytes(source.info, source.length);
  // A source that has a length but no block is copied as such and counts as success; only a block
  // that could not be duplicated is a failure.
  return source.info == nullptr || destination->info != nullptr;
}

// Frees what the profile holds, not the record, which is either a field of the image or an item of
// its profile array.
void DestroyProfile(ProfileInfo *profile)
{
  ReleaseMemory(&profile->name);
  ReleaseMemory(&profile->info);
  profile->length = 0;
}

// page * size / old size in signed integer arithmetic, truncated; the offset is
// kept when the old size is 0.
long ScaleOffset(long offset, unsigned long size, unsigned long old_size)
{
  if (old_size == 0)
    return offset;
  // The wide signed type holds the full product and keeps a negative offset negative when it meets
  // the unsigned sizes. An offset of -5 scaled from 100 to 50 gives -250 / 100, that is -2.
  const __int128 scaled =
      static_cast<__int128>(offset) * static_cast<__int128>(size) / static_cast<__int128>(old_size);
  return static_cast<long>(scaled);
}

// Makes the neighbours that image's previous and next fields name point back
// at it.
void LinkToNeighbours(Image *image)
{
  if (image->previous != nullptr)
    image->previous->next = image;
  if (image->next != nullptr)
    image->next->previous = image;
}

// Counts a new image record until DestroyImage, whatever the working bound:
// the record is allocated already, and a frame too many is refused by its
// coder before it asks for one.
void ChargeImageRecord()
{
  // Detach lets the count outlive this local object. DestroyImage later adopts the same number of
  // bytes and releases them.
  WorkingMemoryCharge record;
  (void)record.Force(static_cast<std::uint64_t>(GetImageRecordBytes()));
  (void)record.Detach();
}
} // namespace

void GetImageInfo(ImageInfo *image_info)
{
  // Clears every pointer without freeing it, so the record must not own any texts, attributes or
  // cache when it is passed in.
  std::memset(static_cast<void *>(image_info), 0, sizeof(*image_info));
  image_info->adjoin = 1;
  image_info->antialias = 1;
  image_info->depth = SampleDepth;
  image_info->interlace = NoInterlace;
  image_info->quality = 75;
  image_info->pointsize = 12.0;
  image_info->background_color = kBackgroundColor;
  image_info->border_color = kBorderColor;
  image_info->matte_color = kMatteColor;
  image_info->dither = 1;
  image_info->pen = PixelPacket{0, 0, 0, FullyOpaque};
  image_info->signature = QuarleSignature;
}

// Starts from the defaults, which are also the whole result for a null source, then copies field
// by field. A field added to ImageInfo has to be added here too, or clones keep its default.
ImageInfo *CloneImageInfo(const ImageInfo *image_info)
{
  ImageInfo *clone = static_cast<ImageInfo *>(AcquireMemory(sizeof(ImageInfo)));
  if (clone == nullptr)
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed", "UnableToCloneImageInfo");
  GetImageInfo(clone);
  if (image_info == nullptr)
    return clone;
  clone->compression = image_info->compression;
  clone->temporary = image_info->temporary;
  clone->adjoin = image_info->adjoin;
  clone->antialias = image_info->antialias;
  clone->subimage = image_info->subimage;
  clone->subrange = image_info->subrange;
  clone->depth = image_info->depth;
  clone->interlace = image_info->interlace;
  clone->endian = image_info->endian;
  clone->units = image_info->units;
  clone->quality = image_info->quality;
  clone->pointsize = image_info->pointsize;
  clone->fuzz = image_info->fuzz;
  clone->pen = image_info->pen;
  clone->profile = image_info->profile;
  clone->background_color = image_info->background_color;
  clone->border_color = image_info->border_color;
  clone->matte_color = image_info->matte_color;
  clone->dither = image_info->dither;
  clone->monochrome = image_info->monochrome;
  clone->colors = image_info->colors;
  clone->colorspace = image_info->colorspace;
  clone->type = image_info->type;
  clone->preview_type = image_info->preview_type;
  clone->group = image_info->group;
  clone->ping = image_info->ping;
  clone->verbose = image_info->verbose;
  // The client data, stream, file and blob are taken over as they are; DestroyImageInfo does not
  // release them, so they stay with whoever supplied them.
  clone->client_data = image_info->client_data;
  clone->stream = image_info->stream;
  clone->file = image_info->file;
  clone->blob = image_info->blob;
  clone->length = image_info->length;
  clone->signature = image_info->signature;
  // The texts are duplicated because DestroyImageInfo frees them with each record; sharing them
  // would free them twice.
  clone->size = CloneText(image_info->size);
  clone->extract = CloneText(image_info->extract);
  clone->scenes = CloneText(image_info->scenes);
  clone->page = CloneText(image_info->page);
  clone->sampling_factor = CloneText(image_info->sampling_factor);
  clone->server_name = CloneText(image_info->server_name);
  clone->font = CloneText(image_info->font);
  clone->texture = CloneText(image_info->texture);
  clone->density = CloneText(image_info->density);
  clone->view = CloneText(image_info->view);
  clone->authenticate = CloneText(image_info->authenticate);
  // The attributes hang on an image record of their own, so CloneImage copies them: orphaned, and
  // at size 0 by 0, which means unchanged.
  if (image_info->attributes != nullptr)
  {
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    clone->attributes = CloneImage(image_info->attributes, 0, 0, true, &exception);
    DestroyExceptionInfo(&exception);
  }
  if (image_info->cache != nullptr)
    clone->cache = ReferenceCache(image_info->cache);
  CopyFixedText(clone->format, image_info->format);
  CopyFixedText(clone->unique, image_info->unique);
  CopyFixedText(clone->zero, image_info->zero);
  CopyFixedText(clone->filename, image_info->filename);
  // These two come from the source's subimage and subrange, not from its own scene and
  // number_scenes.
  clone->scene = image_info->subimage;
  clone->number_scenes = image_info->subrange;
  return clone;
}

void DestroyImageInfo(ImageInfo *image_info)
{
  if (image_info == nullptr)
    return;
  // The same texts that CloneImageInfo duplicates; a new text field must be added in both places.
  for (char **text :
       {&image_info->size, &image_info->extract, &image_info->scenes, &image_info->page,
        &image_info->sampling_factor, &image_info->server_name, &image_info->font,
        &image_info->texture, &image_info->density, &image_info->view, &image_info->authenticate})
    ReleaseMemory(text);
  if (image_info->attributes != nullptr)
    DestroyImage(image_info->attributes);
  if (image_info->cache != nullptr)
    DestroyCacheInfo(image_info->cache);
  image_info->signature = 0;
  ReleaseMemory(&image_info);
}

// Fills in a complete default image first, which is the result for a null image_info, then lets
// the settings override it. The cache and blob must exist before that second part, which writes to
// both.
Image *AllocateImage(const ImageInfo *image_info)
{
  Image *image = static_cast<Image *>(AcquireMemory(sizeof(Image)));
  if (image == nullptr)
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed", "UnableToAllocateImage");
  std::memset(static_cast<void *>(image), 0, sizeof(*image));
  ChargeImageRecord();
  image->storage_class = DirectClass;
  image->colorspace = RGBColorspace;
  image->depth = SampleDepth;
  image->background_color = kBackgroundColor;
  image->border_color = kBorderColor;
  image->matte_color = kMatteColor;
  image->units = PixelsPerInchResolution;
  image->x_resolution = 72.0;
  image->y_resolution = 72.0;
  image->blur = 1.0;
  image->interlace = NoInterlace;
  image->compose = OverComposite;
  CopyFixedText(image->format, "QIFF");
  InitializeTimerInfo(&image->timer);
  image->cache = GetCacheInfo();
  image->blob = CloneBlobInfo(nullptr);
  InitializeExceptionInfo(&image->exception);
  image->reference_count = 1;
  image->signature = QuarleSignature;
  if (image_info == nullptr)
    return image;
  if (image_info->file != nullptr)
    image->blob->exempt = 1;
  CopyFixedText(image->filename, image_info->filename);
  CopyFixedText(image->read_filename, image_info->filename);
  CopyFixedText(image->format, image_info->format);
  if (image_info->size != nullptr)
  {
    // Raw formats: the size text gives the frame's size and, as x, the bytes
    // to skip before the raster.
    ParseAbsoluteGeometry(image_info->size, &image->tile_info);
    // A size of "640x480+128" gives 640 columns, 480 rows and an offset of 128 bytes.
    image->columns = image->tile_info.width;
    image->rows = image->tile_info.height;
    image->offset = image->tile_info.x;
  }
  if (image_info->extract != nullptr)
  {
    // The frame takes the extract's size; the tile keeps the full size.
    ParseAbsoluteGeometry(image_info->extract, &image->tile_info);
    // With size 640x480 and extract 100x50, the parse puts 100x50 into the tile and the swap
    // leaves a frame of 100x50 and a tile of 640x480. The byte offset was taken from the size text
    // before the tile was overwritten.
    std::swap(image->columns, image->tile_info.width);
    std::swap(image->rows, image->tile_info.height);
  }
  image->compression = image_info->compression;
  image->interlace = image_info->interlace;
  image->units = image_info->units;
  if (image_info->density != nullptr)
  {
    GeometryInfo geometry = {};
    const unsigned int flags = ParseGeometry(image_info->density, &geometry);
    image->x_resolution = geometry.rho;
    // One number serves both directions: "300" gives 300 by 300, while "300x150" gives 300 by 150.
    image->y_resolution = (flags & HeightValue) != 0 ? geometry.sigma : geometry.rho;
  }
  if (image_info->page != nullptr)
  {
    // The tile rectangle is the starting value of the page, which the page text is then parsed
    // over.
    image->page = image->tile_info;
    char *page = GetPageGeometry(image_info->page);
    if (page != nullptr)
      ParseAbsoluteGeometry(page, &image->page);
    ReleaseMemory(&page);
  }
  image->depth = static_cast<unsigned int>(image_info->depth);
  image->background_color = image_info->background_color;
  image->border_color = image_info->border_color;
  image->matte_color = image_info->matte_color;
  image->client_data = image_info->client_data;
  if (image_info->cache != nullptr)
    ClonePixelCacheMethods(image->cache, image_info->cache);
  return image;
}

// Image should be the last frame of its list: its next field is overwritten without regard to a
// frame already there.
void AllocateNextImage(const ImageInfo *image_info, Image *image)
{
  image->next = AllocateImage(image_info);
  Image *next = image->next;
  if (next == nullptr)
    return;
  CopyFixedText(next->filename, image_info != nullptr ? image_info->filename : image->filename);
  // AllocateImage gave the new frame a blob of its own; it is dropped for a reference to the
  // current frame's, so that the whole sequence works on one blob.
  DestroyBlobInfo(next);
  next->blob = ReferenceBlob(image->blob);
  next->scene = image->scene + 1;
  next->previous = image;
}

bool AllocateImageColormap(Image *image, unsigned long colors)
{
  image->storage_class = PseudoClass;
  image->colors = static_cast<unsigned int>(colors > 256 ? 256 : colors);
  // An existing colormap is resized rather than leaked, and the loop below overwrites all its
  // entries.
  ResizeMemory(&image->colormap, image->colors * sizeof(PixelPacket));
  if (image->colormap == nullptr)
    return false;
  // Even steps of 255 / (n - 1) from black; a request above 256 entries gives
  // a step of 0, as the step follows the requested count.
  const long long span = static_cast<long long>(colors) - 1;
  // The lower bound of 1 avoids a division by zero for a single colour, which comes out black. Two
  // colours step by 255, 4 by 85 and 16 by 17; for 3 the step is 127, so the last level is 254
  // rather than 255.
  const unsigned long step = 255 / static_cast<unsigned long>(span > 1 ? span : 1);
  for (unsigned int i = 0; i < image->colors; i++)
  {
    const Quantum level = static_cast<Quantum>(i * step);
    image->colormap[i] = PixelPacket{level, level, level, FullyOpaque};
  }
  return true;
}

// Charged by ChargeImageRecord and released by DestroyImage, so the value must be the same at both
// times or the working-memory count drifts.
SignedSize GetImageRecordBytes()
{
  // A frame of one pixel holds all of these (about 16 KB), so a file that
  // names one tiny layer or frame thousands of times is bounded by what its
  // frames really take.
  return static_cast<SignedSize>(sizeof(Image) + sizeof(BlobInfo) + sizeof(SemaphoreInfo) +
                                 3 * HeapBlockOverhead) +
         GetCacheRecordBytes();
}

// With columns and rows both 0 the clone keeps the size and shares the pixel cache; otherwise it
// gets the new size and a fresh cache without the source's pixels. An orphan has its own blob and
// no neighbours; a clone that is not shares the blob and takes the source's position in the list.
Image *CloneImage(const Image *image, unsigned long columns, unsigned long rows, bool orphan,
                  ExceptionInfo *exception)
{
  Image *clone = static_cast<Image *>(AcquireMemory(sizeof(Image)));
  if (clone == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", "UnableToCloneImage");
    return nullptr;
  }
  ChargeImageRecord();
  // Every scalar field, the three fixed texts and the settings are copied at
  // once; what the clone owns is then made anew below.
  std::memcpy(static_cast<void *>(clone), static_cast<const void *>(image), sizeof(*clone));
  // The copied number is the source's charge; keeping it would release those bytes twice.
  // ChargeImageMetadata sets up the clone's own at the end.
  clone->metadata_charge = 0;
  clone->colors = 0;
  // The byte copy left pointers to the source's storage. All of them are cleared before any step
  // that can fail, because the failure path calls DestroyImage on the clone and would otherwise
  // free what the source still uses.
  clone->colormap = nullptr;
  clone->color_profile = ProfileInfo{};
  clone->iptc_profile = ProfileInfo{};
  clone->generic_profile = nullptr;
  clone->generic_profiles = 0;
  clone->montage = nullptr;
  clone->directory = nullptr;
  // Not filled in again below, and neither is ascii85: a clone starts without them.
  clone->geometry = nullptr;
  clone->clip_mask = nullptr;
  clone->cache = nullptr;
  clone->attributes = nullptr;
  clone->ascii85 = nullptr;
  clone->blob = nullptr;
  clone->semaphore = nullptr;
  clone->previous = nullptr;
  clone->next = nullptr;
  // The clone has one holder, however many the source had.
  clone->reference_count = 1;
  clone->signature = QuarleSignature;
  InitializeTimerInfo(&clone->timer);
  // Drops the copied pointers to the source's exception texts; an exception that is set is then
  // recorded anew, so that each image owns its texts.
  InitializeExceptionInfo(&clone->exception);
  if (image->exception.severity != UndefinedException)
    ThrowException(&clone->exception, image->exception.severity, image->exception.reason,
                   image->exception.description);
  clone->blob = orphan ? CloneBlobInfo(nullptr) : ReferenceBlob(image->blob);

  // Once this turns false the later copying steps are skipped, and one place at the end cleans up
  // and reports.
  bool ok = true;
  if (image->colormap != nullptr)
  {
    clone->colormap = reinterpret_cast<PixelPacket *>(
        CloneBytes(reinterpret_cast<const unsigned char *>(image->colormap),
                   image->colors * sizeof(PixelPacket)));
    clone->colors = clone->colormap != nullptr ? image->colors : 0;
    // CloneBytes also answers null for zero bytes, so a missing copy is a failure only when there
    // were colours to copy.
    ok = clone->colormap != nullptr || image->colors == 0;
  }
  ok = ok && CloneProfile(&clone->color_profile, image->color_profile) &&
       CloneProfile(&clone->iptc_profile, image->iptc_profile);
  if (ok && image->generic_profiles != 0 && image->generic_profile != nullptr)
  {
    std::size_t bytes;
    // When the byte count would overflow nothing is allocated, the pointer stays null and the
    // clone fails like any other shortage.
    if (CheckedMultiply(image->generic_profiles, sizeof(ProfileInfo), &bytes))
      clone->generic_profile = static_cast<ProfileInfo *>(AcquireMemory(bytes));
    ok = clone->generic_profile != nullptr;
    if (ok)
    {
      // The array is zeroed and its length set before the loop, so that after a failure halfway
      // DestroyImage frees the finished profiles and finds null pointers in the rest.
      std::memset(static_cast<void *>(clone->generic_profile), 0, bytes);
      clone->generic_profiles = image->generic_profiles;
      for (unsigned long i = 0; ok && i < image->generic_profiles; i++)
      {
        const ProfileInfo &source = image->generic_profile[i];
        ProfileInfo &copy = clone->generic_profile[i];
        // Done by hand rather than with CloneProfile, which would drop the name of a profile of
        // length 0.
        copy.length = source.length;
        copy.name = CloneText(source.name);
        copy.info = CloneBytes(source.info, source.length);
        ok = source.info == nullptr || source.length == 0 || copy.info != nullptr;
      }
    }
  }
  ok = ok && CloneImageAttributes(clone, image);
  // The montage, directory and clip mask are carried over only at unchanged size; SetImageClipMask
  // requires a mask to match its image's dimensions.
  if (ok && columns == 0 && rows == 0)
  {
    clone->montage = CloneText(image->montage);
    clone->directory = CloneText(image->directory);
    if (image->clip_mask != nullptr)
    {
      clone->clip_mask = CloneImage(image->clip_mask, 0, 0, true, exception);
      ok = clone->clip_mask != nullptr;
    }
    // Takes a reference to the source's pixels instead of copying them here.
    clone->cache = ReferenceCache(image->cache);
  }
  else if (ok)
  {
    clone->page.width = columns;
    clone->page.height = rows;
    // The page offset shrinks or grows with the frame: 20 in an image 200 columns wide becomes 10
    // in a clone of 100.
    clone->page.x = ScaleOffset(image->page.x, columns, image->columns);
    clone->page.y = ScaleOffset(image->page.y, rows, image->rows);
    clone->columns = columns;
    clone->rows = rows;
    clone->cache = GetCacheInfo();
  }
  if (!ok)
  {
    DestroyImage(clone);
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", "UnableToCloneImage");
    return nullptr;
  }
  // The copies are held in any case: the clone is charged for them.
  (void)ChargeImageMetadata(clone);
  // Linking comes last, after every step that can fail, so that no neighbour is left pointing at a
  // clone that was destroyed. The neighbours now lead to the clone, although the source's own
  // links still name them.
  if (!orphan)
  {
    clone->previous = image->previous;
    clone->next = image->next;
    LinkToNeighbours(clone);
  }
  return clone;
}

// Gives up one reference, and only the last holder's call goes on to free the image. A caller must
// not use its pointer afterwards, as it cannot tell whether others remain.
void DestroyImage(Image *image)
{
  if (image == nullptr)
    return;
  {
    // The block ends the lock before the semaphore is destroyed further down.
    SemaphoreLock lock(&image->semaphore);
    if (--image->reference_count > 0)
      return;
  }
  DestroyImagePixels(image);
  if (image->clip_mask != nullptr)
    DestroyImage(image->clip_mask);
  ReleaseMemory(&image->montage);
  ReleaseMemory(&image->directory);
  ReleaseMemory(&image->geometry);
  ReleaseMemory(&image->colormap);
  DestroyProfile(&image->color_profile);
  DestroyProfile(&image->iptc_profile);
  if (image->generic_profile != nullptr)
  {
    for (unsigned long i = 0; i < image->generic_profiles; i++)
      DestroyProfile(&image->generic_profile[i]);
    ReleaseMemory(&image->generic_profile);
  }
  DestroyImageAttributes(image);
  DestroyExceptionInfo(&image->exception);
  ReleaseMemory(&image->ascii85);
  DestroyBlobInfo(image);
  DestroySemaphoreInfo(&image->semaphore);
  image->signature = 0;
  // Has to come before the record is released, since the amount is read from it. The charge for
  // the record itself needs no field of the image and follows its release.
  WorkingMemoryCharge::Adopt(static_cast<std::uint64_t>(image->metadata_charge)).Release();
  ReleaseMemory(&image);
  WorkingMemoryCharge::Adopt(static_cast<std::uint64_t>(GetImageRecordBytes())).Release();
}

// Each call must be matched by one DestroyImage. ModifyImage uses the count to decide whether a
// change would be seen by others.
Image *ReferenceImage(Image *image)
{
  SemaphoreLock lock(&image->semaphore);
  image->reference_count++;
  return image;
}

// Call this before changing an image that may be shared. A sole holder keeps the image as it is;
// with a count of 3, the caller moves to a clone with a count of 1 and the original goes on with
// 2.
void ModifyImage(Image **image, ExceptionInfo *exception)
{
  long references;
  {
    SemaphoreLock lock(&(*image)->semaphore);
    references = (*image)->reference_count;
  }
  if (references < 2)
    return;
  // Orphaned, so the clone has no list neighbours even when the shared image had some.
  Image *clone = CloneImage(*image, 0, 0, true, exception);
  {
    SemaphoreLock lock(&(*image)->semaphore);
    (*image)->reference_count--;
  }
  *image = clone;
}

// Looks from the given frame onward, not at earlier ones, and raises only what is more severe than
// exception already holds. With severities 300, 400 and 400 the second frame's text is kept, as an
// equal one does not replace it.
void GetImageException(Image *image, ExceptionInfo *exception)
{
  for (Image *p = image; p != nullptr; p = p->next)
  {
    if (p->exception.severity == UndefinedException)
      continue;
    if (p->exception.severity > exception->severity)
      ThrowSystemException(exception, p->exception.severity, p->exception.reason,
                           p->exception.description, p->exception.error_number);
    // Cleared even when it was not the one passed on, so a second call does not report it again.
    p->exception.severity = UndefinedException;
  }
}

ExceptionType CatchImageException(Image *image)
{
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  GetImageException(image, &exception);
  CatchException(&exception);
  // Saved before the local record is destroyed.
  const ExceptionType severity = exception.severity;
  DestroyExceptionInfo(&exception);
  return severity;
}

// A sequence also counts as changed when a later frame has another format or file name than the
// first, as happens when frames of several files are joined. A null image gives false.
bool IsTaintImage(const Image *image)
{
  for (const Image *p = image; p != nullptr; p = p->next)
  {
    if (p->taint != 0)
      return true;
    if (LocaleCompare(p->format, image->format) != 0 ||
        LocaleCompare(p->filename, image->filename) != 0)
      return true;
  }
  return false;
}

bool SetImageClipMask(Image *image, const Image *clip_mask)
{
  // The sizes are compared before the old mask is touched, so that a mask of the wrong size does
  // not cost the image the one it has.
  if (clip_mask != nullptr &&
      (clip_mask->columns != image->columns || clip_mask->rows != image->rows))
    ThrowBinaryException(&image->exception, ImageError, "UnableToSetImageClipMask",
                         "ImageSizeDiffers");
  if (image->clip_mask != nullptr)
    DestroyImage(image->clip_mask);
  image->clip_mask = nullptr;
  // A null mask is the way to remove the current one, and counts as success.
  if (clip_mask == nullptr)
    return true;
  // The image owns this clone and frees it in DestroyImage; the caller keeps its own mask.
  image->clip_mask = CloneImage(clip_mask, 0, 0, true, &image->exception);
  return image->clip_mask != nullptr;
}

// The same answer for every image, whatever its depth field says.
unsigned long GetImageDepth(const Image *)
{
  return SampleDepth;
}

bool DisplayImages(const ImageInfo *, Image *image)
{
  // Without an image there is nowhere to record the error; the answer is false either way.
  if (image != nullptr)
    ThrowException(&image->exception, MissingDelegateError, "XWindowLibraryIsNotAvailable",
                   image->filename);
  return false;
}

bool DisplayAnimation(const ImageInfo *image_info, Image *image)
{
  return DisplayImages(image_info, image);
}

// Frame lists.

void DeleteImageFromList(Image **images)
{
  Image *image = *images;
  if (image == nullptr)
    return;
  if (image->previous != nullptr)
    image->previous->next = image->next;
  if (image->next != nullptr)
    image->next->previous = image->previous;
  *images = image->next != nullptr ? image->next : image->previous;
  // The links are cleared first because DestroyImage may leave the image alive for another holder,
  // and it should then no longer point into this list. The caller's pointer has already moved to
  // the next frame, else the previous one, or to null after the last.
  image->previous = nullptr;
  image->next = nullptr;
  DestroyImage(image);
}

void ReplaceImageInList(Image **images, Image *image)
{
  Image *current = *images;
  if (current == nullptr || image == nullptr || image == current)
    return;
  // Overwrites the links of image, which must therefore not be part of another list. Replacing a
  // frame with itself was excluded above, as the frame would be destroyed while still in use.
  image->previous = current->previous;
  image->next = current->next;
  LinkToNeighbours(image);
  current->previous = nullptr;
  current->next = nullptr;
  DestroyImage(current);
  *images = image;
}

void SpliceImageIntoList(Image **images, unsigned long length, Image *splice)
{
  if (*images == nullptr || splice == nullptr)
    return;
  // In a list A B C D with the pointer at B, length 1 and splice X, the rest C D is split off, X
  // is appended after B, C is deleted and D is put back, giving A B X D. A length beyond the rest
  // just removes all of it.
  Image *rest = SplitImageList(*images);
  AppendImageToList(images, splice);
  for (; rest != nullptr && length > 0; length--)
    DeleteImageFromList(&rest);
  AppendImageToList(images, rest);
}

Image *CloneImageList(const Image *images, ExceptionInfo *exception)
{
  Image *clones = NewImageList();
  // Copies the whole list, whichever frame the caller points at. The clones are orphans and get
  // their links from AppendImageToList.
  for (const Image *p = GetFirstImageInList(images); p != nullptr; p = p->next)
  {
    Image *clone = CloneImage(p, 0, 0, true, exception);
    if (clone == nullptr)
    {
      // All or nothing: the frames copied so far are given up when one fails.
      DestroyImageList(clones);
      return nullptr;
    }
    AppendImageToList(&clones, clone);
  }
  return clones;
}

void DestroyImageList(Image *images)
{
  Image *p = GetFirstImageInList(images);
  while (p != nullptr)
  {
    Image *next = p->next;
    // Each frame is cut loose before its reference is dropped, so one that another holder keeps
    // alive stands alone and does not point at released neighbours.
    p->previous = nullptr;
    p->next = nullptr;
    if (next != nullptr)
      next->previous = nullptr;
    DestroyImage(p);
    p = next;
  }
}

Image *SyncNextImageInList(const Image *image)
{
  if (image == nullptr || image->next == nullptr)
    return nullptr;
  Image *next = image->next;
  // Makes the next frame continue on the current frame's blob. The comparison leaves a frame that
  // already shares it alone; otherwise its old blob is given up before the reference replaces it.
  if (image->blob != nullptr && next->blob != image->blob)
  {
    DestroyBlobInfo(next);
    next->blob = ReferenceBlob(image->blob);
  }
  return next;
}

// Image-relative geometry.

void SetGeometry(const Image *image, RectangleInfo *region)
{
  *region = {image->columns, image->rows, 0, 0};
}

unsigned int ParseSizeGeometry(const Image *image, const char *geometry, RectangleInfo *region)
{
  // ParseMetaGeometry is not given the image, so its size can reach the parser only through the
  // region, which is filled beforehand.
  SetGeometry(image, region);
  return ParseMetaGeometry(geometry, &region->x, &region->y, &region->width, &region->height);
}

unsigned int ParsePageGeometry(const Image *image, const char *geometry, RectangleInfo *region)
{
  return ParsePageRegion(image->columns, image->rows, geometry, region);
}

unsigned int ParseGravityGeometry(const Image *image, const char *geometry, RectangleInfo *region)
{
  // The gravity is the image's own setting, so the same text can give different offsets for two
  // images of equal size.
  return ParseGravityRegion(image->columns, image->rows, image->gravity, geometry, region);
}
