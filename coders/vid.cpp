// Visual image directory coder: a montage of thumbnails of many files, read
// from file names and patterns, written from an image list.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/read_write.h"
#include "quarle/convert_blob.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/montage.h"
#include "quarle/path.h"
#include "quarle/resize.h"
#include "quarle/translate.h"
#include "quarle/utility.h"

namespace
{
constexpr const char *kThumbnailLabel = "%f\n%wx%h\n%b";
constexpr const char *kThumbnailGeometry = "120x120+4+3>";

#define VID_LOG(...) (void)LogEvent(CoderEvent, "coders/vid", "ReadVIDImage", __LINE__, __VA_ARGS__)

// Adds a name read from data (a list file's line, a folder entry) as a plain
// file name: one that would run a command or read another list file, even
// behind format prefixes ("png:|cmd"), is skipped. One too long for the name
// fields (a long folder and an entry in it) is refused, never cut: false,
// with FileNameTooLong recorded.
bool AddDataName(const std::string &name, std::vector<std::string> *names, ExceptionInfo *exception)
{
  if (!FitsFileNameField(name, exception))
    return false;
  char filename[MaxTextSize];
  if (CopyDataFileName(filename, name.c_str()) || (filename[0] == '\0' && !name.empty()))
  {
    VID_LOG("skipped: %.1024s", name.c_str());
    return true;
  }
  names->emplace_back(filename);
  return true;
}

// The names an argument stands for: the lines of an "@" list file, else the
// argument with its wildcards expanded.
bool ListNames(const char *argument, std::vector<std::string> *names, ExceptionInfo *exception)
{
  if (argument[0] == '@')
  {
    std::size_t length = 0;
    char *text = static_cast<char *>(FileToBlob(argument + 1, &length, exception));
    if (text == nullptr)
      return false;
    std::string name;
    bool fits = true;
    for (std::size_t i = 0; fits && i <= length; i++)
    {
      const char c = i < length ? text[i] : '\n';
      if (c == '\n' || c == '\r' || c == '\0')
      {
        if (!name.empty())
          fits = AddDataName(name, names, exception);
        name.clear();
      }
      else
        name += c;
    }
    ReleaseMemory(&text);
    return fits;
  }
  // The pattern is the caller's name, which fits the fields.
  if (!FitsFileNameField(argument, exception))
    return false;
  char program[] = "vid";
  char *initial[] = {program, const_cast<char *>(argument)};
  int count = 2;
  char **vector = initial;
  if (!ExpandFilenames(&count, &vector))
    return false;
  // The argument is the caller's; what the wildcards matched are folder
  // entries, which are data.
  bool fits = true;
  for (int i = 1; fits && i < count; i++)
    if (std::strcmp(vector[i], argument) == 0)
      names->push_back(vector[i]);
    else
      fits = AddDataName(vector[i], names, exception);
  for (int i = 0; i < count; i++)
    ReleaseMemory(&vector[i]);
  ReleaseMemory(&vector);
  return fits;
}

Image *ReadVIDImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  VID_LOG("enter");
  std::vector<std::string> names;
  if (!ListNames(image_info->filename, &names, exception) || names.empty())
  {
    // A list file that could not be read, or a name too long, said why.
    if (exception->severity < ErrorException)
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image_info->filename);
    VID_LOG("return");
    return nullptr;
  }
  ImageInfoPtr read_info(CloneImageInfo(image_info));
  read_info->blob = nullptr;
  read_info->length = 0;
  if (read_info->size == nullptr)
    (void)CloneString(&read_info->size, kThumbnailGeometry);
  ImageListPtr thumbnails;
  for (std::size_t i = 0; i < names.size(); i++)
  {
    // Each file is one step of this reader: its own reader reports nothing.
    ProgressPause pause;
    if (!CopyFileName(read_info->filename, names[i], exception))
      break;
    read_info->format[0] = '\0';
    VID_LOG("name: %.1024s", names[i].c_str());
    ScopedException read_exception;
    Image *next = ReadImage(read_info.get(), read_exception.get());
    if (next != nullptr)
    {
      DestroyImageList(SplitImageList(next));
      (void)SetImageAttributeExpanded(next, "label", kThumbnailLabel);
      RectangleInfo geometry;
      SetGeometry(next, &geometry);
      (void)ParseMetaGeometry(read_info->size, &geometry.x, &geometry.y, &geometry.width,
                              &geometry.height);
      VID_LOG("geometry: %ldx%ld", static_cast<long>(next->columns), static_cast<long>(next->rows));
      VID_LOG("thumbnail geometry: %ldx%ld", static_cast<long>(geometry.width),
              static_cast<long>(geometry.height));
      if (Image *zoomed = ZoomImage(next, geometry.width, geometry.height, read_exception.get()))
      {
        DestroyImage(next);
        next = zoomed;
      }
      Image *list = thumbnails.release();
      AppendImageToList(&list, next);
      thumbnails.reset(GetFirstImageInList(list));
    }
    pause.Resume();
    if (!ReportProgress(LoadImageTag, static_cast<std::int64_t>(i), names.size(),
                        thumbnails != nullptr ? &thumbnails->exception : exception))
      break;
  }
  if (thumbnails == nullptr)
  {
    ThrowException(exception, CorruptImageError, "UnableToReadVIDImage", nullptr);
    VID_LOG("return");
    return nullptr;
  }
  VID_LOG("creating montage");
  MontageInfoPtr montage_info(CloneMontageInfo(image_info, nullptr));
  Image *montage = MontageImageList(thumbnails.get(), montage_info.get(), exception);
  if (montage == nullptr)
    ThrowException(exception, CorruptImageError, "UnableToReadVIDImage", image_info->filename);
  VID_LOG("return");
  return montage;
}

// Writes a montage of the list, each image labelled with its name, size and
// file size, as QIFF.
bool WriteVIDImage(const ImageInfo *image_info, Image *image)
{
  ImageListPtr labelled(CloneImageList(image, &image->exception));
  if (labelled == nullptr)
    return false;
  for (Image *p = labelled.get(); p != nullptr; p = p->next)
    (void)SetImageAttributeExpanded(p, "label", kThumbnailLabel);
  MontageInfoPtr montage_info(CloneMontageInfo(image_info, nullptr));
  ImageListPtr montage(MontageImageList(labelled.get(), montage_info.get(), &image->exception));
  if (montage == nullptr)
    return FailWriter(image, CorruptImageError, image->exception.reason);
  // The prefix must not cut the name: one that no longer fits is refused.
  if (!CopyFileName(montage->filename, std::string("qiff:") + image->filename, &image->exception))
    return false;
  const bool status = WriteImage(image_info, montage.get());
  if (!status)
    ThrowException(&image->exception, montage->exception.severity, montage->exception.reason,
                   montage->exception.description);
  return status;
}

const FormatRow format_rows[] = {
    {.tag = "VID",
     .description = "Visual Image Directory",
     .decoder = ReadVIDImage,
     .encoder = WriteVIDImage,
     .lists_folder = true},
};
} // namespace

void RegisterVIDImage()
{
  RegisterFormatRows("VID", format_rows);
}

void UnregisterVIDImage()
{
  UnregisterFormatRows(format_rows);
}
