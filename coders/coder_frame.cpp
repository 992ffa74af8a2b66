// The frame every coder follows: progress, failure protocols, the header gate
// and the small conventions shared by all decoders and encoders.
#include "coders/coder_frame.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "quarle/attribute.h"
#include "quarle/cache.h"
#include "quarle/list.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/resource.h"
#include "quarle/utility.h"

bool IsLastFrameInRange(const ImageInfo *image_info, const Image *image)
{
  if (image_info->subrange == 0)
    return false;
  // start + count - 1, in 128 bits so that huge ranges cannot wrap.
  const unsigned __int128 last =
      static_cast<unsigned __int128>(image_info->subimage) + image_info->subrange - 1;
  return image->scene >= last;
}

bool FrameRecordFits(const char *filename, ExceptionInfo *exception)
{
  WorkingMemoryCharge record;
  if (!record.Acquire(static_cast<std::uint64_t>(GetImageRecordBytes())))
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", filename);
    return false;
  }
  return true;
}

NextFrameStatus AppendNextFrame(const ImageInfo *image_info, Image **image,
                                ExceptionInfo *exception)
{
  Image *current = *image;
  // Every frame's records, profiles and attributes are working memory
  // whatever the frame's size; what a coder stored in the frame without going
  // through the attribute and profile calls is charged here.
  const bool charged = ChargeImageMetadata(current);
  if (!charged)
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", current->filename);
  if (!charged || !FrameRecordFits(current->filename, exception))
  {
    DestroyImageList(current);
    *image = nullptr;
    return NextFrameStatus::Failed;
  }
  AllocateNextImage(image_info, current);
  if (current->next == nullptr)
  {
    DestroyImageList(current);
    *image = nullptr;
    return NextFrameStatus::Failed;
  }
  Image *next = SyncNextImageInList(current);
  if (!ReportProgress(LoadImagesTag, TellBlob(next), static_cast<std::uint64_t>(GetBlobSize(next)),
                      exception))
  {
    // The new frame holds no pixels yet; it must not reach the caller.
    DeleteImageFromList(&next);
    return NextFrameStatus::Stop;
  }
  *image = next;
  return NextFrameStatus::Continue;
}

bool ReportReadLimit(const Image *image, ExceptionInfo *exception)
{
  const char *reason = nullptr;
  const char *description = image != nullptr ? image->filename : nullptr;
  if (TimeLimitReached())
    reason = "TimeLimitExceeded";
  else if (image != nullptr && image->exception.severity == ResourceLimitError)
  {
    reason = image->exception.reason;
    description = image->exception.description;
  }
  if (reason == nullptr || exception->severity >= FatalErrorException)
    return false;
  // A limit the blob met while it brought the file in is why the decoder's
  // data ran out: the reason given for the missing data is replaced.
  const std::string kept_reason = reason, kept_description = description ? description : "";
  SetExceptionInfo(exception, UndefinedException);
  ThrowException(exception, ResourceLimitError, kept_reason.c_str(),
                 description != nullptr ? kept_description.c_str() : nullptr);
  return true;
}

Image *FailReader(ExceptionInfo *exception, ExceptionType severity, const char *reason,
                  Image *image)
{
  if (ReportReadLimit(image, exception))
    return AbortReader(image);
  // A failure the blob layer recorded with the image, such as an open that the
  // system refused, keeps the system's error number in the caller's record.
  const ExceptionInfo *own = image != nullptr ? &image->exception : nullptr;
  const int error_number = own != nullptr && own->severity == severity && own->reason != nullptr &&
                                   reason != nullptr && std::strcmp(own->reason, reason) == 0
                               ? own->error_number
                               : 0;
  ThrowSystemException(exception, severity, reason, image != nullptr ? image->filename : nullptr,
                       error_number);
  return AbortReader(image);
}

Image *AbortReader(Image *image)
{
  if (image != nullptr)
  {
    if (image->blob != nullptr && image->blob->type != UndefinedStream)
      CloseBlob(image);
    DestroyImageList(image);
  }
  return nullptr;
}

void RecordRefusal(ExceptionInfo *exception, const Image *image)
{
  // A warning the frame holds is no reason for the refusal.
  if (image->exception.severity < ErrorException)
    ThrowException(exception, CacheError, "UnableToGetPixelsFromCache", image->filename);
  else
    ThrowSystemException(exception, image->exception.severity, image->exception.reason,
                         image->exception.description, image->exception.error_number);
}

Image *RefuseReader(ExceptionInfo *exception, Image *image)
{
  if (image == nullptr)
    return nullptr;
  RecordRefusal(exception, image);
  return AbortReader(image);
}

Image *CloseReader(Image *image)
{
  // The last frame's profiles and attributes that the coder stored itself.
  (void)ChargeImageMetadata(image);
  Image *first = GetFirstImageInList(image);
  CloseBlob(first);
  return first;
}

SignedSize GetBlobAvailable(Image *image)
{
  const BlobInfo *blob = image->blob;
  SignedSize size = -1;
  if (blob->type == MemoryStream)
    size = static_cast<SignedSize>(GetBlobExtent(blob));
  else if (blob->type == FileStream)
  {
    // Only a regular file has a size that bounds what can be read from it.
    struct stat attributes;
    if (fstat(fileno(blob->file.stdio), &attributes) == 0 && S_ISREG(attributes.st_mode))
      size = attributes.st_size;
  }
  if (size < 0)
    return -1;
  const SignedSize offset = TellBlob(image);
  if (offset < 0)
    return -1;
  return offset >= size ? 0 : size - offset;
}

bool BlobHoldsBytes(Image *image, std::uint64_t count)
{
  const SignedSize available = GetBlobAvailable(image);
  return available < 0 || count <= static_cast<std::uint64_t>(available);
}

bool CheckImageHeader(Image *image, std::uint64_t numerator, std::uint64_t denominator,
                      const char *size_reason, ExceptionInfo *exception)
{
  // Coordinates are signed 32-bit values in the interfaces that take them.
  constexpr unsigned long kMaximumSide = INT_MAX;
  if (image->columns == 0 || image->rows == 0 || image->columns > kMaximumSide ||
      image->rows > kMaximumSide)
  {
    ThrowException(exception, CorruptImageError, size_reason, image->filename);
    return false;
  }
  const std::uint64_t pixels = static_cast<std::uint64_t>(image->columns) * image->rows;
  const SignedSize available = GetBlobAvailable(image);
  if (available >= 0 && denominator != 0)
  {
    const unsigned __int128 needed =
        (static_cast<unsigned __int128>(pixels) * numerator + denominator - 1) / denominator;
    if (needed > static_cast<unsigned __int128>(available))
    {
      ThrowException(exception, CorruptImageError, "InsufficientImageDataInFile", image->filename);
      return false;
    }
  }
  const bool indexes = image->storage_class == PseudoClass || image->colorspace == CMYKColorspace;
  std::size_t bytes;
  if (!CheckedMultiply(pixels, sizeof(PixelPacket) + (indexes ? 1 : 0), &bytes) ||
      bytes > static_cast<std::size_t>(INT64_MAX))
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return false;
  }
  // The cache lives in memory or, past the memory limit, on disk: ask both
  // without keeping the charge, which the cache takes itself when it opens.
  const auto length = static_cast<SignedSize>(bytes);
  bool fits = AcquireQuarleResource(MemoryResource, length);
  if (fits)
    ReleaseQuarleResource(MemoryResource, length);
  else if ((fits = AcquireQuarleResource(DiskResource, length)))
    ReleaseQuarleResource(DiskResource, length);
  if (!fits)
  {
    // Refused by the disk limit as well as the memory limit: the reason the
    // pixel cache gives for a refused disk.
    ThrowException(exception, ResourceLimitError, "CacheResourcesExhausted", image->filename);
    return false;
  }
  return true;
}

bool CheckDelegateFrames(std::uint64_t count, std::uint64_t columns, std::uint64_t rows,
                         std::uint64_t frame_bytes, const char *name, ExceptionInfo *exception)
{
  using Wide = unsigned __int128;
  const Wide file = static_cast<Wide>(frame_bytes) * count;
  const Wide pixels = static_cast<Wide>(columns) * rows * count * sizeof(PixelPacket);
  const SignedSize disk = GetQuarleResourceAvailable(DiskResource);
  const SignedSize memory = GetQuarleResourceAvailable(MemoryResource);
  if (disk >= 0 && file > static_cast<Wide>(disk))
  {
    ThrowException(exception, ResourceLimitError, "DiskLimitExceeded", name);
    return false;
  }
  if (disk >= 0 && memory >= 0 &&
      pixels > static_cast<Wide>(memory) + (static_cast<Wide>(disk) - file))
  {
    ThrowException(exception, ResourceLimitError, "CacheResourcesExhausted", name);
    return false;
  }
  return true;
}

unsigned char *ReadBlobBlock(Image *image, std::uint64_t length)
{
  const SignedSize available = GetBlobAvailable(image);
  if (available >= 0 && length > static_cast<std::uint64_t>(available))
    return nullptr;
  if (length > SIZE_MAX - 1)
    return nullptr;
  // With a known size the block is allocated at once; otherwise it grows as
  // the data arrive, so the header's length alone allocates little.
  constexpr std::size_t kStep = 1 << 20;
  const auto total = static_cast<std::size_t>(length);
  std::size_t capacity = available >= 0 ? total : std::min(total, kStep);
  unsigned char *block = static_cast<unsigned char *>(AcquireMemory(capacity + 1));
  std::size_t done = 0;
  while (block != nullptr && done < total)
  {
    if (done == capacity)
    {
      capacity = std::min(total, capacity + std::max(capacity, kStep));
      ResizeMemory(&block, capacity + 1);
      if (block == nullptr)
        break;
    }
    const std::size_t count = ReadBlob(image, capacity - done, block + done);
    if (count == 0)
    {
      ReleaseMemory(&block);
      break;
    }
    done += count;
  }
  return block;
}

// A row of at least this many bytes that a file area does not hold yet is
// read into the caller's buffer rather than into the area (as ReadBlob reads
// such a stretch): a decoder that reads batches of rows into a buffer of its
// own reuses that buffer instead of filling a copy of the file.
constexpr std::size_t LargeBlobRow = std::size_t(64) << 10;

const unsigned char *ReadBlobRow(Image *image, std::size_t length, unsigned char *buffer)
{
  BlobInfo *blob = image->blob;
  auto held = [blob, length]()
  {
    return blob->type == MemoryStream && blob->data != nullptr && blob->offset >= 0 &&
           static_cast<std::uint64_t>(blob->offset) <= blob->length &&
           blob->length - static_cast<std::size_t>(blob->offset) >= length;
  };
  // A file area brings the bytes in first, unless they are a block or more
  // and the caller has room for them: they are then read into that room.
  if (!held() && blob->type == MemoryStream && blob->file_area != nullptr && blob->offset >= 0 &&
      (buffer == nullptr || length < LargeBlobRow))
  {
    const auto offset = static_cast<std::size_t>(blob->offset);
    std::size_t end;
    if (CheckedAdd(offset, length, &end))
      (void)LoadBlobBytes(image, offset, end);
  }
  if (held())
  {
    const unsigned char *row = blob->data + blob->offset;
    blob->offset += static_cast<SignedSize>(length);
    return row;
  }
  // A caller that reads a memory blob in place has no room: the bytes are
  // not all there (a file cut short while it is read).
  if (buffer == nullptr)
  {
    blob->eof = 1;
    return nullptr;
  }
  return ReadBlob(image, length, buffer) == length ? buffer : nullptr;
}

bool GetBilevelPolarity(const Image *image)
{
  if (image->colormap == nullptr || image->colors == 0)
    return false;
  const unsigned int first = PixelIntensityToQuantum(image->colormap[0]);
  if (image->colors == 2)
    return first < PixelIntensityToQuantum(image->colormap[1]);
  return first < 127;
}

void AttributeBatch::Append(std::string_view key, std::string_view text)
{
  // The image's attributes are C strings: a piece ends at its first NUL.
  key = key.substr(0, key.find('\0'));
  text = text.substr(0, text.find('\0'));
  if (key.empty() || text.empty())
    return;
  entries_.push_back(Entry{std::string(key), std::string(text)});
}

bool AttributeBatch::Store(Image *image)
{
  std::vector<Entry> entries = std::move(entries_);
  entries_.clear();
  std::vector<ImageAttributeText> pairs;
  pairs.reserve(entries.size());
  for (const Entry &entry : entries)
    pairs.push_back(ImageAttributeText{entry.key.c_str(), entry.text.c_str()});
  return AppendImageAttributes(image, pairs.data(), pairs.size());
}
