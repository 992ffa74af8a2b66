// Conversions between files and memory: whole files read into memory, and
// bytes or the rest of a stream written to new files.
#include "quarle/convert_blob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quarle/blob.h"
#include "quarle/memory.h"
#include "quarle/resource.h"

namespace
{
// Copy buffer of ImageToFile.
constexpr std::size_t CopyBufferSize = 65541;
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
    // A slow stream (a pipe fed by a slow program) is copied only while the
    // read it serves has time left; one that stalled until the limit gives
    // nothing more, which is not its end.
    if (count == 0 && !TimeLimitReached())
    {
      complete = true;
      break;
    }
    if (TimeLimitReached())
    {
      ThrowException(exception, ResourceLimitError, "TimeLimitExceeded", filename);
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

bool CopyFileToBlob(const char *path, Image *image)
{
  Descriptor file(open(path, O_RDONLY | O_CLOEXEC));
  return file.file != -1 && CopyFileToBlob(file.file, image);
}

bool CopyFileToBlob(int file, Image *image, std::int64_t limit)
{
  std::vector<unsigned char> buffer(65536);
  for (off_t at = 0; at < limit;)
  {
    const ssize_t n = pread(file, buffer.data(),
                            static_cast<std::size_t>(std::min<std::int64_t>(
                                static_cast<std::int64_t>(buffer.size()), limit - at)),
                            at);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return n == 0;
    const auto count = static_cast<std::size_t>(n);
    if (WriteBlob(image, count, buffer.data()) != count)
      return false;
    at += n;
  }
  return true;
}
