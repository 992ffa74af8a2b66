// Decoding of data of another format carried inside a file, through a
// temporary file read with an explicit format prefix.
#include "coders/embedded_image.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "quarle/blob.h"
#include "quarle/path.h"
#include "quarle/read_write.h"
#include "quarle/handles.h"
#include "quarle/utility.h"

std::vector<unsigned char> ReadBlobPart(Image *image, std::uint64_t length)
{
  std::vector<unsigned char> data;
  unsigned char buffer[65536];
  while (length > 0)
  {
    const std::size_t n = ReadBlob(
        image, static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof(buffer))), buffer);
    if (n == 0)
      break;
    data.insert(data.end(), buffer, buffer + n);
    length -= n;
  }
  return data;
}

Image *ReadEmbeddedImage(const ImageInfo *image_info, const char *tag,
                         std::initializer_list<std::span<const unsigned char>> parts,
                         ExceptionInfo *exception, const char **file_failure)
{
  *file_failure = nullptr;
  TemporaryFile file;
  const int descriptor = file.Create();
  std::FILE *stream = descriptor == -1 ? nullptr : fdopen(descriptor, "wb");
  if (stream == nullptr)
  {
    if (descriptor != -1)
      close(descriptor);
    *file_failure = "UnableToCreateTemporaryFile";
    return nullptr;
  }
  bool written = true;
  for (const std::span<const unsigned char> part : parts)
    written = written && std::fwrite(part.data(), 1, part.size(), stream) == part.size();
  if (std::fclose(stream) != 0 || !written)
  {
    *file_failure = "UnableToWriteFile";
    return nullptr;
  }
  ImageInfoPtr read_info(CloneImageInfo(image_info));
  read_info->blob = nullptr;
  read_info->length = 0;
  read_info->file = nullptr;
  read_info->subimage = 0;
  read_info->subrange = 0;
  // The prefix names the decoder: content detection could send bytes from
  // a hostile file to any format, including ones that open other files.
  // The temporary folder may be long: the name is refused whole, never cut.
  if (!CopyFileName(read_info->filename, std::string(tag) + ":" + file.path(), exception))
    return nullptr;
  return ReadImage(read_info.get(), exception);
}
