// In-memory registry format: images are read from and written to the
// process's registry instead of a file, by file name (QPR) or by id (QPRI).
#include <cerrno>
#include <cstdlib>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/error.h"
#include "quarle/format.h"
#include "quarle/list.h"
#include "quarle/memory.h"
#include "quarle/registry.h"
#include "quarle/utility.h"

namespace
{
// The entry's copy as its type says it must be freed.
void DestroyRegistryCopy(void *copy, RegistryType type)
{
  if (type == ImageRegistryType)
    DestroyImageList(static_cast<Image *>(copy));
  else if (type == ImageInfoRegistryType)
    DestroyImageInfo(static_cast<ImageInfo *>(copy));
  else
    ReleaseMemory(&copy);
}

// QPRI: the file name is a registry id in C notation (decimal, 0x hexadecimal
// or leading-0 octal); only an entry holding images answers.
Image *ReadRegistryId(const ImageInfo *image_info, ExceptionInfo *exception)
{
  const char *name = image_info->filename;
  char *end = nullptr;
  errno = 0;
  const long id = std::strtol(name, &end, 0);
  if (end == name || *end != '\0' || errno != 0 || id < 0)
  {
    ThrowException(exception, RegistryError, "UnableToLocateRegistryID", name);
    return nullptr;
  }
  RegistryType type = UndefinedRegistryType;
  std::size_t length = 0;
  void *copy = GetQuarleRegistry(id, &type, &length, exception);
  if (copy == nullptr)
  {
    ThrowException(exception, RegistryError, "UnableToGetFromRegistry", name);
    return nullptr;
  }
  if (type != ImageRegistryType)
  {
    DestroyRegistryCopy(copy, type);
    ThrowException(exception, RegistryError, "UnableToGetFromRegistry", "ImageExpected");
    return nullptr;
  }
  return static_cast<Image *>(copy);
}

Image *ReadQPRImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  if (LocaleCompare(image_info->format, "QPRI") == 0)
    return ReadRegistryId(image_info, exception);
  long id = -1;
  return GetImageFromQuarleRegistry(image_info->filename, &id, exception);
}

// Replaces every registered image of the same file name by this image list.
bool WriteQPRImage(const ImageInfo *, Image *image)
{
  for (;;)
  {
    ExceptionInfo lookup;
    InitializeExceptionInfo(&lookup);
    long id = -1;
    Image *registered = GetImageFromQuarleRegistry(image->filename, &id, &lookup);
    DestroyExceptionInfo(&lookup);
    if (registered == nullptr)
      break;
    DestroyImageList(registered);
    if (!DeleteQuarleRegistry(id))
      break;
  }
  return SetQuarleRegistry(ImageRegistryType, image, sizeof(Image), &image->exception) >= 0;
}

const FormatRow format_rows[] = {
    {.tag = "QPR",
     .description = "Quarle Persistent Registry",
     .decoder = ReadQPRImage,
     .encoder = WriteQPRImage,
     .adjoin = false,
     .stealth = true},
    {.tag = "QPRI",
     .description = "Quarle Persistent Registry",
     .module = "QPRI",
     .decoder = ReadQPRImage,
     .encoder = WriteQPRImage,
     .adjoin = false,
     .stealth = true},
};
} // namespace

void RegisterQPRImage()
{
  RegisterFormatRows("QPR", format_rows);
}

void UnregisterQPRImage()
{
  UnregisterFormatRows(format_rows);
}
