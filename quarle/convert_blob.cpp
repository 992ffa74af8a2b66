// Blob conversions: images decoded from and encoded into memory (through a
// temporary file for formats whose coders cannot work on memory), whole files
// read into memory, bytes or the rest of a stream written to files, and the
// clip mask decoded from an image's clipping path.
#include "quarle/convert_blob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/color.h"
#include "quarle/enhance.h"
#include "quarle/read_write.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/memory.h"
#include "quarle/resource.h"
#include "quarle/stream.h"
#include "quarle/utility.h"

namespace
{
// Copy buffer of ImageToFile.
constexpr std::size_t CopyBufferSize = 65541;
// First area of an encoding into memory; the blob layer grows it.
constexpr std::size_t InitialBlobSize = 65535;
// Files this large or larger are refused by FileToBlob (a 32-bit length).
constexpr std::uint64_t MaxFileBlobSize = 0x100000000ULL;

// Closes a descriptor at scope end.
struct Descriptor
{
  int file;
  explicit Descriptor(int descriptor) : file(descriptor) {}
  ~Descriptor()
  {
    if (file >= 0)
      close(file);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
};

// A descriptor of a new file: filename must not exist yet (created for the
// owner only), or is empty and receives a new temporary file's name; -1 when
// none could be created.
int CreateFileExclusively(char *filename)
{
  if (filename[0] == '\0')
    return AcquireTemporaryFileDescriptor(filename);
  return open(filename, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
}

// Writes every byte; false when a write fails or writes nothing.
bool WriteAll(int file, const unsigned char *data, std::size_t length)
{
  while (length != 0)
  {
    const ssize_t n = write(file, data, length);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}
} // namespace

std::size_t PingBlobStream(const Image *, const void *, const std::size_t)
{
  return 1;
}

Image *BlobToImage(const ImageInfo *image_info, const void *data, std::size_t length,
                   ExceptionInfo *exception)
{
  SetExceptionInfo(exception, UndefinedException);
  if (data == nullptr || length == 0)
  {
    ThrowException(exception, BlobError, "ZeroLengthBlobNotPermitted", image_info->format);
    return nullptr;
  }
  ImageInfoPtr blob_info(CloneImageInfo(image_info));
  blob_info->blob = const_cast<void *>(data);
  blob_info->length = length;
  (void)SetImageInfo(blob_info.get(), false, exception);
  const QuarleInfo *quarle_info = GetQuarleInfo(blob_info->format, exception);
  if (quarle_info == nullptr)
  {
    ThrowException(exception, MissingDelegateError, "NoDecodeDelegateForThisImageFormat",
                   blob_info->format);
    return nullptr;
  }
  if (quarle_info->blob_support)
  {
    // The read below settles the format again from the same name and bytes.
    CopyFixedText(blob_info->filename, image_info->filename);
    CopyFixedText(blob_info->format, image_info->format);
    Image *images = ReadImage(blob_info.get(), exception);
    // The frames share one blob record: it must not keep the caller's bytes.
    if (images != nullptr && images->blob != nullptr)
      DetachBlob(images->blob);
    return images;
  }
  // The coder reads files only: it gets the bytes in a temporary file, which
  // is gone when the call returns.
  blob_info->blob = nullptr;
  blob_info->length = 0;
  char temporary[MaxTextSize] = "";
  const bool written = BlobToFile(temporary, data, length, exception);
  TemporaryFile held;
  held.Adopt(temporary);
  if (!written)
    return nullptr;
  // A format the caller named explicitly stays named for the file too.
  if (blob_info->affirm)
    FormatString(blob_info->filename, "%.1024s:%.1024s", blob_info->format, held.path());
  else
    CopyFixedText(blob_info->filename, held.path());
  return ReadImage(blob_info.get(), exception);
}

Image *PingBlob(const ImageInfo *image_info, const void *data, std::size_t length,
                ExceptionInfo *exception)
{
  SetExceptionInfo(exception, UndefinedException);
  if (data == nullptr || length == 0)
  {
    ThrowException(exception, BlobError, "UnrecognizedImageFormat", image_info->format);
    return nullptr;
  }
  ImageInfoPtr ping_info(CloneImageInfo(image_info));
  ping_info->blob = const_cast<void *>(data);
  ping_info->length = length;
  ping_info->ping = 1;
  if (ping_info->size == nullptr)
    CloneString(&ping_info->size, "120x120+4+3>");
  Image *images = ReadStream(ping_info.get(), PingBlobStream, exception);
  if (images != nullptr && images->blob != nullptr)
    DetachBlob(images->blob);
  return images;
}

void *ImageToBlob(const ImageInfo *image_info, Image *image, std::size_t *length,
                  ExceptionInfo *exception)
{
  SetExceptionInfo(exception, UndefinedException);
  *length = 0;
  ImageInfoPtr blob_info(CloneImageInfo(image_info));
  CopyFixedText(blob_info->format, image->format);
  const QuarleInfo *quarle_info = GetQuarleInfo(blob_info->format, exception);
  if (quarle_info == nullptr)
  {
    ThrowException(exception, MissingDelegateError, "NoEncodeDelegateForThisImageFormat",
                   blob_info->format);
    return nullptr;
  }
  if (quarle_info->blob_support)
  {
    auto *area = static_cast<unsigned char *>(AcquireMemory(InitialBlobSize));
    if (area == nullptr)
    {
      ThrowException(exception, BlobError, "MemoryAllocationFailed", "UnableToCreateBlob");
      return nullptr;
    }
    blob_info->blob = area;
    blob_info->length = 0;
    // The encoder's close must leave the area to us.
    image->blob->exempt = 1;
    image->filename[0] = '\0';
    const bool written = WriteImage(blob_info.get(), image);
    BlobInfo *blob = image->blob;
    // A write that outgrew the first area moved the bytes into one the blob
    // layer allocated; that one is handed over and the first area freed.
    unsigned char *data = blob->type == MemoryStream ? blob->data : nullptr;
    const std::size_t size = data != nullptr ? blob->length : 0;
    if (data != area)
    {
      if (data != nullptr && !blob->owned)
        data = nullptr; // an area that is not ours to hand over
      ReleaseMemory(&area);
    }
    blob->owned = 0;
    DetachBlob(blob);
    image->filename[0] = '\0';
    if (!written || data == nullptr)
    {
      ReleaseMemory(&data);
      ThrowException(exception, BlobError, "UnableToWriteBlob", blob_info->format);
      return nullptr;
    }
    ResizeMemory(&data, size + 1);
    if (data == nullptr)
    {
      ThrowException(exception, BlobError, "MemoryAllocationFailed", "UnableToCreateBlob");
      return nullptr;
    }
    *length = size;
    return data;
  }

  // The coder writes files only: encode into a temporary file and read it back.
  TemporaryFile temporary;
  const int file = temporary.Create();
  if (file == -1)
  {
    ThrowException(exception, BlobError, "UnableToWriteBlob", image->filename);
    return nullptr;
  }
  close(file);
  const std::string kept(image->filename);
  FormatString(image->filename, "%.1024s:%.1024s", image->format, temporary.path());
  const bool written = WriteImage(blob_info.get(), image);
  blob_info.reset();
  if (!written)
  {
    temporary.Relinquish();
    CopyFixedText(image->filename, kept);
    ThrowException(exception, BlobError, "UnableToWriteBlob", image->filename);
    return nullptr;
  }
  void *data = FileToBlob(image->filename, length, ScopedException().get());
  temporary.Relinquish();
  CopyFixedText(image->filename, kept);
  if (data == nullptr)
  {
    *length = 0;
    ThrowException(exception, BlobError, "UnableToReadFile", image->filename);
    return nullptr;
  }
  return data;
}

void *FileToBlob(const char *filename, std::size_t *length, ExceptionInfo *exception)
{
  SetExceptionInfo(exception, UndefinedException);
  *length = 0;
  Descriptor file(open(filename, O_RDONLY | O_CLOEXEC));
  if (file.file == -1)
  {
    ThrowException(exception, BlobError, "UnableToOpenFile", filename);
    return nullptr;
  }
  const off_t end = lseek(file.file, 0, SEEK_END);
  if (end < 0 || static_cast<std::uint64_t>(end) >= MaxFileBlobSize)
  {
    ThrowException(exception, BlobError, "UnableToCreateBlob", filename);
    return nullptr;
  }
  const auto size = static_cast<std::size_t>(end);
  auto *data = static_cast<unsigned char *>(AcquireMemory(size + 1));
  if (data == nullptr)
  {
    ThrowException(exception, BlobError, "MemoryAllocationFailed", "UnableToCreateBlob");
    return nullptr;
  }
  void *map = size != 0 ? MapBlob(file.file, ReadMode, 0, size) : nullptr;
  if (map != nullptr)
  {
    std::memcpy(data, map, size);
    (void)UnmapBlob(map, size);
  }
  else
  {
    std::size_t count = 0;
    if (lseek(file.file, 0, SEEK_SET) == 0)
      while (count < size)
      {
        const ssize_t n = read(file.file, data + count, size - count);
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0)
          break;
        count += static_cast<std::size_t>(n);
      }
    if (count < size)
    {
      ReleaseMemory(&data);
      ThrowException(exception, BlobError, "UnableToReadBlob", filename);
      return nullptr;
    }
  }
  data[size] = '\0';
  *length = size;
  return data;
}

bool BlobToFile(char *filename, const void *data, std::size_t length, ExceptionInfo *exception)
{
  Descriptor file(CreateFileExclusively(filename));
  if (file.file == -1 || !WriteAll(file.file, static_cast<const unsigned char *>(data), length))
  {
    ThrowException(exception, BlobError, "UnableToWriteBlob", filename);
    return false;
  }
  return true;
}

bool ImageToFile(Image *image, char *filename, ExceptionInfo *exception)
{
  // A temporary copy of a stream of unknown length counts against the disk
  // limit as it grows.
  const bool temporary = filename[0] == '\0';
  Descriptor file(CreateFileExclusively(filename));
  if (file.file == -1)
  {
    ThrowException(exception, BlobError, "UnableToWriteBlob", filename);
    return false;
  }
  auto *buffer = static_cast<unsigned char *>(AcquireMemory(CopyBufferSize));
  if (buffer == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationError", filename);
    return false;
  }
  bool complete = false;
  for (;;)
  {
    const std::size_t count = ReadBlob(image, CopyBufferSize, buffer);
    if (count == 0)
    {
      complete = true;
      break;
    }
    if (temporary && !ChargeTemporaryFile(filename, static_cast<SignedSize>(count)))
    {
      ThrowException(exception, ResourceLimitError, "CacheResourcesExhausted", filename);
      break;
    }
    if (!WriteAll(file.file, buffer, count))
      break;
  }
  ReleaseMemory(&buffer);
  return complete;
}

bool ClipImage(Image *image)
{
  const ImageAttribute *attribute = GetImageClippingPathAttribute(image);
  if (attribute == nullptr || attribute->value == nullptr)
    return false;
  // The decoder's own record, so that the image's earlier exception stays
  // unless the decoding fails.
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  ImageInfo *clip_info = CloneImageInfo(nullptr);
  QueryColorDatabase("none", &clip_info->background_color, &exception);
  Image *clip_mask =
      BlobToImage(clip_info, attribute->value, std::strlen(attribute->value), &exception);
  DestroyImageInfo(clip_info);
  if (clip_mask == nullptr)
    ThrowException(&image->exception, exception.severity, exception.reason, exception.description);
  DestroyExceptionInfo(&exception);
  if (clip_mask == nullptr)
    return false;
  const bool clipped = NegateImage(clip_mask, false) && SetImageClipMask(image, clip_mask);
  DestroyImageList(clip_mask);
  return clipped;
}
