// Lookup and decoding of the compiled-in fill patterns and pictures, and the
// reading of the images the generated formats take as arguments.
#include <cstdio>
#include <string>

#include "coders/builtin/builtin_images.h"
#include "coders/generated_images.h"
#include "quarle/read_write.h"
#include "quarle/handles.h"
#include "quarle/utility.h"

// Scans the chosen table for the name, then decodes the matching row's bytes from memory with a
// clone of the caller's options, so the resets below never reach the caller's own settings.
Image *ReadBuiltinImage(const ImageInfo *image_info, BuiltinTable table, const char *name,
                        ExceptionInfo *exception)
{
  const BuiltinImageRow *row = table == BuiltinTable::Patterns ? PatternImages : BuiltinPictures;
  // Both tables end in a row with an empty name; a search that stops there found nothing.
  for (; row->name[0] != '\0'; row++)
    if (LocaleCompare(row->name, name) == 0)
      break;
  if (row->name[0] == '\0')
  {
    ThrowException(exception, OptionError, "UnrecognizedImageFormat", nullptr);
    return nullptr;
  }
  ImageInfoPtr blob_info(CloneImageInfo(image_info));
  blob_info->blob = nullptr;
  blob_info->length = 0;
  // Size, extract and frame choice belong to the caller's request, not to the stored picture, so
  // the clone drops them.
  CloneString(&blob_info->size, nullptr);
  CloneString(&blob_info->extract, nullptr);
  blob_info->subimage = 0;
  blob_info->subrange = 0;
  blob_info->affirm = 1;
  CopyFixedText(blob_info->format, row->format);
  CopyFixedText(blob_info->filename, std::string(row->format) + ":" + row->name);
  return BlobToImage(blob_info.get(), row->data, row->length, exception);
}

Image *ReadArgumentImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  // A name starting with '|' is refused here, before ReadImage sees it.
  if (image_info->filename[0] == '|')
  {
    ThrowException(exception, FileOpenError, "UnableToOpenFile", image_info->filename);
    return nullptr;
  }
  ImageInfoPtr read_info(CloneImageInfo(image_info));
  // Without this the clone would still carry the caller's in-memory data and format into the read
  // of another image.
  read_info->blob = nullptr;
  read_info->length = 0;
  read_info->format[0] = '\0';
  return ReadImage(read_info.get(), exception);
}
